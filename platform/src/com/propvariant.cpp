// PROPVARIANT copy and clear for the types the layer's attribute stores carry.
#include <cstring>
#include <cwchar>

#include "combaseapi.h"
#include "propidl.h"

namespace {

// The ownership shape of a value. It decides which union member DeepenCopy duplicates and which
// one OwnedBlock hands to CoTaskMemFree, so a type that fits an existing shape needs only a row in
// kTypes.
enum class Kind {
    kUnsupported,
    kPlain,    // the value is the bits of the union
    kClsid,    // puuid
    kString,   // pszVal
    kWString,  // pwszVal
    kUnknown,  // punkVal
    kBlob,     // blob
    kVector,   // a counted vector of fixed-size elements
    kByRef,    // a pointer the variant does not own
};

struct TypeRow {
    VARTYPE vt;
    Kind kind;
    size_t vector_element;  // bytes per element inside VT_VECTOR, 0 when not allowed
};

// A base type without a row is refused by both copy and clear. Strings, interfaces and blobs have
// element size 0 because a vector is copied as flat bytes, which would leave two vectors sharing
// the blocks their elements point to.
constexpr TypeRow kTypes[] = {
    {VT_EMPTY, Kind::kPlain, 0},
    {VT_NULL, Kind::kPlain, 0},
    {VT_I1, Kind::kPlain, sizeof(CHAR)},
    {VT_UI1, Kind::kPlain, sizeof(UCHAR)},
    {VT_I2, Kind::kPlain, sizeof(SHORT)},
    {VT_UI2, Kind::kPlain, sizeof(USHORT)},
    {VT_I4, Kind::kPlain, sizeof(LONG)},
    {VT_UI4, Kind::kPlain, sizeof(ULONG)},
    {VT_INT, Kind::kPlain, 0},
    {VT_UINT, Kind::kPlain, 0},
    {VT_I8, Kind::kPlain, sizeof(LARGE_INTEGER)},
    {VT_UI8, Kind::kPlain, sizeof(ULARGE_INTEGER)},
    {VT_R4, Kind::kPlain, sizeof(FLOAT)},
    {VT_R8, Kind::kPlain, sizeof(DOUBLE)},
    {VT_BOOL, Kind::kPlain, sizeof(VARIANT_BOOL)},
    {VT_ERROR, Kind::kPlain, sizeof(SCODE)},
    {VT_FILETIME, Kind::kPlain, sizeof(FILETIME)},
    {VT_CLSID, Kind::kClsid, sizeof(CLSID)},
    {VT_LPSTR, Kind::kString, 0},
    {VT_LPWSTR, Kind::kWString, 0},
    {VT_UNKNOWN, Kind::kUnknown, 0},
    {VT_BLOB, Kind::kBlob, 0},
};

// The returned row lives as long as the program; null means the base type is not in the table.
const TypeRow* FindRow(VARTYPE base) {
    for (const TypeRow& row : kTypes) {
        if (row.vt == base) {
            return &row;
        }
    }
    return nullptr;
}

// Which of the supported shapes vt is, and for vectors the element size.
Kind Classify(VARTYPE vt, size_t* element_size) {
    // For VT_VECTOR | VT_UI1 (0x1011) the base is 0x11 and the modifiers are 0x1000.
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE modifiers = vt & ~VT_TYPEMASK;
    const TypeRow* row = FindRow(base);
    if (row == nullptr) {
        return Kind::kUnsupported;
    }
    if (modifiers == 0) {
        return row->kind;
    }
    // Modifiers are compared whole, not bit by bit, so VT_VECTOR | VT_BYREF matches neither test
    // and ends as unsupported. element_size is written on this branch alone, which is why callers
    // set it to 0 first.
    if (modifiers == VT_VECTOR && row->vector_element != 0) {
        *element_size = row->vector_element;
        return Kind::kVector;
    }
    // References to strings, CLSIDs, blobs and FILETIMEs are refused, as are references to the two
    // types without a value.
    const bool by_ref_allowed =
        row->kind == Kind::kUnknown ||
        (row->kind == Kind::kPlain && base != VT_EMPTY && base != VT_NULL && base != VT_FILETIME);
    if (modifiers == VT_BYREF && by_ref_allowed) {
        return Kind::kByRef;
    }
    return Kind::kUnsupported;
}

// Duplicates size bytes into CoTaskMem; a null source or no bytes copies as null.
bool DuplicateBytes(const void* source, size_t size, void** copy) {
    *copy = nullptr;
    // This is a success with a null copy; false is kept for a failed allocation, which
    // PropVariantCopy reports as E_OUTOFMEMORY.
    if (source == nullptr || size == 0) {
        return true;
    }
    *copy = CoTaskMemAlloc(size);
    if (*copy == nullptr) {
        return false;
    }
    std::memcpy(*copy, source, size);
    return true;
}

// The owned block of dest (already a bitwise copy of source) replaced by a duplicate.
bool DeepenCopy(Kind kind, size_t element_size, PROPVARIANT* dest) {
    // On a false return dest still points at the source's block, so the caller must drop it and
    // not clear it.
    void* copy = nullptr;
    switch (kind) {
        case Kind::kClsid:
            if (!DuplicateBytes(dest->puuid, sizeof(CLSID), &copy)) {
                return false;
            }
            dest->puuid = static_cast<CLSID*>(copy);
            return true;
        case Kind::kString: {
            // The terminator is part of the copy: "abc" takes 4 bytes and "" takes 1, so an empty
            // string stays distinct from a null one.
            const size_t size = dest->pszVal ? std::strlen(dest->pszVal) + 1 : 0;
            if (!DuplicateBytes(dest->pszVal, size, &copy)) {
                return false;
            }
            dest->pszVal = static_cast<LPSTR>(copy);
            return true;
        }
        case Kind::kWString: {
            const size_t size =
                dest->pwszVal ? (std::wcslen(dest->pwszVal) + 1) * sizeof(WCHAR) : 0;
            if (!DuplicateBytes(dest->pwszVal, size, &copy)) {
                return false;
            }
            dest->pwszVal = static_cast<LPWSTR>(copy);
            return true;
        }
        case Kind::kBlob:
            if (!DuplicateBytes(dest->blob.pBlobData, dest->blob.cbSize, &copy)) {
                return false;
            }
            dest->blob.pBlobData = static_cast<BYTE*>(copy);
            return true;
        case Kind::kVector:
            // Every counted vector has the layout of CAUB: a count, then the elements.
            if (!DuplicateBytes(dest->caub.pElems, size_t{dest->caub.cElems} * element_size,
                                &copy)) {
                return false;
            }
            dest->caub.pElems = static_cast<UCHAR*>(copy);
            return true;
        // The interface itself is shared. The copy takes a reference of its own, which the Release
        // in PropVariantClear gives back.
        case Kind::kUnknown:
            if (dest->punkVal != nullptr) {
                dest->punkVal->AddRef();
            }
            return true;
        // The bitwise copy is already complete; a by-reference copy points at the same storage as
        // its source.
        case Kind::kPlain:
        case Kind::kByRef:
        case Kind::kUnsupported:
            return true;
    }
    return true;
}

// Null for shapes that own no CoTaskMem block. That includes kUnknown, whose pointer must be
// released and not freed.
void* OwnedBlock(Kind kind, const PROPVARIANT& pvar) {
    switch (kind) {
        case Kind::kClsid:
            return pvar.puuid;
        case Kind::kString:
            return pvar.pszVal;
        case Kind::kWString:
            return pvar.pwszVal;
        case Kind::kBlob:
            return pvar.blob.pBlobData;
        case Kind::kVector:
            return pvar.caub.pElems;
        default:
            return nullptr;
    }
}

}  // namespace

HRESULT PropVariantClear(PROPVARIANT* pvar) {
    if (pvar == nullptr) {
        return S_OK;
    }
    size_t element_size = 0;
    const Kind kind = Classify(pvar->vt, &element_size);
    // A variant of unsupported type is left as it was, since what it owns is not known.
    if (kind == Kind::kUnsupported) {
        return STG_E_INVALIDPARAMETER;
    }
    // Empty the variant before releasing, so a Release that reaches back finds it clean.
    IUnknown* unknown = kind == Kind::kUnknown ? pvar->punkVal : nullptr;
    // Both pointers are saved before PropVariantInit resets the variant that holds them. At most
    // one of the two is non-null.
    void* block = OwnedBlock(kind, *pvar);
    PropVariantInit(pvar);
    CoTaskMemFree(block);
    if (unknown != nullptr) {
        unknown->Release();
    }
    return S_OK;
}

// Nothing here releases what pvarDest held before, so a caller that still owns a value there
// clears it first. Except for null arguments, pvarDest ends as a full copy or as an empty variant.
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
    if (pvarDest == nullptr || pvarSrc == nullptr) {
        return E_INVALIDARG;
    }
    size_t element_size = 0;
    const Kind kind = Classify(pvarSrc->vt, &element_size);
    if (kind == Kind::kUnsupported) {
        PropVariantInit(pvarDest);
        return STG_E_INVALIDPARAMETER;
    }
    // The duplicate is built in a local, so pvarDest does not hold a half-made copy at any point.
    PROPVARIANT copy = *pvarSrc;
    if (!DeepenCopy(kind, element_size, &copy)) {
        // The local still aliases the source's block here; clearing it would free memory the
        // source owns.
        PropVariantInit(pvarDest);
        return E_OUTOFMEMORY;
    }
    *pvarDest = copy;
    return S_OK;
}

HRESULT FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars) {
    if (rgvars == nullptr) {
        return cVariants == 0 ? S_OK : E_INVALIDARG;
    }
    HRESULT result = S_OK;
    // One refused variant does not stop the loop: with an unsupported type in the middle of three,
    // the first and third are still cleared and the call returns STG_E_INVALIDPARAMETER.
    for (ULONG i = 0; i < cVariants; ++i) {
        if (FAILED(PropVariantClear(&rgvars[i]))) {
            result = STG_E_INVALIDPARAMETER;
        }
    }
    return result;
}
