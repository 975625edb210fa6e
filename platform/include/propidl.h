// PROPVARIANT: the tagged value that attribute stores and property sets carry.
#pragma once

#include <cstring>

#include "hvx/wintypes.h"
#include "unknwn.h"
#include "wtypes.h"

// Counted vectors (VT_VECTOR | element type): cElems elements at pElems, CoTaskMem owned.
#define HVX_COUNTED_ARRAY(Name, Element) \
    typedef struct tag##Name {           \
        ULONG cElems;                    \
        Element* pElems;                 \
    } Name
HVX_COUNTED_ARRAY(CAC, CHAR);
HVX_COUNTED_ARRAY(CAUB, UCHAR);
HVX_COUNTED_ARRAY(CAI, SHORT);
HVX_COUNTED_ARRAY(CAUI, USHORT);
HVX_COUNTED_ARRAY(CAL, LONG);
HVX_COUNTED_ARRAY(CAUL, ULONG);
HVX_COUNTED_ARRAY(CAH, LARGE_INTEGER);
HVX_COUNTED_ARRAY(CAUH, ULARGE_INTEGER);
HVX_COUNTED_ARRAY(CAFLT, FLOAT);
HVX_COUNTED_ARRAY(CADBL, DOUBLE);
HVX_COUNTED_ARRAY(CABOOL, VARIANT_BOOL);
HVX_COUNTED_ARRAY(CASCODE, SCODE);
HVX_COUNTED_ARRAY(CAFILETIME, FILETIME);
HVX_COUNTED_ARRAY(CACLSID, CLSID);
#undef HVX_COUNTED_ARRAY

// The union member to read is the one that vt names: ulVal for VT_UI4, uhVal VT_UI8,
// dblVal VT_R8, pwszVal VT_LPWSTR, puuid VT_CLSID, punkVal VT_UNKNOWN, caub
// VT_VECTOR | VT_UI1, blob VT_BLOB, and so on. Pointers are owned by the variant
// (CoTaskMem memory, a counted reference for punkVal) unless VT_BYREF is set.
typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LARGE_INTEGER hVal;
        ULARGE_INTEGER uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        FILETIME filetime;
        CLSID* puuid;
        BLOB blob;
        LPSTR pszVal;
        LPWSTR pwszVal;
        IUnknown* punkVal;
        CAC cac;
        CAUB caub;
        CAI cai;
        CAUI caui;
        CAL cal;
        CAUL caul;
        CAH cah;
        CAUH cauh;
        CAFLT caflt;
        CADBL cadbl;
        CABOOL cabool;
        CASCODE cascode;
        CAFILETIME cafiletime;
        CACLSID cauuid;
        void* byref;
    };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;

// Makes pvar an empty variant (VT_EMPTY, all bits zero) without freeing anything.
inline void PropVariantInit(PROPVARIANT* pvar) {
    std::memset(pvar, 0, sizeof(*pvar));
}

extern "C" {

// Frees what the variant owns (CoTaskMemFree for strings, CLSIDs, blobs and vectors,
// Release for VT_UNKNOWN; nothing for VT_BYREF values) and leaves it VT_EMPTY.
// The supported types are VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,
// VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_FILETIME,
// VT_CLSID, VT_LPSTR, VT_LPWSTR, VT_UNKNOWN, VT_BLOB, and VT_VECTOR of every fixed-size
// element type above (VT_I1 ... VT_FILETIME, VT_CLSID). Another type gives
// STG_E_INVALIDPARAMETER and leaves the variant untouched. A null pvar is accepted (S_OK).
HVX_API HRESULT PropVariantClear(PROPVARIANT* pvar);
// Deep copy into an uninitialised pvarDest (its old content is not freed): strings,
// CLSIDs, blobs and vectors are duplicated with CoTaskMemAlloc, VT_UNKNOWN is AddRef'ed.
// E_OUTOFMEMORY or STG_E_INVALIDPARAMETER (unsupported type) leave pvarDest VT_EMPTY;
// E_INVALIDARG for a null argument.
HVX_API HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);
// PropVariantClear for each of cVariants variants; STG_E_INVALIDPARAMETER if any failed.
HVX_API HRESULT FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars);

}  // extern "C"
