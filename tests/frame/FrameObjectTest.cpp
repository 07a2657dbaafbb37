// The frame's object wrappers, class objects and object map, over a dummy class that
// keeps the contract of the module's two classes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KelAtmnObject.h"
#include "KelClassFactory.h"
#include "KelComFrame.h"
#include "KelModuleLock.h"

namespace {

// Shared by every Dummy a test makes. SetUp zeroes the counters before each test and TearDown
// compares constructed with destroyed, so an object left alive fails the test even when its own
// checks pass.
int g_constructed = 0;
int g_destroyed = 0;
int g_finalReleases = 0;
bool g_throwInConstructor = false;

// Shaped like Louth: its interfaces, KelEventSource, and the frame's contract.
class Dummy : public ILouth, public KelEventSource, public IKelAtmn
{
public:
    Dummy()
    {
        // Thrown before the count goes up: the destructor does not run for a Dummy whose
        // constructor did not finish, so counting first would leave constructed one ahead and
        // TearDown would report a leak.
        if (g_throwInConstructor)
            throw 42;
        ++g_constructed;
    }
    ~Dummy() override { ++g_destroyed; }

    // Fills in the pointer but takes no reference; that is left to the wrapper calling it. The
    // casts matter because each base sits at its own address, and IUnknown goes through ILouth
    // because a plain conversion would be ambiguous between the bases.
    HRESULT InternalQueryInterface(REFIID iid, void** ppv)
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ILouth))
            *ppv = static_cast<ILouth*>(this);
        else if (IsEqualIID(iid, IID_IKelAtmn))
            *ppv = static_cast<IKelAtmn*>(this);
        else if (IsEqualIID(iid, IID_IKelEventSource))
            *ppv = static_cast<IKelEventSource*>(this);
        else
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // Counts its calls, so the tests can tell that it does not run while references remain and
    // runs once with the last release.
    bool FinalRelease(const KelFrameDelete&) { ++g_finalReleases; return true; }

    HRESULT STDMETHODCALLTYPE Connect(BSTR) override { return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE Disconnect() override { return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE IsConnected() override { return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetSystemTime(__TR_Date*, __TR_TimeCode*) override { return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetPlaylist(IKelEnumAtmnPlaylist**) override { return KEL_E_NOTIMPL; }
};

// An outer object that counts its references and hands everything but IUnknown to
// the inner unknown it holds, as an aggregating object does.
class Outer : public IUnknown
{
public:
    // Starts at 1 for the test's own hold. Release only counts down and never deletes, so an Outer
    // can live on the stack.
    LONG refs = 1;
    IUnknown* inner = nullptr;
    // Answers IUnknown with itself, so that the aggregate has one identity; forwarding that
    // request would hand out the inner unknown instead. Until inner is set, any other interface is
    // refused.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (IsEqualIID(iid, IID_IUnknown))
        {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        if (!inner)
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return inner->QueryInterface(iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--refs; }
};

// Reads the count through the value Release returns: with one reference it goes 1, 2, 1 and gives
// 1. The caller must hold a reference already, or the Release here would be the last one and
// destroy the object.
ULONG RefOf(IUnknown* p)
{
    p->AddRef();
    return p->Release();
}

class FrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_constructed = g_destroyed = g_finalReleases = 0;
        g_throwInConstructor = false;
        // Taken as a baseline instead of assuming zero, so Locks() shows just what the running
        // test has added.
        m_baseLocks = KelModuleLockCount();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT has left the test body early, before its
        // releases. Leaks reported then may only follow from that first failure.
        EXPECT_EQ(g_constructed, g_destroyed) << "an object leaked";
        EXPECT_EQ(m_baseLocks, KelModuleLockCount()) << "a module lock leaked";
    }
    LONG Locks() const { return KelModuleLockCount() - m_baseLocks; }
    LONG m_baseLocks = 0;
};

// Must stay in step with the branches of Dummy::InternalQueryInterface: an interface added there
// belongs in this list and must not be in kRefused.
const IID* const kAnswered[] = { &IID_IUnknown, &IID_ILouth, &IID_IKelAtmn, &IID_IKelEventSource };
const IID* const kRefused[] = { &IID_IDispatch, &IID_ITarvo, &IID_IClassFactory, &IID_KelAtmnObject,
                                &IID_IKelAtmnPlaylist };

} // namespace

TEST_F(FrameTest, StandaloneObjectAnswersItsTableWithOneIdentityAndOneCount)
{
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK, KelComObject<Dummy>::Create(IID_IUnknown, (void**)&unk));
    EXPECT_EQ(1u, RefOf(unk));
    // Compared with zero and not with an exact number, so the test does not fix how many locks one
    // object takes.
    EXPECT_GT(Locks(), 0);
    for (const IID* iid : kAnswered)
    {
        IUnknown* p = nullptr;
        ASSERT_EQ(S_OK, unk->QueryInterface(*iid, (void**)&p));
        // The reference taken through p shows up on unk: 1 from creation plus 1 from the query.
        // Separate counts per interface would still give 1 here.
        EXPECT_EQ(2u, RefOf(unk));
        IUnknown* identity = nullptr;
        ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, (void**)&identity));
        // COM identity: asking any interface of an object for IUnknown must give the same pointer
        // value.
        EXPECT_EQ(unk, identity);
        identity->Release();
        p->Release();
    }
    for (const IID* iid : kRefused)
    {
        // Starts as a non-null dummy value, so the null check below proves that the refused call
        // wrote to it. The other tests use the same trick.
        void* p = (void*)1;
        EXPECT_EQ(E_NOINTERFACE, unk->QueryInterface(*iid, &p));
        EXPECT_EQ(nullptr, p);
    }
    EXPECT_EQ(E_POINTER, unk->QueryInterface(IID_IUnknown, nullptr));
    // Back to 1 after the loops, so neither the answered nor the refused queries left a reference
    // behind.
    EXPECT_EQ(1u, RefOf(unk));
    EXPECT_EQ(0, g_finalReleases);
    // The last release destroys the object, so unk must not be used after this line.
    EXPECT_EQ(0u, unk->Release());
    EXPECT_EQ(1, g_finalReleases);
    EXPECT_EQ(0, Locks());
}

TEST_F(FrameTest, AggregatedObjectHasATrueInnerUnknown)
{
    Outer outer;
    IUnknown* inner = nullptr;
    // The result goes straight into outer.inner, since Outer can forward queries only once that is
    // set. This pointer is counted on the inner unknown and not on the outer object.
    ASSERT_EQ(S_OK, KelComAggObject<Dummy>::Create(&outer, IID_IUnknown, (void**)&outer.inner));
    inner = outer.inner;
    EXPECT_EQ(1, outer.refs) << "creation touched the outer count";
    EXPECT_NE(static_cast<IUnknown*>(&outer), inner);
    EXPECT_EQ(1u, RefOf(inner));
    EXPECT_GT(Locks(), 0);

    // Through the inner unknown: interfaces counted on the outer object.
    IKelAtmn* atmn = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IKelAtmn, (void**)&atmn));
    // The reference for atmn lands on the outer object, 1 to 2, while the inner unknown keeps its
    // own count of 1.
    EXPECT_EQ(2, outer.refs);
    EXPECT_EQ(1u, RefOf(inner));
    IUnknown* viaInner = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, (void**)&viaInner));
    EXPECT_EQ(inner, viaInner);
    viaInner->Release();

    // Through any other interface: IUnknown is the outer object, and so is every count.
    IUnknown* identity = nullptr;
    ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IUnknown, (void**)&identity));
    EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
    identity->Release();
    IKelEventSource* source = nullptr;
    ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelEventSource, (void**)&source));
    // The query travels from atmn to Outer and on to the inner unknown, and the new reference
    // comes back to the outer count: the initial 1, atmn and source make 3.
    EXPECT_EQ(3, outer.refs);
    source->Release();
    void* p = (void*)1;
    EXPECT_EQ(E_NOINTERFACE, atmn->QueryInterface(IID_IDispatch, &p));
    EXPECT_EQ(nullptr, p);
    // Has to come before inner->Release(), which destroys the object atmn points into.
    atmn->Release();
    EXPECT_EQ(1, outer.refs);

    EXPECT_EQ(0u, inner->Release());
    EXPECT_EQ(1, g_finalReleases);
    EXPECT_EQ(0, Locks());
}

TEST_F(FrameTest, AggregatedCreationRefusesAnythingButIUnknown)
{
    Outer outer;
    void* p = (void*)1;
    // An outer object needs the inner unknown to control the lifetime, so asking for another
    // interface is refused before any Dummy is constructed.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, KelComAggObject<Dummy>::Create(&outer, IID_IKelAtmn, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, g_constructed);
    EXPECT_EQ(1, outer.refs);
}

TEST_F(FrameTest, ClassObjectCreateInstance)
{
    KelClassFactory* factory = new KelClassFactory(&KelCreateInstance<Dummy>);
    factory->AddRef();   // the module's own reference
    // The module's own reference takes no lock; if it did, the module would keep itself loaded.
    EXPECT_EQ(0, Locks());
    Outer outer;
    void* p = (void*)1;

    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(&outer, IID_ILouth, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, g_constructed);

    // A refused interface: the new instance is destroyed and the query's result returned.
    p = (void*)1;
    // The instance is made before it is queried, so a refusal shows up as one construction matched
    // by one destruction.
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IDispatch, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, g_constructed);
    EXPECT_EQ(1, g_destroyed);

    // A constructor that throws: a result, nothing made, nothing escapes.
    g_throwInConstructor = true;
    // Dummy throws an int, which a handler for std::exception would miss. Both the standalone and
    // the aggregated path must turn it into a result.
    EXPECT_EQ(E_FAIL, factory->CreateInstance(nullptr, IID_IUnknown, &p));
    EXPECT_EQ(E_FAIL, factory->CreateInstance(&outer, IID_IUnknown, &p));
    g_throwInConstructor = false;

    IKelAtmn* atmn = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IKelAtmn, (void**)&atmn));
    EXPECT_EQ(1u, RefOf(atmn));
    atmn->Release();

    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, (void**)&inner));
    EXPECT_EQ(1, outer.refs);
    inner->Release();

    EXPECT_EQ(0, Locks());
    factory->Release();
}

TEST_F(FrameTest, ClassObjectLocksTheModuleWhileHeldBeyondTheModuleAndByLockServer)
{
    KelClassFactory* factory = new KelClassFactory(&KelCreateInstance<Dummy>);
    factory->AddRef();
    IClassFactory* held = nullptr;
    ASSERT_EQ(S_OK, factory->QueryInterface(IID_IClassFactory, (void**)&held));
    EXPECT_EQ(1, Locks());
    IUnknown* again = nullptr;
    ASSERT_EQ(S_OK, held->QueryInterface(IID_IUnknown, (void**)&again));
    // A lock marks that the class object is held beyond the module, not how often: the first
    // outside reference takes it, the second adds none.
    EXPECT_EQ(1, Locks());
    again->Release();
    void* p = (void*)1;
    EXPECT_EQ(E_NOINTERFACE, held->QueryInterface(IID_IKelAtmn, &p));
    EXPECT_EQ(nullptr, p);
    held->Release();
    EXPECT_EQ(0, Locks());

    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    // LockServer calls nest, each TRUE adding one lock that its own FALSE takes back.
    EXPECT_EQ(2, Locks());
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(0, Locks());

    // An unmatched unlock cannot take the count below what live objects hold.
    IUnknown* obj = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, (void**)&obj));
    LONG withObject = Locks();
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    // The extra unlock still returns S_OK but leaves the count alone. Otherwise it would cancel
    // the lock of obj, and the module could be unloaded under a live object.
    EXPECT_EQ(withObject, Locks());
    obj->Release();
    factory->Release();
}

namespace {
// The two ids differ in their last byte alone, 8 against 9, so a lookup that compared less than
// the whole id would mix up the rows.
const CLSID kClsidA = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
const CLSID kClsidB = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 9 } };
}

TEST_F(FrameTest, ObjectMapCachesOneClassObjectPerRow)
{
    // The last field is the row's cached class object, null until one has been made.
    KelObjectMapEntry map[] = {
        { &kClsidA, 101, &KelCreateInstance<Dummy>, nullptr },
        { &kClsidB, 102, &KelCreateInstance<Dummy>, nullptr },
    };
    void* p = (void*)1;
    EXPECT_EQ(E_POINTER, KelMapGetClassObject(map, 2, kClsidA, IID_IClassFactory, nullptr));
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, KelMapGetClassObject(map, 2, CLSID_Louth, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    p = (void*)1;
    // A class that is in the map but asked for an interface its class object lacks; the result
    // differs from that for an unknown class above.
    EXPECT_EQ(E_NOINTERFACE, KelMapGetClassObject(map, 2, kClsidA, IID_IKelAtmn, &p));
    EXPECT_EQ(nullptr, p);

    IClassFactory* a1 = nullptr;
    IClassFactory* a2 = nullptr;
    IClassFactory* b = nullptr;
    ASSERT_EQ(S_OK, KelMapGetClassObject(map, 2, kClsidA, IID_IClassFactory, (void**)&a1));
    ASSERT_EQ(S_OK, KelMapGetClassObject(map, 2, kClsidA, IID_IUnknown, (void**)&a2));
    ASSERT_EQ(S_OK, KelMapGetClassObject(map, 2, kClsidB, IID_IClassFactory, (void**)&b));
    EXPECT_EQ(static_cast<IUnknown*>(a1), static_cast<IUnknown*>(a2));
    EXPECT_NE(a1, b);
    EXPECT_EQ(3u, RefOf(a1));   // the module's and ours
    // Three pointers are held but only two locks: a1 and a2 share one class object, b has the
    // other.
    EXPECT_EQ(2, Locks());      // one per class object held beyond the module
    a1->Release();
    a2->Release();
    b->Release();
    EXPECT_EQ(0, Locks());
    // Comes after the test's own releases, so that the map gives up the last references.
    KelMapReleaseClassObjects(map, 2);
    EXPECT_EQ(nullptr, map[0].classObject);
}

TEST_F(FrameTest, ObjectMapMakesOneClassObjectForConcurrentRequests)
{
    KelObjectMapEntry map[] = { { &kClsidA, 101, &KelCreateInstance<Dummy>, nullptr } };
    std::vector<IClassFactory*> got(8, nullptr);
    std::vector<std::thread> threads;
    // Holds the threads back until all eight exist, so that their first requests for the empty row
    // overlap as far as possible.
    std::atomic<bool> go(false);
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            // Each thread writes its own element of a vector that is not resized meanwhile, so the
            // results need no lock. They are read only after the joins.
            KelMapGetClassObject(map, 1, kClsidA, IID_IClassFactory, (void**)&got[i]);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    for (IClassFactory* f : got)
    {
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(got[0], f);
    }
    for (IClassFactory* f : got)
        f->Release();
    EXPECT_EQ(0, Locks());
    KelMapReleaseClassObjects(map, 1);
}
