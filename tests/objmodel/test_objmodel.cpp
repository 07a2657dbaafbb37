// The reference-counted bases, the event source, the playlist and entry bases and
// the playlist enumerator, through fakes that count.
#include <gtest/gtest.h>

#include "KelAtmnObject.h"
#include "KelAtmnPlaylist.h"
#include "KelAtmnEntry.h"
#include "KelEnumAtmnPlaylist.h"
#include "KelModuleLock.h"
#include "KelComPtr.h"

namespace {

// A playlist of the base class with the fields a derived class would set, and a
// flag that shows its destruction.
class TestPlaylist : public KelAtmnPlaylist
{
public:
    // Sets the inherited m_id and m_name directly. The flag behind destroyed is borrowed and must
    // outlive the object; null means nobody is told.
    TestPlaylist(LONG id, const char* name, bool* destroyed = nullptr) : m_destroyed(destroyed)
    {
        m_id = id;
        m_name = name;
    }
    // Runs from inside the last Release, so the flag has already changed when that call returns.
    ~TestPlaylist() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }

private:
    bool* m_destroyed;
};

// Fills only the two texts; what a getter answers beyond them is the behaviour of KelAtmnEntry
// itself.
class TestEntry : public KelAtmnEntry
{
public:
    explicit TestEntry(const char* id = "", const char* title = "")
    {
        m_idText = id;
        m_title = title;
    }
};

// An IKelEventSink that counts its references.
class CountingSink : public IKelEventSink
{
public:
    // Starts at 1 for the test's own hold on the variable, so a balanced sequence ends at 1, not
    // 0.
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKelEventSink))
        {
            *ppv = this;
            // The reference is taken before the pointer is handed out, because a successful
            // QueryInterface leaves the caller owing one Release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++refs; }
    // Only counts down and never deletes: the sinks are local variables, which a delete would
    // corrupt.
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--refs; }
    HRESULT STDMETHODCALLTYPE Fire_Connect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Disconnect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Error(LONG) override { return S_OK; }
};

// Takes ownership of the string and frees it, so the caller must not use b afterwards. Null and an
// empty string both come back as L"", so a test that has to tell them apart must check the pointer
// first.
std::wstring Text(BSTR b)
{
    std::wstring s = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
    SysFreeString(b);
    return s;
}

} // namespace

TEST(KelAtmnObject, CountsAndDestroysOnLastRelease)
{
    bool destroyed = false;
    // A new object already carries one reference, hence 2 after AddRef, then 1, then 0. After that
    // p dangles and only the flag may be read.
    TestPlaylist* p = new TestPlaylist(1, "a", &destroyed);
    EXPECT_EQ(2u, p->AddRef());
    EXPECT_EQ(1u, p->Release());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(0u, p->Release());
    EXPECT_TRUE(destroyed);
}

TEST(KelAtmnObject, QueryInterfaceAnswersItsOwnIdentifierOnly)
{
    TestPlaylist* p = new TestPlaylist(1, "a");
    // Seeded with a non-null value that is never dereferenced, so a null found later was written
    // by the call.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(KEL_S_OK, p->QueryInterface(IID_KelAtmnObject, &out));
    // The cast matters because out is a void*: a base subobject may lie at another address than p,
    // and the comparison must use the address of the type asked for.
    EXPECT_EQ(static_cast<KelAtmnObject*>(p), out);
    EXPECT_EQ(1, p->RefCount());   // no reference added

    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(KEL_E_NOTIMPL, p->QueryInterface(IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(KEL_E_NOTIMPL, p->QueryInterface(IID_IKelAtmnEntry, &out));
    EXPECT_EQ(nullptr, out);

    EXPECT_EQ(KEL_S_OK, p->QueryInterface(IID_IKelAtmnPlaylist, &out));
    EXPECT_EQ(static_cast<IKelAtmnPlaylist*>(p), out);
    EXPECT_EQ(2, p->RefCount());
    // Unlike the object's own identifier, this one added a reference. Releasing through the
    // interface lowers the same count that p sees, 2 to 1, and p then drops the last.
    EXPECT_EQ(1u, static_cast<IKelAtmnPlaylist*>(out)->Release());
    EXPECT_EQ(0u, p->Release());
}

TEST(KelAtmnObject, LiveObjectsHoldTheModule)
{
    // The count belongs to the whole module, so the test compares with the value found here
    // instead of assuming zero.
    LONG before = KelModuleLockCount();
    TestEntry* e = new TestEntry();
    KelEnumAtmnPlaylist* en = new KelEnumAtmnPlaylist();
    EXPECT_EQ(before + 2, KelModuleLockCount());
    e->Release();
    en->Release();
    EXPECT_EQ(before, KelModuleLockCount());
}

TEST(KelEventSource, AdviseAndUnadviseBalanceTheSinkReferences)
{
    CountingSink sink;
    KelEventSource* src = new KelEventSource();
    EXPECT_EQ(KEL_S_OK, src->Unadvise(nullptr));   // nothing stored: nothing happens
    EXPECT_EQ(1, sink.refs);

    EXPECT_EQ(KEL_S_OK, src->AdviseSink(&sink));
    EXPECT_EQ(2, sink.refs);
    CountingSink second;
    EXPECT_EQ(KEL_S_OK, src->AdviseSink(&second));  // the first is given back
    EXPECT_EQ(1, sink.refs);
    EXPECT_EQ(2, second.refs);

    // The stored sink is second, so that is the one released, 2 to 1, although sink is passed. The
    // next Unadvise finds nothing stored and leaves the count at 1.
    EXPECT_EQ(KEL_S_OK, src->Unadvise(&sink));      // the argument is not looked at
    EXPECT_EQ(1, second.refs);
    EXPECT_EQ(KEL_S_OK, src->Unadvise(&second));
    EXPECT_EQ(1, second.refs);

    src->AdviseSink(&sink);
    src->Release();                                 // destruction releases a stored sink
    EXPECT_EQ(1, sink.refs);
}

TEST(KelEventSource, AnswersIKelEventSource)
{
    KelEventSource* src = new KelEventSource();
    void* out = nullptr;
    EXPECT_EQ(KEL_S_OK, src->QueryInterface(IID_IKelEventSource, &out));
    EXPECT_EQ(static_cast<IKelEventSource*>(src), out);
    EXPECT_EQ(2, src->RefCount());
    static_cast<IKelEventSource*>(out)->Release();
    src->Release();
}

TEST(KelAtmnPlaylist, Getters)
{
    TestPlaylist* p = new TestPlaylist(3, "Play List3");
    // Interface() lends the pointer without adding a reference, so the single p->Release() below
    // is enough.
    IKelAtmnPlaylist* ip = p->Interface();
    EXPECT_EQ(3, ip->GetId());

    BSTR b = nullptr;
    EXPECT_EQ(KEL_S_OK, ip->GetName(&b));
    EXPECT_EQ(L"Play List3", Text(b));
    b = nullptr;
    EXPECT_EQ(KEL_S_OK, ip->GetAlias(&b));
    // Needed because Text would turn a null into the same empty string that the next line expects.
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(L"", Text(b));

    // A refused GetEntries still clears the caller's pointer, and the non-null seed makes that
    // visible.
    IKelEnumAtmnEntry* en = reinterpret_cast<IKelEnumAtmnEntry*>(1);
    EXPECT_EQ(KEL_E_NOTIMPL, ip->GetEntries(&en));
    EXPECT_EQ(nullptr, en);
    p->Release();
}

TEST(KelAtmnPlaylist, NameInTheAnsiCodePage)
{
    TestPlaylist* p = new TestPlaylist(1, "Caf\xE9");   // 1252: e acute
    BSTR b = nullptr;
    p->GetName(&b);
    EXPECT_EQ(std::wstring(L"Caf\u00E9"), Text(b));
    p->Release();
}

TEST(KelAtmnEntry, BaseAnswersTextsAndRefusesTheRest)
{
    TestEntry* e = new TestEntry("", "NEWS");
    IKelAtmnEntry* ie = e->Interface();
    BSTR b = nullptr;
    EXPECT_EQ(KEL_S_OK, ie->GetId(&b));
    EXPECT_EQ(L"", Text(b));
    EXPECT_EQ(KEL_S_OK, ie->GetTitle(&b));
    EXPECT_EQ(L"NEWS", Text(b));

    // The seeds here and below show that a refused getter leaves the caller's variable as it was,
    // in contrast to QueryInterface, which nulls its output.
    __TR_Status status = Standby;
    EXPECT_EQ(KEL_E_NOTIMPL, ie->GetStatus(&status));
    EXPECT_EQ(Standby, status);
    LONG seg = 42;
    EXPECT_EQ(KEL_E_NOTIMPL, ie->GetSegmentNumber(&seg));
    EXPECT_EQ(42, seg);
    __TR_EventType type = SecondaryEvent;
    EXPECT_EQ(KEL_E_NOTIMPL, ie->GetType(&type));
    __TR_TimeCode tc = {1, 2, 3, 4};
    EXPECT_EQ(KEL_E_NOTIMPL, ie->GetOnAirTimeCode(&tc));
    EXPECT_EQ(KEL_E_NOTIMPL, ie->GetOnAirDuration(&tc));
    // One check after both calls, since the two getters were given the same structure.
    EXPECT_EQ(1, tc.m_lHour);
    __TR_Date d = {2000, 1, 2};
    EXPECT_EQ(KEL_E_NOTIMPL, ie->GetDateToAir(&d));
    EXPECT_EQ(2000, d.m_nYear);

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(KEL_E_NOTIMPL, e->QueryInterface(IID_IKelAtmnPlaylist, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, e->Release());
}

// Each playlist starts with two references, one owned by lists and one by the enumerator. A test
// that releases the enumerator itself must set en to null.
class EnumFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i)
            lists[i] = new TestPlaylist(i + 1, "x");
        en = new KelEnumAtmnPlaylist();
        for (auto* p : lists)
            en->AddPlaylist(p->Interface());
    }
    void TearDown() override
    {
        // The enumerator goes first: while it lives it holds a reference to each playlist, and the
        // releases below would return 1 instead of 0.
        if (en)
        {
            EXPECT_EQ(0u, en->Release());
        }
        for (auto* p : lists)
            EXPECT_EQ(0u, p->Release());
    }
    // Advances the walk by one and returns that playlist's id, or -1 at the end, which cannot be
    // mistaken for an id because they run from 1 to 3. The reference from Next is given back here,
    // so counts are unchanged afterwards.
    LONG NextId()
    {
        IKelAtmnPlaylist* p = nullptr;
        ULONG fetched = 99;
        HRESULT hr = en->Next(1, &p, &fetched);
        if (hr < 0)
        {
            EXPECT_EQ(0u, fetched);
            EXPECT_EQ(nullptr, p);
            return -1;
        }
        EXPECT_EQ(1u, fetched);
        LONG id = p->GetId();
        p->Release();
        return id;
    }
    TestPlaylist* lists[3];
    KelEnumAtmnPlaylist* en = nullptr;
};

TEST_F(EnumFixture, WalksInOrderAndResets)
{
    EXPECT_EQ(1, NextId());
    EXPECT_EQ(2, NextId());
    EXPECT_EQ(3, NextId());
    EXPECT_EQ(-1, NextId());
    // Asking again past the end does not wrap round; only Reset starts the walk over.
    EXPECT_EQ(-1, NextId());
    EXPECT_EQ(KEL_S_OK, en->Reset());
    EXPECT_EQ(1, NextId());
}

TEST_F(EnumFixture, HoldsOneReferencePerPlaylistAndGivesOneToTheCaller)
{
    for (auto* p : lists)
        EXPECT_EQ(2, p->RefCount());
    IKelAtmnPlaylist* got = nullptr;
    ULONG fetched = 0;
    // got has room for one pointer, so a call that honoured the 5 would write past it.
    EXPECT_EQ(KEL_S_OK, en->Next(5, &got, &fetched));   // one per call whatever is asked
    EXPECT_EQ(1u, fetched);
    // Three holders now: lists, the enumerator and got.
    EXPECT_EQ(3, lists[0]->RefCount());
    got->Release();
    EXPECT_EQ(2, lists[0]->RefCount());

    EXPECT_EQ(0u, en->Release());
    // Keeps TearDown from releasing the enumerator a second time.
    en = nullptr;
    for (auto* p : lists)
        EXPECT_EQ(1, p->RefCount());
}

TEST_F(EnumFixture, CloneAndSkipAreNotProvided)
{
    IKelAtmnPlaylist* untouched = reinterpret_cast<IKelAtmnPlaylist*>(1);
    EXPECT_EQ(KEL_E_NOTIMPL, en->Clone(&untouched));
    // Clone does not touch its output, whereas Next at the end sets it to null.
    EXPECT_EQ(reinterpret_cast<IKelAtmnPlaylist*>(1), untouched);
    EXPECT_EQ(KEL_E_NOTIMPL, en->Skip(1));
    EXPECT_EQ(1, NextId());   // the walk did not move
}

TEST_F(EnumFixture, ASignTestingLoopEnds)
{
    IKelAtmnPlaylist* p = nullptr;
    ULONG fetched = 0;
    int seen = 0;
    // The loop ends only on a negative result. S_FALSE is positive and would count as another
    // item, so the end must be reported as a failure code; the limit of 10 keeps an endless walk
    // from hanging the run.
    while (en->Next(1, &p, &fetched) >= 0 && seen < 10)
    {
        ++seen;
        p->Release();
    }
    EXPECT_EQ(3, seen);
}

TEST(KelEnumAtmnPlaylist, EmptyEnumerator)
{
    KelEnumAtmnPlaylist* en = new KelEnumAtmnPlaylist();
    IKelAtmnPlaylist* p = reinterpret_cast<IKelAtmnPlaylist*>(1);
    ULONG fetched = 7;
    EXPECT_LT(en->Next(1, &p, &fetched), 0);
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(KEL_E_NOTIMPL, en->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&p)));
    void* out = nullptr;
    EXPECT_EQ(KEL_S_OK, en->QueryInterface(IID_IKelEnumAtmnPlaylist, &out));
    static_cast<IKelEnumAtmnPlaylist*>(out)->Release();
    EXPECT_EQ(0u, en->Release());
}

// The owning pointer: each way of taking, giving and dropping a reference leaves the count
// where a hand-written AddRef/Release pair would.
TEST(KelComPtr, ReferenceRules)
{
    CountingSink sink;
    {
        KelComPtr<IKelEventSink> shared(&sink);
        EXPECT_EQ(2, sink.refs);
        KelComPtr<IKelEventSink> copy(shared);
        EXPECT_EQ(3, sink.refs);
        // The cast does what std::move does and selects the move constructor: the reference
        // changes hands, the count stays at 3 and copy is left empty.
        KelComPtr<IKelEventSink> moved(static_cast<KelComPtr<IKelEventSink>&&>(copy));
        EXPECT_EQ(3, sink.refs);
        EXPECT_FALSE(copy);
        moved = shared;   // another owner of the same object: one taken, one released
        EXPECT_EQ(3, sink.refs);
        moved.Reset();
        EXPECT_EQ(2, sink.refs);
    }
    // Only shared still held a reference when the scope closed, so the count falls by one, 2 to 1.
    EXPECT_EQ(1, sink.refs);

    // Provides the reference that Adopt takes over without adding its own, so the count stays at
    // 2.
    sink.AddRef();
    {
        KelComPtr<IKelEventSink> adopted = KelComPtr<IKelEventSink>::Adopt(&sink);
        EXPECT_EQ(2, sink.refs);
        // Detach empties the pointer without releasing, so the duty passes to raw; without the
        // Release below, the count would end at 2.
        IKelEventSink* raw = adopted.Detach();
        EXPECT_EQ(&sink, raw);
        EXPECT_EQ(2, sink.refs);
        raw->Release();
    }
    EXPECT_EQ(1, sink.refs);
}

TEST(KelComPtr, QueryGivesAnOwnedReferenceOrAClearFailure)
{
    CountingSink sink;
    {
        KelComPtr<IKelEventSink> asked;
        ASSERT_EQ(S_OK, KelComPtr<IKelEventSink>::Query(&sink, IID_IKelEventSink, asked));
        // The reference that QueryInterface added is the one asked now owns; a second AddRef would
        // show as 3.
        EXPECT_EQ(2, sink.refs);
        KelComPtr<IKelEventSink> refused;
        EXPECT_EQ(E_NOINTERFACE, KelComPtr<IKelEventSink>::Query(&sink, IID_IKelAtmn, refused));
        EXPECT_FALSE(refused);
        EXPECT_EQ(E_POINTER, KelComPtr<IKelEventSink>::Query(static_cast<IKelEventSink*>(nullptr),
                                                             IID_IKelEventSink, refused));
        // Put releases what was held before it hands out the slot.
        ASSERT_EQ(S_OK, KelComPtr<IKelEventSink>::Query(&sink, IID_IKelEventSink, asked));
        // The old reference goes and a new one comes, 2 to 1 to 2; a slot overwritten without a
        // release would give 3.
        EXPECT_EQ(2, sink.refs);
    }
    EXPECT_EQ(1, sink.refs);
}
