// ComPtr: every operation's effect on the reference count, checked with a counting fake.
#include <gtest/gtest.h>

#include <utility>

#include "objbase.h"
#include "wrl/client.h"

using Microsoft::WRL::ComPtr;

namespace {

DEFINE_GUID_VALUE(IID_IFakeBase, "{9D2C0B31-7F4E-4A85-B1C6-0E5A2F7D3C81}");
DEFINE_GUID_VALUE(IID_IFakeDerived, "{9D2C0B31-7F4E-4A85-B1C6-0E5A2F7D3C82}");
DEFINE_GUID_VALUE(IID_IFakeOther, "{9D2C0B31-7F4E-4A85-B1C6-0E5A2F7D3C83}");
// An id that Fake does not answer, for the failing queries.
DEFINE_GUID_VALUE(IID_IFakeMissing, "{9D2C0B31-7F4E-4A85-B1C6-0E5A2F7D3C84}");

struct IFakeBase : public IUnknown {
    virtual int STDMETHODCALLTYPE Id() = 0;
};
// Adds no methods; it exists so that conversions from derived to base pointer can be tested.
struct IFakeDerived : public IFakeBase {};
// Derives from IUnknown separately, so Fake contains two IUnknown subobjects and a cast to
// IUnknown has to name the path it takes.
struct IFakeOther : public IUnknown {};
struct IFakeMissing : public IUnknown {};

}  // namespace

// Ties each id to its type, which lets IID_PPV_ARGS and As find the id from the pointer type
// alone.
HVX_INTERFACE_ID(IFakeBase, IID_IFakeBase);
HVX_INTERFACE_ID(IFakeDerived, IID_IFakeDerived);
HVX_INTERFACE_ID(IFakeOther, IID_IFakeOther);
HVX_INTERFACE_ID(IFakeMissing, IID_IFakeMissing);

namespace {

// Counts references; never deletes itself, so the test can read the count at zero.
class Fake final : public IFakeDerived, public IFakeOther {
  public:
    explicit Fake(int id = 0) : id_(id) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        // IUnknown is answered through the IFakeDerived side every time, since COM identifies an
        // object by a single IUnknown pointer.
        if (riid == IID_IUnknown || riid == IID_IFakeBase || riid == IID_IFakeDerived) {
            *ppv = static_cast<IFakeDerived*>(this);
        } else if (riid == IID_IFakeOther) {
            *ppv = static_cast<IFakeOther*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Reached only on success; a refused query must leave the count unchanged.
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // The count is unsigned, so one release too many wraps to a huge value and the next comparison
    // fails.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    int STDMETHODCALLTYPE Id() override { return id_; }

    // Starts at 0, not 1, because the fakes live on the stack without an owner; the count then
    // equals the number of references the test has handed out.
    ULONG refs = 0;
    int queries = 0;

  private:
    int id_;
};

// Fills an out pointer with a new reference, as a creation function does.
HRESULT Create(Fake* fake, IFakeDerived** out) {
    // The old value of the out pointer is neither read nor released here, so whoever passes the
    // address must have let go of it first.
    fake->AddRef();
    *out = fake;
    return S_OK;
}

HRESULT CreateAny(Fake* fake, REFIID riid, void** out) {
    return fake->QueryInterface(riid, out);
}

TEST(ComPtrTest, ConstructionCopyMoveAndDestruction) {
    Fake fake;
    {
        ComPtr<IFakeDerived> a(&fake);
        EXPECT_EQ(fake.refs, 1u);
        ComPtr<IFakeDerived> b(a);
        EXPECT_EQ(fake.refs, 2u);
        ComPtr<IFakeBase> c(b);  // converting copy
        EXPECT_EQ(fake.refs, 3u);
        // A move hands over the reference, so the count stays at 3 and the source becomes empty.
        ComPtr<IFakeDerived> d(std::move(b));
        EXPECT_EQ(fake.refs, 3u);
        EXPECT_FALSE(b);
        ComPtr<IUnknown> e(std::move(d));  // converting move
        EXPECT_EQ(fake.refs, 3u);
        // The converting move is a plain upcast without a query, so the pointer is the IUnknown on
        // the IFakeDerived side.
        EXPECT_EQ(e.Get(), static_cast<IUnknown*>(static_cast<IFakeDerived*>(&fake)));
        ComPtr<IFakeDerived> none(nullptr);
        EXPECT_FALSE(none);
    }
    // Three references were left at the end of the scope, in a, c and e; b and d had been moved
    // from and released nothing.
    EXPECT_EQ(fake.refs, 0u);
}

TEST(ComPtrTest, Assignment) {
    Fake first(1);
    Fake second(2);
    ComPtr<IFakeDerived> a(&first);
    ComPtr<IFakeDerived> b(&second);
    // The first object loses its only reference, while the second is now held by both a and b.
    a = b;
    EXPECT_EQ(first.refs, 0u);
    EXPECT_EQ(second.refs, 2u);
    ComPtr<IFakeDerived>& alias = a;
    a = alias;  // self-assignment keeps the count
    EXPECT_EQ(second.refs, 2u);
    a = static_cast<IFakeDerived*>(&first);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);
    a = static_cast<IFakeDerived*>(&first);  // same raw pointer: nothing changes
    EXPECT_EQ(first.refs, 1u);
    // The reference moves from b to a, so the second object stays at 1 while the first, replaced
    // in a, drops to 0.
    a = std::move(b);
    EXPECT_EQ(first.refs, 0u);
    EXPECT_EQ(second.refs, 1u);
    EXPECT_FALSE(b);
    ComPtr<IFakeBase> base;
    base = a;  // converting copy assignment
    EXPECT_EQ(second.refs, 2u);
    // Both a and base held the second object; base drops its own reference and takes over the one
    // in a, so 2 becomes 1.
    base = std::move(a);  // converting move assignment releases the old reference
    EXPECT_EQ(second.refs, 1u);
    base = nullptr;
    EXPECT_EQ(second.refs, 0u);
}

TEST(ComPtrTest, AddressOfReleasesFirstButGetAddressOfDoesNot) {
    Fake first(1);
    Fake second(2);
    ComPtr<IFakeDerived> p(&first);
    EXPECT_EQ(Create(&second, &p), S_OK);
    EXPECT_EQ(first.refs, 0u) << "operator& must release what was held";
    EXPECT_EQ(second.refs, 1u);
    EXPECT_EQ(p->Id(), 2);

    // The same release must happen when the address is passed as void**, the form used by calls
    // that take an interface id.
    EXPECT_EQ(CreateAny(&first, IID_IFakeDerived, &p), S_OK);
    EXPECT_EQ(second.refs, 0u);
    EXPECT_EQ(first.refs, 1u);

    // Only looks at the slot: the held reference stays, and the const pointer type rules out
    // filling it.
    IFakeDerived* const* slot = p.GetAddressOf();
    EXPECT_EQ(*slot, static_cast<IFakeDerived*>(&first));
    EXPECT_EQ(first.refs, 1u);
    *p.ReleaseAndGetAddressOf() = nullptr;
    EXPECT_EQ(first.refs, 0u);
}

TEST(ComPtrTest, IidPpvArgsWithRawAndSmartPointers) {
    Fake fake;
    IFakeOther* raw = nullptr;
    EXPECT_EQ(CreateAny(&fake, IID_PPV_ARGS(&raw)), S_OK);
    EXPECT_EQ(raw, static_cast<IFakeOther*>(&fake));
    // Returns the count to 0, so the checks below see only the smart pointer's references.
    raw->Release();

    ComPtr<IFakeBase> smart;
    EXPECT_EQ(CreateAny(&fake, IID_PPV_ARGS(&smart)), S_OK);
    EXPECT_EQ(fake.refs, 1u);
    EXPECT_EQ(CreateAny(&fake, IID_PPV_ARGS(&smart)), S_OK);
    EXPECT_EQ(fake.refs, 1u) << "the second fill released the first reference";
    smart.Reset();
    EXPECT_EQ(fake.refs, 0u);
}

TEST(ComPtrTest, AsQueriesIntoAnotherComPtr) {
    Fake fake;
    ComPtr<IFakeDerived> p(&fake);
    ComPtr<IFakeOther> other;
    EXPECT_EQ(p.As(&other), S_OK);
    EXPECT_EQ(fake.refs, 2u);
    EXPECT_EQ(other.Get(), static_cast<IFakeOther*>(&fake));

    ComPtr<IFakeMissing> missing;
    EXPECT_EQ(p.As(&missing), E_NOINTERFACE);
    EXPECT_FALSE(missing);
    EXPECT_EQ(fake.refs, 2u);

    ComPtr<IUnknown> unknown;
    // The target is typed as IUnknown but receives the interface named by the id, adding a third
    // reference beside p and other.
    EXPECT_EQ(p.AsIID(IID_IFakeOther, &unknown), S_OK);
    EXPECT_EQ(fake.refs, 3u);
    EXPECT_EQ(p.AsIID(IID_IFakeMissing, &unknown), E_NOINTERFACE);
    EXPECT_FALSE(unknown) << "a failed As empties the target";
    EXPECT_EQ(fake.refs, 2u);

    // Source and target are the same here, so the new reference has to be taken before the old one
    // is dropped; the count ends where it began.
    EXPECT_EQ(p.As(&p), S_OK) << "into itself";
    EXPECT_EQ(fake.refs, 2u);

    ComPtr<IFakeDerived> empty;
    // There is no object to query, and the target is emptied anyway, which takes the count from 2
    // to 1.
    EXPECT_EQ(empty.As(&other), E_POINTER);
    EXPECT_FALSE(other);
    EXPECT_EQ(fake.refs, 1u);
}

TEST(ComPtrTest, CopyToAttachDetachResetSwap) {
    Fake first(1);
    Fake second(2);
    ComPtr<IFakeDerived> p(&first);

    IFakeDerived* copy = nullptr;
    EXPECT_EQ(p.CopyTo(&copy), S_OK);
    EXPECT_EQ(first.refs, 2u);
    copy->Release();
    void* by_iid = nullptr;
    EXPECT_EQ(p.CopyTo(IID_IFakeOther, &by_iid), S_OK);
    // Compared as void pointers, with no adjustment between bases, so the address must be exactly
    // that of the IFakeOther subobject.
    EXPECT_EQ(by_iid, static_cast<void*>(static_cast<IFakeOther*>(&first)));
    EXPECT_EQ(first.refs, 2u);
    static_cast<IFakeOther*>(by_iid)->Release();
    IFakeOther* typed = nullptr;
    EXPECT_EQ(p.CopyTo(&typed), S_OK);
    typed->Release();
    EXPECT_EQ(p.CopyTo(IID_IFakeMissing, &by_iid), E_NOINTERFACE);
    EXPECT_EQ(first.refs, 1u);

    // Detach gives up the pointer without releasing it, and Attach takes it back without adding a
    // reference, so the count is 1 throughout.
    IFakeDerived* detached = p.Detach();
    EXPECT_FALSE(p);
    EXPECT_EQ(first.refs, 1u);
    p.Attach(detached);
    EXPECT_EQ(first.refs, 1u);

    ComPtr<IFakeDerived> q(&second);
    // Swapping exchanges the pointers only; neither count changes.
    p.Swap(q);
    EXPECT_EQ(p->Id(), 2);
    EXPECT_EQ(q->Id(), 1);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);

    second.AddRef();  // a reference the caller owns, handed to Attach
    // The count is 2 before the call, one held by p and one by the caller. Attach releases the
    // held one and keeps the caller's, which leaves 1.
    p.Attach(static_cast<IFakeDerived*>(&second));
    EXPECT_EQ(second.refs, 1u) << "attaching the same object coalesces the references";

    // Reset returns the count left after the release. After the swap q holds the first object,
    // whose last reference goes here; an empty pointer also returns 0.
    EXPECT_EQ(q.Reset(), 0u);
    EXPECT_EQ(first.refs, 0u);
    EXPECT_EQ(q.Reset(), 0u);
    ComPtr<IFakeDerived> empty;
    // Starts non-null to show that copying from an empty pointer succeeds and still writes null.
    IFakeDerived* out = static_cast<IFakeDerived*>(&first);
    EXPECT_EQ(empty.CopyTo(&out), S_OK);
    EXPECT_EQ(out, nullptr);
}

TEST(ComPtrTest, Comparisons) {
    Fake first(1);
    Fake second(2);
    ComPtr<IFakeDerived> a(&first);
    ComPtr<IFakeDerived> b(&first);
    ComPtr<IFakeBase> base(&first);
    ComPtr<IFakeDerived> c(&second);
    ComPtr<IFakeDerived> empty;
    EXPECT_TRUE(a == b);
    // Pointers of different interface types compare equal when they refer to the same object,
    // whichever side each is on.
    EXPECT_TRUE(a == base);
    EXPECT_TRUE(base == a);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_TRUE(nullptr == empty);
    EXPECT_TRUE(a != nullptr);
    // Exactly one of the two orders must hold; which one depends on the stack addresses and is
    // left open.
    EXPECT_TRUE((a < c) != (c < a));
    EXPECT_FALSE(empty);
    EXPECT_TRUE(a);
}

}  // namespace
