// The attribute store behind every media object of this layer (attribute stores, media
// types, samples, events): items in insertion order in a small inline vector, one
// recursive lock per store.
#pragma once

#include "media/object.h"
#include "mfobjects.h"

namespace hvx::media {

// One item. Fixed-size values live inside the item; strings and blobs are owned heap
// copies; an object value is a counted reference (possibly null).
struct AttributeItem {
    GUID key;
    MF_ATTRIBUTE_TYPE type;
    UINT32 size;  // characters of a string without terminator, bytes of a blob
    union {
        UINT32 u32;
        UINT64 u64;
        double dbl;
        GUID guid;
        WCHAR* str;
        UINT8* blob;
        IUnknown* unk;
    };
};

// Frees what the item owns.
void DestroyItem(AttributeItem& item) noexcept;

// A PROPVARIANT that points into the item (owns nothing; valid while the item lives).
PROPVARIANT ItemView(const AttributeItem& item) noexcept;

// Builds an owned item from a variant. MF_E_INVALIDTYPE for a type outside
// MF_ATTRIBUTE_TYPE, E_INVALIDARG for a missing payload, E_OUTOFMEMORY.
HRESULT MakeItem(REFGUID key, const PROPVARIANT& value, AttributeItem* item) noexcept;

// Whether the item holds a value of the variant's type equal to it.
bool ItemEquals(const AttributeItem& item, const PROPVARIANT& value) noexcept;
bool ItemsEqual(const AttributeItem& a, const AttributeItem& b) noexcept;

// Items in insertion order; owns them.
class ItemList {
  public:
    ItemList() = default;
    ~ItemList() { Clear(); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    uint32_t size() const { return items_.size(); }
    const AttributeItem& operator[](uint32_t i) const { return items_[i]; }
    AttributeItem& operator[](uint32_t i) { return items_[i]; }

    // Index of key, or -1.
    int IndexOf(REFGUID key) const noexcept;
    const AttributeItem* Find(REFGUID key) const noexcept;
    AttributeItem* Find(REFGUID key) noexcept;

    HRESULT Reserve(uint32_t n) noexcept { return items_.Reserve(n); }
    // Takes ownership of item on success only.
    HRESULT Append(const AttributeItem& item) noexcept { return items_.PushBack(item); }
    // Removes the item at i, handing its ownership to *removed.
    void TakeAt(uint32_t i, AttributeItem* removed) noexcept;
    void Clear() noexcept;
    // Clears and gives back grown storage, so that the list is as new.
    void Reset() noexcept;
    bool IsNew() const noexcept { return items_.IsNew(); }
    void Swap(ItemList& other) noexcept { items_.Swap(other.items_); }

    // Replaces the contents with copies of source's items (nothing changes on failure).
    HRESULT CopyFrom(const ItemList& source) noexcept;

  private:
    InlineVector<AttributeItem, 8> items_;
};

// Copies the items of any IMFAttributes (taking its lock for a consistent view) into
// *out, which must be empty.
HRESULT SnapshotItems(IMFAttributes* source, ItemList* out) noexcept;

// The thirty attribute operations over one ItemList, behind one recursive lock. The
// objects that embed a store use the same lock for their own state.
class AttributeStore {
  public:
    AttributeStore() = default;
    AttributeStore(const AttributeStore&) = delete;
    AttributeStore& operator=(const AttributeStore&) = delete;

    RecursiveLock& lock() RETURN_CAPABILITY(lock_) { return lock_; }
    const ItemList& items() const REQUIRES(lock_) { return items_; }

    HRESULT Reserve(uint32_t n) noexcept;
    // Copies of every item, taken under the lock.
    HRESULT CloneItems(ItemList* out) noexcept;
    // Replaces every item by those of *incoming (swapped in whole, under the lock).
    void ReplaceItems(ItemList* incoming) noexcept;
    // For an owner about to reuse its object, which no one else can reach: brings the
    // store back to a new store's state (no items, no grown storage). False, with nothing
    // done, while the store is still locked (LockStore without UnlockStore). Unlocked: the
    // owner alone reaches the object, and held() refuses a store a LockStore left locked.
    bool ResetForReuse() noexcept NO_THREAD_SAFETY_ANALYSIS {
        if (lock_.held()) {
            return false;
        }
        if (!items_.IsNew()) {  // most events carry no attributes
            items_.Reset();
        }
        return true;
    }

    HRESULT GetItem(REFGUID key, PROPVARIANT* value) noexcept;
    HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) noexcept;
    HRESULT CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) noexcept;
    HRESULT Compare(IMFAttributes* self, IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match,
                    BOOL* result) noexcept;
    HRESULT GetUINT32(REFGUID key, UINT32* value) noexcept;
    HRESULT GetUINT64(REFGUID key, UINT64* value) noexcept;
    HRESULT GetDouble(REFGUID key, double* value) noexcept;
    HRESULT GetGUID(REFGUID key, GUID* value) noexcept;
    HRESULT GetStringLength(REFGUID key, UINT32* length) noexcept;
    HRESULT GetString(REFGUID key, LPWSTR buffer, UINT32 cch, UINT32* length) noexcept;
    HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) noexcept;
    HRESULT GetBlobSize(REFGUID key, UINT32* size) noexcept;
    HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 cb, UINT32* size) noexcept;
    HRESULT GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) noexcept;
    HRESULT GetUnknown(REFGUID key, REFIID riid, void** ppv) noexcept;
    HRESULT SetItem(REFGUID key, REFPROPVARIANT value) noexcept;
    HRESULT DeleteItem(REFGUID key) noexcept;
    HRESULT DeleteAllItems() noexcept;
    HRESULT SetUINT32(REFGUID key, UINT32 value) noexcept;
    HRESULT SetUINT64(REFGUID key, UINT64 value) noexcept;
    HRESULT SetDouble(REFGUID key, double value) noexcept;
    HRESULT SetGUID(REFGUID key, REFGUID value) noexcept;
    HRESULT SetString(REFGUID key, LPCWSTR value) noexcept;
    HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 cb) noexcept;
    HRESULT SetUnknown(REFGUID key, IUnknown* value) noexcept;
    // The lock outlives the call: LockStore and UnlockStore bracket the caller's own calls.
    HRESULT LockStore() noexcept ACQUIRE(lock_);
    HRESULT UnlockStore() noexcept RELEASE(lock_);
    HRESULT GetCount(UINT32* count) noexcept;
    HRESULT GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) noexcept;
    HRESULT CopyAllItems(IMFAttributes* self, IMFAttributes* dest) noexcept;

  private:
    // Finds key for a read of the given type: MF_E_ATTRIBUTENOTFOUND, MF_E_INVALIDTYPE.
    HRESULT FindTyped(REFGUID key, MF_ATTRIBUTE_TYPE type, const AttributeItem** item) const
        REQUIRES(lock_);
    // A read of a fixed-size value or a size: *out = read(item) for the item of key and
    // type, under the lock. E_POINTER, or FindTyped's errors with *out untouched.
    template <class T, class Read>
    HRESULT ReadTyped(REFGUID key, MF_ATTRIBUTE_TYPE type, T* out, Read read) noexcept;
    // Stores an owned item: an existing key keeps its place, a new one goes last. On
    // failure the item is destroyed.
    HRESULT Put(AttributeItem& item) noexcept;

    RecursiveLock lock_;
    ItemList items_ GUARDED_BY(lock_);
};

// Private interface id through which the layer recognises its own stores (the
// QueryInterface answer is the AttributeStore, with a reference on the object).
inline constexpr GUID kIidAttributeStoreAccess =
    hvx::MakeGuid("6C1F0E2A-8B3D-4F57-9A64-D2E0B51C7F39");

// The object's own store, or null for an object of another implementation. The caller
// keeps its reference to the object for as long as it uses the store.
AttributeStore* StoreOf(IUnknown* object) noexcept;

// IMFAttributes for any interface Base that derives from it, over an embedded store.
template <class Base>
class AttributesImpl : public Base {
  public:
    STDMETHODIMP GetItem(REFGUID key, PROPVARIANT* value) override {
        return store_.GetItem(key, value);
    }
    STDMETHODIMP GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
        return store_.GetItemType(key, type);
    }
    STDMETHODIMP CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override {
        return store_.CompareItem(key, value, result);
    }
    STDMETHODIMP Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match,
                         BOOL* result) override {
        return store_.Compare(this, theirs, match, result);
    }
    STDMETHODIMP GetUINT32(REFGUID key, UINT32* value) override {
        return store_.GetUINT32(key, value);
    }
    STDMETHODIMP GetUINT64(REFGUID key, UINT64* value) override {
        return store_.GetUINT64(key, value);
    }
    STDMETHODIMP GetDouble(REFGUID key, double* value) override {
        return store_.GetDouble(key, value);
    }
    STDMETHODIMP GetGUID(REFGUID key, GUID* value) override { return store_.GetGUID(key, value); }
    STDMETHODIMP GetStringLength(REFGUID key, UINT32* length) override {
        return store_.GetStringLength(key, length);
    }
    STDMETHODIMP GetString(REFGUID key, LPWSTR buffer, UINT32 cch, UINT32* length) override {
        return store_.GetString(key, buffer, cch, length);
    }
    STDMETHODIMP GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
        return store_.GetAllocatedString(key, value, length);
    }
    STDMETHODIMP GetBlobSize(REFGUID key, UINT32* size) override {
        return store_.GetBlobSize(key, size);
    }
    STDMETHODIMP GetBlob(REFGUID key, UINT8* buffer, UINT32 cb, UINT32* size) override {
        return store_.GetBlob(key, buffer, cb, size);
    }
    STDMETHODIMP GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override {
        return store_.GetAllocatedBlob(key, buffer, size);
    }
    STDMETHODIMP GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override {
        return store_.GetUnknown(key, riid, ppv);
    }
    STDMETHODIMP SetItem(REFGUID key, REFPROPVARIANT value) override {
        return store_.SetItem(key, value);
    }
    STDMETHODIMP DeleteItem(REFGUID key) override { return store_.DeleteItem(key); }
    STDMETHODIMP DeleteAllItems() override { return store_.DeleteAllItems(); }
    STDMETHODIMP SetUINT32(REFGUID key, UINT32 value) override {
        return store_.SetUINT32(key, value);
    }
    STDMETHODIMP SetUINT64(REFGUID key, UINT64 value) override {
        return store_.SetUINT64(key, value);
    }
    STDMETHODIMP SetDouble(REFGUID key, double value) override {
        return store_.SetDouble(key, value);
    }
    STDMETHODIMP SetGUID(REFGUID key, REFGUID value) override { return store_.SetGUID(key, value); }
    STDMETHODIMP SetString(REFGUID key, LPCWSTR value) override {
        return store_.SetString(key, value);
    }
    STDMETHODIMP SetBlob(REFGUID key, const UINT8* buffer, UINT32 cb) override {
        return store_.SetBlob(key, buffer, cb);
    }
    STDMETHODIMP SetUnknown(REFGUID key, IUnknown* value) override {
        return store_.SetUnknown(key, value);
    }
    STDMETHODIMP LockStore() override ACQUIRE(store_.lock()) { return store_.LockStore(); }
    STDMETHODIMP UnlockStore() override RELEASE(store_.lock()) { return store_.UnlockStore(); }
    STDMETHODIMP GetCount(UINT32* count) override { return store_.GetCount(count); }
    STDMETHODIMP GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override {
        return store_.GetItemByIndex(index, key, value);
    }
    STDMETHODIMP CopyAllItems(IMFAttributes* dest) override {
        return store_.CopyAllItems(this, dest);
    }

  protected:
    // QueryInterface of an object whose interfaces are Base, IMFAttributes and IUnknown,
    // answering the private store query too.
    HRESULT QueryAttributes(REFIID riid, void** ppv) {
        if (ppv != nullptr && riid == kIidAttributeStoreAccess) {
            this->AddRef();
            *ppv = &store_;
            return S_OK;
        }
        return QueryInterfaceAs<Base, IMFAttributes>(this, riid, ppv);
    }

    AttributeStore store_;
};

}  // namespace hvx::media
