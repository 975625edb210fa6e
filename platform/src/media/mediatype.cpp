// Media types: an attribute store with format comparison.
#include "media/attributes.h"
#include "mfapi.h"

namespace hvx::media {
namespace {

// Keys that the format-data comparison of IsEqual leaves out.
constexpr const GUID* kIgnoredByFormatData[] = {
    &MF_MT_USER_DATA,
    &MF_MT_FRAME_RATE_RANGE_MIN,
    &MF_MT_FRAME_RATE_RANGE_MAX,
};

// Dereferences each pointer, so keys match by GUID value rather than by address.
bool IgnoredByFormatData(REFGUID key) {
    for (const GUID* ignored : kIgnoredByFormatData) {
        if (key == *ignored) {
            return true;
        }
    }
    return false;
}

// Null means either that the key is absent or that its item holds another type, so a major type
// stored as a number counts as missing for IsEqual.
const AttributeItem* FindGuid(const ItemList& items, REFGUID key) {
    const AttributeItem* item = items.Find(key);
    return item != nullptr && item->type == MF_ATTRIBUTE_GUID ? item : nullptr;
}

// Both absent, or both present with equal values.
bool SameOrBothAbsent(const ItemList& a, const ItemList& b, REFGUID key) {
    const AttributeItem* x = a.Find(key);
    const AttributeItem* y = b.Find(key);
    if (x == nullptr || y == nullptr) {
        // At least one pointer is null here, so they are equal only when both are: two absent
        // items match, one absent and one present do not.
        return x == y;
    }
    return ItemsEqual(*x, *y);
}

// The smaller list's items (ignored keys aside) are in the larger with equal values.
bool SameFormatData(const ItemList& ours, const ItemList& theirs) {
    // Only the smaller list is walked, so extra items in the larger one do not matter: with 3
    // items against 5, equality needs just the 3 to match. The sizes include the ignored keys.
    const bool ours_smaller = ours.size() <= theirs.size();
    const ItemList& smaller = ours_smaller ? ours : theirs;
    const ItemList& larger = ours_smaller ? theirs : ours;
    for (uint32_t i = 0; i < smaller.size(); ++i) {
        if (IgnoredByFormatData(smaller[i].key)) {
            continue;
        }
        const AttributeItem* other = larger.Find(smaller[i].key);
        if (other == nullptr || !ItemsEqual(smaller[i], *other)) {
            return false;
        }
    }
    return true;
}

// The MF_MEDIATYPE_EQUAL_* flags for two item lists that both have a major type.
DWORD EqualityFlags(const ItemList& ours, const ItemList& theirs) {
    DWORD flags = 0;
    // Both results are dereferenced unchecked; IsEqual must have found a GUID major type in each
    // list before calling.
    if (ItemsEqual(*FindGuid(ours, MF_MT_MAJOR_TYPE), *FindGuid(theirs, MF_MT_MAJOR_TYPE))) {
        flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    }
    if (SameOrBothAbsent(ours, theirs, MF_MT_SUBTYPE)) {
        flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    }
    if (SameFormatData(ours, theirs)) {
        flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    }
    // SameFormatData skips this key, so differing user data clears this flag and leaves the
    // format-data flag alone.
    if (SameOrBothAbsent(ours, theirs, MF_MT_USER_DATA)) {
        flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    }
    return flags;
}

constexpr DWORD kAllEqualityFlags =
    MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
    MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;

class MediaType final : public RefCounted<AttributesImpl<IMFMediaType>> {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return QueryAttributes(riid, ppv);
    }

    STDMETHODIMP GetMajorType(GUID* pguidMajorType) override {
        if (pguidMajorType == nullptr) {
            return E_POINTER;
        }
        return store_.GetGUID(MF_MT_MAJOR_TYPE, pguidMajorType);
    }

    // Compressed when MF_MT_COMPRESSED says so; without it, unless every sample is
    // independent (MF_MT_ALL_SAMPLES_INDEPENDENT), as uncompressed formats declare.
    STDMETHODIMP IsCompressedFormat(BOOL* pfCompressed) override {
        if (pfCompressed == nullptr) {
            return E_POINTER;
        }
        // Held across both lookups, so that another thread taking this lock cannot change the
        // attributes between them.
        ScopedLock guard(store_.lock());
        UINT32 value = 0;
        // MF_MT_COMPRESSED wins when it can be read: a value of 0 gives FALSE whatever the other
        // attribute says. Without it, an independence value of 1 gives FALSE and 0 gives TRUE;
        // with neither, the answer is TRUE.
        if (SUCCEEDED(store_.GetUINT32(MF_MT_COMPRESSED, &value))) {
            *pfCompressed = value != 0;
        } else if (SUCCEEDED(store_.GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &value))) {
            *pfCompressed = value == 0;
        } else {
            *pfCompressed = TRUE;
        }
        return S_OK;
    }

    // S_FALSE is a success code, so a caller must compare with S_OK or read the flags to learn of
    // a difference. On a failure after the pointer checks, the flags stay 0.
    STDMETHODIMP IsEqual(IMFMediaType* pIMediaType, DWORD* pdwFlags) override {
        if (pIMediaType == nullptr || pdwFlags == nullptr) {
            return E_POINTER;
        }
        *pdwFlags = 0;
        // A copy of the other type first, so that this thread never holds two locks.
        ItemList theirs;
        HRESULT hr = SnapshotItems(pIMediaType, &theirs);
        if (FAILED(hr)) {
            return hr;
        }
        // The list behind ours is read in place, so the lock must last until the flags are
        // computed; theirs is a private copy and needs none.
        ScopedLock guard(store_.lock());
        const ItemList& ours = store_.items();
        if (FindGuid(ours, MF_MT_MAJOR_TYPE) == nullptr ||
            FindGuid(theirs, MF_MT_MAJOR_TYPE) == nullptr) {
            return E_INVALIDARG;
        }
        *pdwFlags = EqualityFlags(ours, theirs);
        return *pdwFlags == kAllEqualityFlags ? S_OK : S_FALSE;
    }

    STDMETHODIMP GetRepresentation(GUID, LPVOID* ppvRepresentation) override {
        if (ppvRepresentation != nullptr) {
            *ppvRepresentation = nullptr;
        }
        return E_NOTIMPL;
    }

    STDMETHODIMP FreeRepresentation(GUID, LPVOID) override { return E_NOTIMPL; }
};

}  // namespace
}  // namespace hvx::media

// The new object starts with one reference, which passes to the caller to release. On failure the
// output is null.
extern "C" HVX_API HRESULT MFCreateMediaType(IMFMediaType** ppMFType) {
    if (ppMFType == nullptr) {
        return E_POINTER;
    }
    *ppMFType = hvx::media::NewObject<hvx::media::MediaType>();
    return *ppMFType != nullptr ? S_OK : E_OUTOFMEMORY;
}
