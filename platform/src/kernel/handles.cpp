// The handle table, CloseHandle and WaitForSingleObject.
#include <array>
#include <new>
#include <unordered_set>

#include "core/locks.h"
#include "core/static_object.h"
#include "hvx/kernel.h"
#include "hvx/lasterror.h"
#include "kernel/futex.h"
#include "kernel/handles.h"
#include "kernel/testing.h"
#include "winerror.h"

namespace hvx::internal {
namespace {

// Open handles, split into shards so that threads using different objects rarely meet on
// one lock (every SetEvent and wait looks its handle up).
class HandleTable {
  public:
    bool Insert(KernelObject* object) noexcept {
        Shard& shard = ShardOf(object);
        LockGuard lock(shard.mutex);
        try {
            return shard.open.insert(object).second;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // The object of an open handle with a reference added, or null.
    KernelObject* Reference(HANDLE handle) noexcept {
        auto* object = static_cast<KernelObject*>(handle);
        Shard& shard = ShardOf(object);
        LockGuard lock(shard.mutex);
        if (shard.open.count(object) == 0) {
            return nullptr;
        }
        object->AddRef();
        return object;
    }

    // Removes an open handle; returns its object (with the table's reference) or null.
    KernelObject* Remove(HANDLE handle) noexcept {
        auto* object = static_cast<KernelObject*>(handle);
        Shard& shard = ShardOf(object);
        LockGuard lock(shard.mutex);
        return shard.open.erase(object) == 1 ? object : nullptr;
    }

  private:
    static constexpr size_t kShards = 16;

    struct Shard {
        Mutex mutex;
        std::unordered_set<KernelObject*> open GUARDED_BY(mutex);
    };

    Shard& ShardOf(const void* address) noexcept {
        const auto bits = reinterpret_cast<uintptr_t>(address);
        return shards_[(bits >> 4) * 0x9E3779B97F4A7C15ull >> 60];
    }

    std::array<Shard, kShards> shards_;
};

// Never destroyed: handles may still be closed by destructors of other static objects.
HandleTable& Table() noexcept {
    return StaticObject<HandleTable>();
}

bool IsReservedHandleValue(HANDLE handle) noexcept {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

}  // namespace

void SetInvalidHandleError() noexcept {
    SetLastError(ERROR_INVALID_HANDLE);
}

DWORD KernelObject::Wait(DWORD) noexcept {
    SetInvalidHandleError();
    return WAIT_FAILED;
}

HANDLE PublishHandle(Ref<KernelObject> object) noexcept {
    if (!Table().Insert(object.get())) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return object.Detach();
}

Ref<KernelObject> ReferenceHandle(HANDLE handle) noexcept {
    KernelObject* object = IsReservedHandleValue(handle) ? nullptr : Table().Reference(handle);
    if (object == nullptr) {
        SetInvalidHandleError();
    }
    return Ref<KernelObject>::Adopt(object);
}

bool CloseHandleEntry(HANDLE handle) noexcept {
    KernelObject* object = IsReservedHandleValue(handle) ? nullptr : Table().Remove(handle);
    if (object == nullptr) {
        SetInvalidHandleError();
        return false;
    }
    object->Release();
    return true;
}

}  // namespace hvx::internal

using hvx::internal::KernelObject;
using hvx::internal::Ref;

BOOL CloseHandle(HANDLE object) {
    return hvx::internal::CloseHandleEntry(object) ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    hvx::internal::FlushHeldWake();
    Ref<KernelObject> object = hvx::internal::ReferenceHandle(handle);
    if (!object) {
        return WAIT_FAILED;
    }
    return object->Wait(milliseconds);
}

uint32_t hvx::kernel_testing::PendingWaits(HANDLE handle) {
    Ref<KernelObject> object = hvx::internal::ReferenceHandle(handle);
    return object ? object->PendingWaits() : 0;
}
