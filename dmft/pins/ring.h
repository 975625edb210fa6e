// A first-in, first-out ring that grows by doubling and never shrinks.
//
// An output queue holds whatever the consumer has not taken yet: a few frames in steady
// streaming, millions when a consumer stalls. Taking the oldest element or appending one
// costs the same at any depth, and once the ring has grown to the deepest the stream went,
// streaming allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace dmft {

template <class T>
class Ring {
    // Growing moves every element: a move that could throw would leave the ring half moved.
    static_assert(std::is_nothrow_move_assignable_v<T>);

  public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() { clear(); }

    bool empty() const noexcept { return m_count == 0; }
    size_t size() const noexcept { return m_count; }
    size_t capacity() const noexcept { return m_capacity; }

    // Appends `value`. When the ring must grow and cannot, throws std::bad_alloc and
    // leaves the ring as it was (`value` is not consumed).
    void push_back(T&& value) {
        if (m_count == m_capacity) {
            Grow();
        }
        m_slots[(m_head + m_count) & (m_capacity - 1)] = std::move(value);
        ++m_count;
    }

    // The oldest element; the ring must not be empty.
    T& front() noexcept { return m_slots[m_head]; }

    // Drops the oldest element (the caller has usually moved it out); the ring must not be
    // empty. The slot is reset at once, so that nothing outlives its removal.
    void pop_front() noexcept {
        m_slots[m_head] = T();
        m_head = (m_head + 1) & (m_capacity - 1);
        --m_count;
    }

    // Drops every element, oldest first, each one out of the ring before it goes, so that
    // whatever its destruction does finds the ring consistent. Keeps the storage.
    void clear() noexcept {
        while (m_count != 0) {
            [[maybe_unused]] T oldest = std::move(front());
            pop_front();
        }
    }

  private:
    static constexpr size_t kFirstCapacity = 8;

    // Doubles the storage (a power of two, so that positions wrap with a mask), moving the
    // elements to its start in order. Allocates before touching anything.
    void Grow() {
        const size_t capacity = m_capacity == 0 ? kFirstCapacity : m_capacity * 2;
        std::unique_ptr<T[]> slots(new T[capacity]);
        for (size_t i = 0; i < m_count; ++i) {
            slots[i] = std::move(m_slots[(m_head + i) & (m_capacity - 1)]);
        }
        m_slots = std::move(slots);
        m_capacity = capacity;
        m_head = 0;
    }

    std::unique_ptr<T[]> m_slots;
    size_t m_capacity = 0;
    size_t m_head = 0;
    size_t m_count = 0;
};

}  // namespace dmft
