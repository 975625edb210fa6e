// The output queues' ring: first in, first out across wraps and growth; the work per frame
// does not grow with the depth of the queue; a growth that fails changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <utility>

#include "alloc_failure.h"
#include "pins/ring.h"

namespace {

// An element that counts every move into a slot, the work the ring does per element.
uint64_t g_moves = 0;

struct Counted {
    Counted() = default;
    explicit Counted(int v) : value(v) {}
    Counted(Counted&& other) noexcept : value(std::exchange(other.value, -1)) { ++g_moves; }
    Counted& operator=(Counted&& other) noexcept {
        value = std::exchange(other.value, -1);
        ++g_moves;
        return *this;
    }
    int value = -1;
};

TEST(RingTest, KeepsOrderAcrossWrapsAndGrowth) {
    // Runs of appends and removals of many lengths, checked against a deque.
    dmft::Ring<Counted> ring;
    std::deque<int> model;
    std::mt19937 random(7);
    int next = 0;
    for (int round = 0; round < 2000; ++round) {
        const int appends = static_cast<int>(random() % 40);
        for (int i = 0; i < appends; ++i) {
            ring.push_back(Counted(next));
            model.push_back(next++);
        }
        const int removals = static_cast<int>(random() % 40);
        for (int i = 0; i < removals && !model.empty(); ++i) {
            ASSERT_FALSE(ring.empty());
            ASSERT_EQ(ring.front().value, model.front()) << "round " << round;
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
    }
    EXPECT_EQ(ring.capacity() & (ring.capacity() - 1), 0u);  // a power of two
    const size_t capacity = ring.capacity();
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.capacity(), capacity);  // storage is kept for the next frames
}

// A consumer behind by a thousand frames or by a million: taking one frame and storing the
// next costs the same number of element moves.
TEST(RingTest, WorkPerFrameDoesNotGrowWithDepth) {
    constexpr int kFrames = 1000;
    std::vector<uint64_t> movesPerDepth;
    for (const int depth : {1000, 100000, 1000000}) {
        SCOPED_TRACE(depth);
        dmft::Ring<Counted> ring;
        for (int i = 0; i < depth; ++i) {
            ring.push_back(Counted(i));
        }
        const size_t capacity = ring.capacity();
        g_moves = 0;
        for (int i = 0; i < kFrames; ++i) {
            Counted oldest = std::move(ring.front());
            ASSERT_EQ(oldest.value, i);
            ring.pop_front();
            ring.push_back(Counted(depth + i));
        }
        movesPerDepth.push_back(g_moves);
        EXPECT_EQ(ring.capacity(), capacity);  // no growth in steady state
    }
    EXPECT_EQ(movesPerDepth[0], movesPerDepth[1]);
    EXPECT_EQ(movesPerDepth[0], movesPerDepth[2]);
    EXPECT_LE(movesPerDepth[0], 3u * kFrames);
}

// Out of memory while growing: an exception, and the ring is as it was.
TEST(RingTest, GrowthThatFailsChangesNothing) {
    dmft::Ring<Counted> ring;
    for (int i = 0; i < 8; ++i) {
        ring.push_back(Counted(i));
    }
    ASSERT_EQ(ring.size(), ring.capacity());  // the next append must grow
    Counted extra(8);
    {
        hvx_test::ScopedAllocationFailure failure(1);
        EXPECT_THROW(ring.push_back(std::move(extra)), std::bad_alloc);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_EQ(extra.value, 8);  // not consumed
    ASSERT_EQ(ring.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ring.front().value, i);
        ring.pop_front();
    }
}

}  // namespace
