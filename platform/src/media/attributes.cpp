// Attribute stores: the item operations, the store behind every media object and
// MFCreateAttributes.
#include <cwchar>

#include "hvx/fault.h"
#include "media/attributes.h"
#include "mfapi.h"
#include "objbase.h"

namespace hvx::media {
namespace {

// GetString and GetBlob return this for a short buffer, after writing the needed size to the
// caller's optional size argument.
constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// Gate for MakeItem: a variant type must pass here before it is cast to MF_ATTRIBUTE_TYPE, so that
// the switches over item types never meet a stray value.
bool IsAttributeType(VARTYPE vt) {
    switch (vt) {
        case MF_ATTRIBUTE_UINT32:
        case MF_ATTRIBUTE_UINT64:
        case MF_ATTRIBUTE_DOUBLE:
        case MF_ATTRIBUTE_GUID:
        case MF_ATTRIBUTE_STRING:
        case MF_ATTRIBUTE_BLOB:
        case MF_ATTRIBUTE_IUNKNOWN:
            return true;
        default:
            return false;
    }
}

// Starts an item with an empty payload. Zeroing u64 also nulls the pointer members that share its
// storage, so an item whose string or blob copy later fails owns nothing. It does not clear the
// second half of a GUID, which the caller must assign in full.
AttributeItem MakeFixedItem(REFGUID key, MF_ATTRIBUTE_TYPE type) {
    AttributeItem item;
    item.key = key;
    item.type = type;
    item.size = 0;
    item.u64 = 0;
    return item;
}

// Gives the item its own terminated copy of the text. The item is written to only after the
// allocation has succeeded, so on failure it keeps what it held before.
HRESULT CopyString(const WCHAR* text, size_t length, AttributeItem* item) {
    // The length is stored in a UINT32, and GetString computes size + 1 in that type. The longest
    // accepted length is UINT32_MAX - 1, for which size + 1 is UINT32_MAX and does not wrap.
    if (length >= UINT32_MAX) {
        return E_INVALIDARG;
    }
    WCHAR* copy = AllocateArray<WCHAR>(length + 1);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, text, length * sizeof(WCHAR));
    copy[length] = L'\0';
    item->str = copy;
    item->size = static_cast<UINT32>(length);
    return S_OK;
}

HRESULT CopyBlob(const UINT8* data, UINT32 size, AttributeItem* item) {
    // At least one byte, so that an empty blob still has a distinct, freeable pointer.
    UINT8* copy = AllocateArray<UINT8>(size == 0 ? 1 : size);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    // A null data pointer is allowed for an empty blob, and memcpy must not be given one even for
    // zero bytes.
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    item->blob = copy;
    item->size = size;
    return S_OK;
}

// Makes an independent copy: strings and blobs are duplicated, an object value gains a reference.
// The plain struct copy comes first, so after a failed duplication *copy still holds the source's
// pointer. The caller must drop such an item without passing it to DestroyItem, or the source's
// memory would be freed.
HRESULT CloneItem(const AttributeItem& source, AttributeItem* copy) {
    *copy = source;
    switch (source.type) {
        case MF_ATTRIBUTE_STRING:
            return CopyString(source.str, source.size, copy);
        case MF_ATTRIBUTE_BLOB:
            return CopyBlob(source.blob, source.size, copy);
        case MF_ATTRIBUTE_IUNKNOWN:
            NewRef(source.unk);
            return S_OK;
        default:
            return S_OK;
    }
}

// Every item of `subset` is in `superset` with an equal value.
bool ContainsAll(const ItemList& subset, const ItemList& superset) {
    // An empty subset passes, since there is no item that could fail the test.
    for (uint32_t i = 0; i < subset.size(); ++i) {
        const AttributeItem* other = superset.Find(subset[i].key);
        if (other == nullptr || !ItemsEqual(subset[i], *other)) {
            return false;
        }
    }
    return true;
}

// Keys present in both have equal values.
bool AgreeOnCommonKeys(const ItemList& ours, const ItemList& theirs) {
    for (uint32_t i = 0; i < ours.size(); ++i) {
        const AttributeItem* other = theirs.Find(ours[i].key);
        if (other != nullptr && !ItemsEqual(ours[i], *other)) {
            return false;
        }
    }
    return true;
}

// Applies one match type to two lists that the caller keeps stable. For example, with ours {A=1}
// and theirs {A=1, B=2}, OUR_ITEMS, INTERSECTION and SMALLER hold, while THEIR_ITEMS and ALL_ITEMS
// do not.
bool Matches(const ItemList& ours, const ItemList& theirs, MF_ATTRIBUTES_MATCH_TYPE match) {
    switch (match) {
        case MF_ATTRIBUTES_MATCH_OUR_ITEMS:
            return ContainsAll(ours, theirs);
        case MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
            return ContainsAll(theirs, ours);
        case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
            // Equal sizes plus one containment test are enough because Put keeps the keys of our
            // list unique: n distinct keys found among n items leave no room for an extra one on
            // the other side.
            return ours.size() == theirs.size() && ContainsAll(ours, theirs);
        case MF_ATTRIBUTES_MATCH_INTERSECTION:
            // Lists with no key in common agree trivially, so the result is true.
            return AgreeOnCommonKeys(ours, theirs);
        case MF_ATTRIBUTES_MATCH_SMALLER:
            return ours.size() <= theirs.size() ? ContainsAll(ours, theirs)
                                                : ContainsAll(theirs, ours);
    }
    return false;
}

// Copies the items into a store of another implementation through its interface.
HRESULT WriteItemsTo(const ItemList& items, IMFAttributes* dest) {
    // The destination stays locked from the deletion to the last SetItem, so that other threads
    // honouring its lock do not see a partly written store.
    HRESULT hr = dest->LockStore();
    if (FAILED(hr)) {
        return hr;
    }
    hr = dest->DeleteAllItems();
    for (uint32_t i = 0; SUCCEEDED(hr) && i < items.size(); ++i) {
        // The view borrows from `items`, which outlives the SetItem call, so it must not be
        // cleared here.
        const PROPVARIANT view = ItemView(items[i]);
        hr = dest->SetItem(items[i].key, view);
    }
    if (FAILED(hr)) {
        dest->DeleteAllItems();  // a failed copy leaves the destination empty, not half-done
    }
    dest->UnlockStore();
    return hr;
}

}  // namespace

// Releases the payload according to the item's type. Fixed-size types own nothing, which is why a
// UINT32 item can serve as an empty placeholder in Put and DeleteItem.
void DestroyItem(AttributeItem& item) noexcept {
    switch (item.type) {
        case MF_ATTRIBUTE_STRING:
            FreeArray(item.str);
            break;
        case MF_ATTRIBUTE_BLOB:
            FreeArray(item.blob);
            break;
        case MF_ATTRIBUTE_IUNKNOWN:
            SafeRelease(item.unk);
            break;
        default:
            break;
    }
    // Nulls the pointer that shares this storage, so that the item no longer refers to what was
    // just released.
    item.u64 = 0;
}

// Borrows the payload without copying or adding a reference. The MF_ATTRIBUTE_TYPE values are the
// matching VARTYPE values, so the type converts by a plain cast. Callers must not pass the view to
// PropVariantClear, which would free memory or drop a reference that the item owns.
PROPVARIANT ItemView(const AttributeItem& item) noexcept {
    PROPVARIANT view;
    PropVariantInit(&view);
    view.vt = static_cast<VARTYPE>(item.type);
    switch (item.type) {
        case MF_ATTRIBUTE_UINT32:
            view.ulVal = item.u32;
            break;
        case MF_ATTRIBUTE_UINT64:
            view.uhVal.QuadPart = item.u64;
            break;
        case MF_ATTRIBUTE_DOUBLE:
            view.dblVal = item.dbl;
            break;
        case MF_ATTRIBUTE_GUID:
            // The cast is needed because PROPVARIANT has no const GUID pointer; the view is meant
            // for reading.
            view.puuid = const_cast<GUID*>(&item.guid);
            break;
        case MF_ATTRIBUTE_STRING:
            view.pwszVal = item.str;
            break;
        case MF_ATTRIBUTE_BLOB:
            view.caub.cElems = item.size;
            view.caub.pElems = item.blob;
            break;
        case MF_ATTRIBUTE_IUNKNOWN:
            view.punkVal = item.unk;
            break;
    }
    return view;
}

// Copies the variant's payload into an owned item, so the caller may clear the variant afterwards.
// On failure the item owns nothing and needs no DestroyItem. Note that a null string gives
// E_INVALIDARG here, whereas SetString answers E_POINTER.
HRESULT MakeItem(REFGUID key, const PROPVARIANT& value, AttributeItem* item) noexcept {
    if (!IsAttributeType(value.vt)) {
        return MF_E_INVALIDTYPE;
    }
    *item = MakeFixedItem(key, static_cast<MF_ATTRIBUTE_TYPE>(value.vt));
    switch (item->type) {
        case MF_ATTRIBUTE_UINT32:
            item->u32 = value.ulVal;
            return S_OK;
        case MF_ATTRIBUTE_UINT64:
            item->u64 = value.uhVal.QuadPart;
            return S_OK;
        case MF_ATTRIBUTE_DOUBLE:
            item->dbl = value.dblVal;
            return S_OK;
        case MF_ATTRIBUTE_GUID:
            if (value.puuid == nullptr) {
                return E_INVALIDARG;
            }
            item->guid = *value.puuid;
            return S_OK;
        case MF_ATTRIBUTE_STRING:
            if (value.pwszVal == nullptr) {
                return E_INVALIDARG;
            }
            return CopyString(value.pwszVal, std::wcslen(value.pwszVal), item);
        case MF_ATTRIBUTE_BLOB:
            // A null pointer with a count of zero is a valid empty blob; only a null pointer with
            // a non-zero count is refused.
            if (value.caub.pElems == nullptr && value.caub.cElems != 0) {
                return E_INVALIDARG;
            }
            return CopyBlob(value.caub.pElems, value.caub.cElems, item);
        case MF_ATTRIBUTE_IUNKNOWN:
            item->unk = NewRef(value.punkVal);
            return S_OK;
    }
    return MF_E_INVALIDTYPE;
}

// Types must match exactly: a UINT32 5 and a UINT64 5 are not equal.
bool ItemEquals(const AttributeItem& item, const PROPVARIANT& value) noexcept {
    if (value.vt != static_cast<VARTYPE>(item.type)) {
        return false;
    }
    switch (item.type) {
        case MF_ATTRIBUTE_UINT32:
            return item.u32 == value.ulVal;
        case MF_ATTRIBUTE_UINT64:
            return item.u64 == value.uhVal.QuadPart;
        case MF_ATTRIBUTE_DOUBLE:
            // This is floating-point equality, so 0.0 equals -0.0 and a NaN does not equal itself.
            return item.dbl == value.dblVal;
        case MF_ATTRIBUTE_GUID:
            return value.puuid != nullptr && item.guid == *value.puuid;
        case MF_ATTRIBUTE_STRING:
            // Comparing the lengths first keeps wmemcmp within both strings.
            return value.pwszVal != nullptr && std::wcslen(value.pwszVal) == item.size &&
                   std::wmemcmp(value.pwszVal, item.str, item.size) == 0;
        case MF_ATTRIBUTE_BLOB:
            return value.caub.cElems == item.size &&
                   (item.size == 0 || std::memcmp(value.caub.pElems, item.blob, item.size) == 0);
        case MF_ATTRIBUTE_IUNKNOWN:
            // Object values are compared by pointer and the object is not consulted. Two null
            // values are equal.
            return value.punkVal == item.unk;
    }
    return false;
}

bool ItemsEqual(const AttributeItem& a, const AttributeItem& b) noexcept {
    return ItemEquals(a, ItemView(b));
}

// ---------------------------------------------------------------------------------------
// ItemList

namespace {

// A GUID as two words: a key search compares two words per item, not eleven fields.
struct GuidWords {
    // memcpy is used because a GUID need not have the alignment of a uint64_t and may not be read
    // through a pointer to one.
    explicit GuidWords(const GUID& guid) noexcept { std::memcpy(words, &guid, sizeof(words)); }
    bool operator==(const GuidWords&) const = default;
    uint64_t words[2];
};
// The constructor copies sizeof(words) bytes out of a GUID, so a difference in size would read
// past it or leave part of the key out of the comparison.
static_assert(sizeof(GUID) == sizeof(GuidWords::words));

}  // namespace

// A linear search in insertion order. The index stays valid until the list is next changed, so
// callers use it under the same lock hold that found it.
int ItemList::IndexOf(REFGUID key) const noexcept {
    const GuidWords wanted(key);
    for (uint32_t i = 0; i < items_.size(); ++i) {
        if (GuidWords(items_[i].key) == wanted) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const AttributeItem* ItemList::Find(REFGUID key) const noexcept {
    const int i = IndexOf(key);
    return i < 0 ? nullptr : &items_[static_cast<uint32_t>(i)];
}

AttributeItem* ItemList::Find(REFGUID key) noexcept {
    const int i = IndexOf(key);
    return i < 0 ? nullptr : &items_[static_cast<uint32_t>(i)];
}

// The index must be in range; DeleteItem passes one fresh from IndexOf. The payload is not
// released here: an AttributeItem has no destructor, so erasing the slot leaves the caller's copy
// as the sole owner.
void ItemList::TakeAt(uint32_t i, AttributeItem* removed) noexcept {
    *removed = items_[i];
    items_.EraseAt(i);
}

// Payloads have to be released by hand before the slots go, because dropping an AttributeItem
// frees nothing by itself.
void ItemList::Clear() noexcept {
    for (AttributeItem& item : items_) {
        DestroyItem(item);
    }
    items_.Clear();
}

void ItemList::Reset() noexcept {
    Clear();
    items_.Reset();
}

// Builds the copy on the side and swaps it in at the end, which is what leaves the contents
// unchanged on failure. After the swap the former items sit in `copy` and are destroyed on return;
// after a failure, the items cloned so far are.
HRESULT ItemList::CopyFrom(const ItemList& source) noexcept {
    ItemList copy;
    HRESULT hr = copy.Reserve(source.size());
    for (uint32_t i = 0; SUCCEEDED(hr) && i < source.size(); ++i) {
        AttributeItem item;
        // A failed clone is simply abandoned, since it may still point at the source's payload.
        hr = CloneItem(source[i], &item);
        if (SUCCEEDED(hr)) {
            copy.Append(item);  // cannot fail: reserved
        }
    }
    if (SUCCEEDED(hr)) {
        Swap(copy);
    }
    return hr;
}

// Works as a type test: a successful private query yields the address of the embedded
// AttributeStore, which QueryAttributes stores as exactly that type, so the cast from void* is
// valid. Null input gives null.
AttributeStore* StoreOf(IUnknown* object) noexcept {
    void* store = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(kIidAttributeStoreAccess, &store))) {
        return nullptr;
    }
    object->Release();  // the caller's own reference keeps the object alive
    return static_cast<AttributeStore*>(store);
}

// One of this layer's own stores is cloned directly under its lock; another implementation is read
// item by item through its interface. If the second path fails part way, *out keeps the items
// gathered so far and its owner must discard them.
HRESULT SnapshotItems(IMFAttributes* source, ItemList* out) noexcept {
    if (AttributeStore* store = StoreOf(source)) {
        return store->CloneItems(out);
    }
    // Held over the count and the loop, because both the count and the meaning of an index could
    // change if another thread added or removed items in between.
    HRESULT hr = source->LockStore();
    if (FAILED(hr)) {
        return hr;
    }
    UINT32 count = 0;
    hr = source->GetCount(&count);
    if (SUCCEEDED(hr)) {
        hr = out->Reserve(count);
    }
    for (UINT32 i = 0; SUCCEEDED(hr) && i < count; ++i) {
        GUID key;
        PROPVARIANT value;
        // Initialised before the call so that PropVariantClear below is valid even when
        // GetItemByIndex fails.
        PropVariantInit(&value);
        hr = source->GetItemByIndex(i, &key, &value);
        AttributeItem item;
        if (SUCCEEDED(hr)) {
            hr = MakeItem(key, value, &item);
        }
        if (SUCCEEDED(hr)) {
            out->Append(item);  // cannot fail: reserved
        }
        // MakeItem has taken its own copy or reference by now, so the variant's is released on
        // success and failure alike.
        PropVariantClear(&value);
    }
    source->UnlockStore();
    return hr;
}

// ---------------------------------------------------------------------------------------
// AttributeStore

HRESULT AttributeStore::Reserve(uint32_t n) noexcept {
    ScopedLock guard(lock_);
    return items_.Reserve(n);
}

HRESULT AttributeStore::CloneItems(ItemList* out) noexcept {
    ScopedLock guard(lock_);
    return out->CopyFrom(items_);
}

// The previous items end up in *incoming, so their release is left to the caller, after this lock
// has been dropped.
void AttributeStore::ReplaceItems(ItemList* incoming) noexcept {
    ScopedLock guard(lock_);
    items_.Swap(*incoming);
}

// The returned pointer refers to a slot inside items_, so it is good only while the lock is held
// and the list is unchanged. A missing key and a key of another type give different errors.
HRESULT AttributeStore::FindTyped(REFGUID key, MF_ATTRIBUTE_TYPE type,
                                  const AttributeItem** item) const {
    const AttributeItem* found = items_.Find(key);
    if (found == nullptr) {
        return MF_E_ATTRIBUTENOTFOUND;
    }
    if (found->type != type) {
        return MF_E_INVALIDTYPE;
    }
    *item = found;
    return S_OK;
}

// Shared body of the getters that return a value by copy. `read` runs under the lock and must
// return a copy, not a pointer into the item. No conversion takes place: GetUINT64 on a UINT32
// item returns MF_E_INVALIDTYPE.
template <class T, class Read>
HRESULT AttributeStore::ReadTyped(REFGUID key, MF_ATTRIBUTE_TYPE type, T* out, Read read) noexcept {
    if (out == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    const AttributeItem* item = nullptr;
    HRESULT hr = FindTyped(key, type, &item);
    if (SUCCEEDED(hr)) {
        *out = read(*item);
    }
    return hr;
}

// Takes over the item's payload whatever the outcome, so callers must not destroy the item
// afterwards. Whatever has to go, either the replaced value or the new item when Append fails, is
// moved to `retired` and destroyed after the guard's scope ends. Replacing in place is what keeps
// keys unique.
HRESULT AttributeStore::Put(AttributeItem& item) noexcept {
    // A placeholder that owns nothing, so that DestroyItem has no effect when a new key was
    // appended successfully.
    AttributeItem retired = MakeFixedItem(GUID_NULL, MF_ATTRIBUTE_UINT32);
    HRESULT hr = S_OK;
    {
        ScopedLock guard(lock_);
        if (AttributeItem* existing = items_.Find(item.key)) {
            // A plain struct copy moves ownership: the old payload now belongs to `retired`, and
            // the slot is overwritten without releasing it.
            retired = *existing;
            *existing = item;
        } else {
            hr = items_.Append(item);
            if (FAILED(hr)) {
                retired = item;
            }
        }
    }
    // Outside the lock: releasing an object value may run arbitrary code.
    DestroyItem(retired);
    return hr;
}

// A null `value` turns the call into a test for the key's presence.
HRESULT AttributeStore::GetItem(REFGUID key, PROPVARIANT* value) noexcept {
    ScopedLock guard(lock_);
    const AttributeItem* item = items_.Find(key);
    if (item == nullptr) {
        return MF_E_ATTRIBUTENOTFOUND;
    }
    if (value == nullptr) {
        return S_OK;
    }
    const PROPVARIANT view = ItemView(*item);
    // A deep copy, made while the lock still protects the payload that the view points to. The
    // caller releases it with PropVariantClear.
    return PropVariantCopy(value, &view);
}

HRESULT AttributeStore::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) noexcept {
    if (type == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    const AttributeItem* item = items_.Find(key);
    if (item == nullptr) {
        return MF_E_ATTRIBUTENOTFOUND;
    }
    *type = item->type;
    return S_OK;
}

// A missing key or a different type is not an error: the result is FALSE and the call returns
// S_OK.
HRESULT AttributeStore::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) noexcept {
    if (result == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    const AttributeItem* item = items_.Find(key);
    *result = item != nullptr && ItemEquals(*item, value);
    return S_OK;
}

// Validates, takes a snapshot of the other store, then compares it with the live items under this
// store's lock.
HRESULT AttributeStore::Compare(IMFAttributes* self, IMFAttributes* theirs,
                                MF_ATTRIBUTES_MATCH_TYPE match, BOOL* result) noexcept {
    // A refused call leaves the result as it was.
    if (result == nullptr || theirs == nullptr) {
        return E_POINTER;
    }
    // The range check relies on the match types being consecutive, from OUR_ITEMS to SMALLER.
    const int match_value = static_cast<int>(match);
    if (match_value < MF_ATTRIBUTES_MATCH_OUR_ITEMS || match_value > MF_ATTRIBUTES_MATCH_SMALLER) {
        return E_INVALIDARG;
    }
    if (theirs == self) {
        *result = TRUE;
        return S_OK;
    }
    // A copy of theirs first, so that this thread never holds two stores' locks.
    ItemList their_items;
    // Locking both stores at once could deadlock: one thread comparing A with B while another
    // compares B with A would each wait for the other's lock.
    HRESULT hr = SnapshotItems(theirs, &their_items);
    if (FAILED(hr)) {
        return hr;
    }
    // Declared after `their_items`, so the guard is destroyed first and the snapshot's object
    // references are released once it has let go.
    ScopedLock guard(lock_);
    *result = Matches(items_, their_items, match);
    return S_OK;
}

HRESULT AttributeStore::GetUINT32(REFGUID key, UINT32* value) noexcept {
    return ReadTyped(key, MF_ATTRIBUTE_UINT32, value,
                     [](const AttributeItem& item) { return item.u32; });
}

HRESULT AttributeStore::GetUINT64(REFGUID key, UINT64* value) noexcept {
    return ReadTyped(key, MF_ATTRIBUTE_UINT64, value,
                     [](const AttributeItem& item) { return item.u64; });
}

HRESULT AttributeStore::GetDouble(REFGUID key, double* value) noexcept {
    return ReadTyped(key, MF_ATTRIBUTE_DOUBLE, value,
                     [](const AttributeItem& item) { return item.dbl; });
}

HRESULT AttributeStore::GetGUID(REFGUID key, GUID* value) noexcept {
    return ReadTyped(key, MF_ATTRIBUTE_GUID, value,
                     [](const AttributeItem& item) { return item.guid; });
}

HRESULT AttributeStore::GetStringLength(REFGUID key, UINT32* length) noexcept {
    return ReadTyped(key, MF_ATTRIBUTE_STRING, length,
                     [](const AttributeItem& item) { return item.size; });
}

// `length` is optional but `buffer` is not, even for a caller that wants the length alone;
// GetStringLength serves that case.
HRESULT AttributeStore::GetString(REFGUID key, LPWSTR buffer, UINT32 cch, UINT32* length) noexcept {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    const AttributeItem* item = nullptr;
    HRESULT hr = FindTyped(key, MF_ATTRIBUTE_STRING, &item);
    if (FAILED(hr)) {
        return hr;
    }
    // The length goes out either way: a caller sizes its retry from it.
    if (length != nullptr) {
        *length = item->size;
    }
    // The stored size excludes the terminator, so equality is already too short: "abc" has size 3
    // and needs cch of at least 4.
    if (cch <= item->size) {
        return kInsufficientBuffer;
    }
    std::memcpy(buffer, item->str, (item->size + 1) * sizeof(WCHAR));
    return S_OK;
}

// Returns a copy from CoTaskMemAlloc, which the caller frees with CoTaskMemFree. Once the pointers
// are accepted, both outputs are cleared, so a failure leaves null and 0.
HRESULT AttributeStore::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) noexcept {
    if (value == nullptr || length == nullptr) {
        return E_POINTER;
    }
    *value = nullptr;
    *length = 0;
    ScopedLock guard(lock_);
    const AttributeItem* item = nullptr;
    HRESULT hr = FindTyped(key, MF_ATTRIBUTE_STRING, &item);
    if (FAILED(hr)) {
        return hr;
    }
    // Widened before the addition so that neither the extra character nor the multiplication is
    // computed in 32 bits.
    const size_t bytes = (static_cast<size_t>(item->size) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, item->str, bytes);
    *value = copy;
    *length = item->size;
    return S_OK;
}

HRESULT AttributeStore::GetBlobSize(REFGUID key, UINT32* size) noexcept {
    return ReadTyped(key, MF_ATTRIBUTE_BLOB, size,
                     [](const AttributeItem& item) { return item.size; });
}

// Unlike GetString there is no terminator to make room for, so a buffer of exactly the blob's size
// is enough. The buffer pointer must be non-null even for an empty blob.
HRESULT AttributeStore::GetBlob(REFGUID key, UINT8* buffer, UINT32 cb, UINT32* size) noexcept {
    if (buffer == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    const AttributeItem* item = nullptr;
    HRESULT hr = FindTyped(key, MF_ATTRIBUTE_BLOB, &item);
    if (FAILED(hr)) {
        return hr;
    }
    if (size != nullptr) {
        *size = item->size;  // also for a short buffer, to size the retry
    }
    if (cb < item->size) {
        return kInsufficientBuffer;
    }
    if (item->size != 0) {
        std::memcpy(buffer, item->blob, item->size);
    }
    return S_OK;
}

HRESULT AttributeStore::GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) noexcept {
    if (buffer == nullptr || size == nullptr) {
        return E_POINTER;
    }
    *buffer = nullptr;
    *size = 0;
    ScopedLock guard(lock_);
    const AttributeItem* item = nullptr;
    HRESULT hr = FindTyped(key, MF_ATTRIBUTE_BLOB, &item);
    if (FAILED(hr)) {
        return hr;
    }
    // An empty blob gets one byte, so that null from the allocator means only that memory ran out.
    auto* copy = static_cast<UINT8*>(CoTaskMemAlloc(item->size == 0 ? 1 : item->size));
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (item->size != 0) {
        std::memcpy(copy, item->blob, item->size);
    }
    *buffer = copy;
    *size = item->size;
    return S_OK;
}

HRESULT AttributeStore::GetUnknown(REFGUID key, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Declared outside the inner scope so that the reference outlives the lock.
    Ref<IUnknown> object;
    {
        ScopedLock guard(lock_);
        const AttributeItem* item = nullptr;
        HRESULT hr = FindTyped(key, MF_ATTRIBUTE_IUNKNOWN, &item);
        if (FAILED(hr)) {
            return hr;
        }
        // The extra reference keeps the object alive after the lock is dropped, when another
        // thread may delete or replace the item.
        object.reset(NewRef(item->unk));
    }
    // SetUnknown and SetItem may store a null object, so the key can exist with nothing to query.
    if (object.get() == nullptr) {
        return E_NOINTERFACE;
    }
    // Outside the lock: the object's QueryInterface is foreign code.
    return object->QueryInterface(riid, ppv);
}

// The copy is made before Put takes the lock, so the allocation does not hold up other users of
// the store, and an invalid value leaves the existing item in place.
HRESULT AttributeStore::SetItem(REFGUID key, REFPROPVARIANT value) noexcept {
    AttributeItem item;
    HRESULT hr = MakeItem(key, value, &item);
    if (FAILED(hr)) {
        return hr;
    }
    return Put(item);
}

// Deleting an absent key succeeds and changes nothing; `retired` then stays an empty placeholder.
HRESULT AttributeStore::DeleteItem(REFGUID key) noexcept {
    AttributeItem retired = MakeFixedItem(GUID_NULL, MF_ATTRIBUTE_UINT32);
    {
        ScopedLock guard(lock_);
        const int i = items_.IndexOf(key);
        if (i >= 0) {
            items_.TakeAt(static_cast<uint32_t>(i), &retired);
        }
    }
    // Done after the guard's scope because releasing an object value may call back into this store
    // or take other locks.
    DestroyItem(retired);
    return S_OK;
}

HRESULT AttributeStore::DeleteAllItems() noexcept {
    // The order of these two declarations matters: locals are destroyed in reverse, so the guard
    // goes first and the items are released afterwards.
    ItemList retired;  // destroyed after the lock is released
    ScopedLock guard(lock_);
    items_.Swap(retired);
    return S_OK;
}

HRESULT AttributeStore::SetUINT32(REFGUID key, UINT32 value) noexcept {
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_UINT32);
    item.u32 = value;
    return Put(item);
}

HRESULT AttributeStore::SetUINT64(REFGUID key, UINT64 value) noexcept {
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_UINT64);
    item.u64 = value;
    return Put(item);
}

HRESULT AttributeStore::SetDouble(REFGUID key, double value) noexcept {
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_DOUBLE);
    item.dbl = value;
    return Put(item);
}

HRESULT AttributeStore::SetGUID(REFGUID key, REFGUID value) noexcept {
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_GUID);
    item.guid = value;
    return Put(item);
}

HRESULT AttributeStore::SetString(REFGUID key, LPCWSTR value) noexcept {
    // Null is refused, while an empty string is stored as an item of size 0.
    if (value == nullptr) {
        return E_POINTER;
    }
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_STRING);
    HRESULT hr = CopyString(value, std::wcslen(value), &item);
    if (FAILED(hr)) {
        return hr;
    }
    return Put(item);
}

HRESULT AttributeStore::SetBlob(REFGUID key, const UINT8* buffer, UINT32 cb) noexcept {
    if (buffer == nullptr && cb != 0) {
        return E_POINTER;
    }
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_BLOB);
    HRESULT hr = CopyBlob(buffer, cb, &item);
    if (FAILED(hr)) {
        return hr;
    }
    return Put(item);
}

HRESULT AttributeStore::SetUnknown(REFGUID key, IUnknown* value) noexcept {
    AttributeItem item = MakeFixedItem(key, MF_ATTRIBUTE_IUNKNOWN);
    // The reference belongs to the item from here on, and Put drops it if the item cannot be
    // stored.
    item.unk = NewRef(value);
    return Put(item);
}

// The lock is recursive, so the thread that holds it can go on calling the other operations, which
// lock again inside. Each LockStore needs its own UnlockStore. While it is held, releases that Put
// or DeleteItem make after their own guard still run under this outer hold.
HRESULT AttributeStore::LockStore() noexcept {
    lock_.lock();
    return S_OK;
}

HRESULT AttributeStore::UnlockStore() noexcept {
    // A false result from unlock() is reported as the calling thread not owning the lock.
    return lock_.unlock() ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_OWNER);
}

HRESULT AttributeStore::GetCount(UINT32* count) noexcept {
    if (count == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    *count = items_.size();
    return S_OK;
}

// `value` may be null to read just the key. Indices follow insertion order and shift when an item
// is deleted, so a caller walking the store should hold LockStore throughout, as SnapshotItems
// does.
HRESULT AttributeStore::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) noexcept {
    if (key == nullptr) {
        return E_POINTER;
    }
    ScopedLock guard(lock_);
    if (index >= items_.size()) {
        return E_INVALIDARG;
    }
    const AttributeItem& item = items_[index];
    // The value is copied before the key is written, so a failed copy leaves *key untouched.
    if (value != nullptr) {
        const PROPVARIANT view = ItemView(item);
        HRESULT hr = PropVariantCopy(value, &view);
        if (FAILED(hr)) {
            return hr;
        }
    }
    *key = item.key;
    return S_OK;
}

// Replaces the destination's contents and does not merge with them. The items are cloned first and
// the own lock is released before the destination is locked, for the same reason as in Compare. If
// cloning fails, the destination is not touched.
HRESULT AttributeStore::CopyAllItems(IMFAttributes* self, IMFAttributes* dest) noexcept {
    if (dest == nullptr) {
        return E_POINTER;
    }
    // A store already equals itself, so there is nothing to copy.
    if (dest == self) {
        return S_OK;
    }
    ItemList copy;
    HRESULT hr = CloneItems(&copy);
    if (FAILED(hr)) {
        return hr;
    }
    if (AttributeStore* store = StoreOf(dest)) {
        store->ReplaceItems(&copy);  // the old items come back in `copy` and die with it
        return S_OK;
    }
    return WriteItemsTo(copy, dest);
}

// ---------------------------------------------------------------------------------------
// The plain attribute store object

namespace {

// Adds object identity and reference counting to the shared implementation; the operations
// themselves come from AttributesImpl and its embedded store.
class Attributes final : public RefCounted<AttributesImpl<IMFAttributes>> {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryAttributes(riid, ppv);
    }

    // The initial size is a hint: room for up to kMaxReservedItems is made at once.
    HRESULT Reserve(UINT32 hint) {
        constexpr UINT32 kMaxReservedItems = 64;
        // For example, a hint of 10 reserves 10 and a hint of 100000 reserves 64, so an excessive
        // hint does not cause a huge allocation. The cap does not limit how many items can be
        // stored.
        return store_.Reserve(hint < kMaxReservedItems ? hint : kMaxReservedItems);
    }
};

}  // namespace
}  // namespace hvx::media

// The output is nulled first and set only once the object is complete. On an earlier return the
// Ref drops the new object; on success detach() passes its reference to the caller.
extern "C" HVX_API HRESULT MFCreateAttributes(IMFAttributes** ppMFAttributes, UINT32 cInitialSize) {
    using namespace hvx::media;
    if (ppMFAttributes == nullptr) {
        return E_POINTER;
    }
    *ppMFAttributes = nullptr;
    Ref<Attributes> attributes(NewObject<Attributes>());
    if (attributes.get() == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = attributes->Reserve(cInitialSize);
    if (FAILED(hr)) {
        return hr;
    }
    *ppMFAttributes = attributes.detach();
    return S_OK;
}
