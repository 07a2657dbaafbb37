// KelAtmnStub.dll as the component runtime and a client see it, under Wine.  The
// driver (frame_wine.sh) runs the suites in one throw-away prefix:
//   Module.*       the entry points, class objects and instances, loaded by LoadLibrary
//   Resources.*    version block and string table of the file
//   Registered.*   the keys after registration (KEL_FRAME_MODULE: the path registered)
//   Client.*       CoCreateInstance by ProgID, as a host does
//   Unregistered.* what removal leaves
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "KelAtmnContract.h"

namespace {

// Tests a COM in-process server first through its raw exports, then through the registry and the
// COM runtime. The Module cases fetch class objects from DllGetClassObject, create instances, and
// use DllCanUnloadNow as a leak detector before and after each body, so a forgotten Release shows
// up as a failure. Output pointers are often preset to a non-null marker, so that reading null
// afterwards proves the callee cleared them. The Registered and Unregistered cases expect opposite
// registry states and cannot both pass in a single run; both walk the same table of expected keys.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadFn)();

const char* kLouthKey = "CLSID\\{45202864-6A64-46E8-B04C-4058F7D69B0E}";
const char* kTarvoKey = "CLSID\\{9C3AA5C4-9AA3-43C1-BECD-4DF3CD0518B6}";
const char* kLibId = "{8A4B4C87-D9BB-4B9A-9DAF-CD4F5744F74D}";

// Reads a reference count through a balanced AddRef and Release, because Release returns the count
// that remains. On an aggregated inner unknown this gives the inner object's own count, not the
// outer one's.
ULONG RefOf(IUnknown* p)
{
    p->AddRef();
    return p->Release();
}

// The module is loaded once for the suite and stays loaded, so its global counts carry over from
// one case to the next. That is why each case must give back every object and lock it took.
class Module : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dll = LoadLibraryA("KelAtmnStub.dll");
        ASSERT_NE(nullptr, s_dll);
        // The step through void* turns the generic FARPROC into a pointer with another signature
        // without a function-type cast warning.
        s_get = (GetClassObjectFn)(void*)GetProcAddress(s_dll, "DllGetClassObject");
        s_canUnload = (CanUnloadFn)(void*)GetProcAddress(s_dll, "DllCanUnloadNow");
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_get);
        ASSERT_NE(nullptr, s_canUnload);
        EXPECT_EQ(S_OK, s_canUnload()) << "an earlier case left something alive";
    }
    void TearDown() override { EXPECT_EQ(S_OK, s_canUnload()) << "this case left something alive"; }

    // Returns a class object with one reference that the caller must release. The check is an
    // EXPECT because the ASSERT macros return void and cannot be used in a function that returns a
    // value; after a failure the caller may get null.
    IClassFactory* Factory(REFCLSID clsid)
    {
        IClassFactory* f = nullptr;
        EXPECT_EQ(S_OK, s_get(clsid, IID_IClassFactory, (void**)&f));
        return f;
    }

    static HMODULE s_dll;
    static GetClassObjectFn s_get;
    static CanUnloadFn s_canUnload;
};
HMODULE Module::s_dll = nullptr;
GetClassObjectFn Module::s_get = nullptr;
CanUnloadFn Module::s_canUnload = nullptr;

struct ClassCase
{
    const char* name;
    const CLSID* clsid;
    const IID* first;   // the identity interface
    const IID* other;   // the other class's first interface: refused
    bool readings;      // answers IKelLouthReadings
};
const ClassCase kClasses[] = {
    { "Louth", &CLSID_Louth, &IID_ILouth, &IID_ITarvo, true },
    { "Tarvo", &CLSID_Tarvo, &IID_ITarvo, &IID_ILouth, false },
};

// An outer object that counts its references; everything but IUnknown goes to the
// inner unknown it holds.
class Outer : public IUnknown
{
public:
    // Starts at 1 for the test's own hold. Release never deletes, because the object lives on the
    // stack, so the count can be read at any time.
    LONG refs = 1;
    // Borrowed: this class never releases it. The test does so as its last step with the instance.
    IUnknown* inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        // COM identity demands that an aggregate have one IUnknown, the outer one. Every other
        // request goes to the inner unknown, whose interfaces then count on this object.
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

} // namespace

TEST_F(Module, GetClassObjectEdgeCases)
{
    // A non-null marker: if it is still there after the call, the entry point failed without
    // clearing its output.
    void* p = (void*)1;
    // An interface id passed as a class id is a well-formed GUID that names no class of the
    // module.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, s_get(IID_IKelAtmn, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_POINTER, s_get(CLSID_Louth, IID_IClassFactory, nullptr));
    p = (void*)1;
    EXPECT_EQ(E_NOINTERFACE, s_get(CLSID_Louth, IID_IDispatch, &p));
    EXPECT_EQ(nullptr, p);

    for (const auto& c : kClasses)
    {
        SCOPED_TRACE(c.name);
        IClassFactory* a = Factory(*c.clsid);
        IUnknown* b = nullptr;
        ASSERT_EQ(S_OK, s_get(*c.clsid, IID_IUnknown, (void**)&b));
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(static_cast<IUnknown*>(a), b) << "two requests, two class objects";
        EXPECT_EQ(S_FALSE, s_canUnload()) << "a held class object must keep the module";
        // Both pointers refer to the same class object, so after this release the reference in a
        // must still keep the module.
        b->Release();
        EXPECT_EQ(S_FALSE, s_canUnload());
        a->Release();
    }
    IClassFactory* louth = Factory(CLSID_Louth);
    IClassFactory* tarvo = Factory(CLSID_Tarvo);
    // Both are held while they are compared. If the first had been released earlier, the second
    // could have reused its address and the check would prove nothing.
    EXPECT_NE(louth, tarvo);
    louth->Release();
    tarvo->Release();
}

TEST_F(Module, InstancesAnswerTheirTableAndRefuseIDispatch)
{
    for (const auto& c : kClasses)
    {
        SCOPED_TRACE(c.name);
        IClassFactory* f = Factory(*c.clsid);
        IUnknown* unk = nullptr;
        ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IUnknown, (void**)&unk));
        // The factory goes first, so that the S_FALSE below can come only from the instance.
        f->Release();
        EXPECT_EQ(1u, RefOf(unk));
        EXPECT_EQ(S_FALSE, s_canUnload()) << "a live instance must keep the module";
        // The conditional push completes the table for each class: Louth answers five interfaces
        // and refuses six, Tarvo answers four and refuses seven.
        std::vector<const IID*> answered = { c.first, &IID_IKelAtmn, &IID_IKelEventSource, &IID_IUnknown };
        std::vector<const IID*> refused = { &IID_IDispatch, c.other, &IID_IClassFactory, &IID_IKelAtmnPlaylist,
                                            &IID_IKelEventSink, &IID_IKelAtmnEventSink };
        (c.readings ? answered : refused).push_back(&IID_IKelLouthReadings);
        for (const IID* iid : answered)
        {
            IUnknown* p = nullptr;
            ASSERT_EQ(S_OK, unk->QueryInterface(*iid, (void**)&p));
            IUnknown* identity = nullptr;
            // Whatever interface the question is asked through, IUnknown must come back as the
            // same pointer, since clients compare objects that way.
            ASSERT_EQ(S_OK, p->QueryInterface(IID_IUnknown, (void**)&identity));
            EXPECT_EQ(unk, identity);
            identity->Release();
            p->Release();
        }
        // This compares raw addresses: the class's own interface must sit at the same place as its
        // IUnknown, with no offset between them.
        IUnknown* first = nullptr;
        ASSERT_EQ(S_OK, unk->QueryInterface(*c.first, (void**)&first));
        EXPECT_EQ(unk, first) << "IUnknown is the first interface";
        first->Release();
        for (const IID* iid : refused)
        {
            void* p = (void*)1;
            EXPECT_EQ(E_NOINTERFACE, unk->QueryInterface(*iid, &p));
            EXPECT_EQ(nullptr, p);
        }
        // Back to one reference: the answered queries were all released and the refused ones took
        // none. The next Release must therefore destroy the object and return 0.
        EXPECT_EQ(1u, RefOf(unk));
        EXPECT_EQ(0u, unk->Release());
    }
}

TEST_F(Module, CreateInstanceEdgeCasesAndAggregation)
{
    for (const auto& c : kClasses)
    {
        SCOPED_TRACE(c.name);
        IClassFactory* f = Factory(*c.clsid);
        Outer outer;
        void* p = (void*)1;
        EXPECT_EQ(E_POINTER, f->CreateInstance(nullptr, IID_IUnknown, nullptr));
        // An aggregated object may be created only with a request for IUnknown, because the outer
        // object needs the inner unknown that does not delegate. Asking for another interface at
        // creation is refused.
        EXPECT_EQ(CLASS_E_NOAGGREGATION, f->CreateInstance(&outer, IID_IKelAtmn, &p));
        EXPECT_EQ(nullptr, p);
        p = (void*)1;
        EXPECT_EQ(CLASS_E_NOAGGREGATION, f->CreateInstance(&outer, *c.first, &p));
        EXPECT_EQ(nullptr, p);
        p = (void*)1;
        EXPECT_EQ(E_NOINTERFACE, f->CreateInstance(nullptr, IID_IDispatch, &p));
        EXPECT_EQ(nullptr, p);
        // The refused attempts must not have kept a reference to the outer object.
        EXPECT_EQ(1, outer.refs);

        // The result goes straight into outer.inner, so from here on the outer object can forward
        // queries to it.
        ASSERT_EQ(S_OK, f->CreateInstance(&outer, IID_IUnknown, (void**)&outer.inner));
        f->Release();
        // This is the non-delegating unknown: it counts for itself and controls the life of the
        // inner object, while the interfaces obtained from it count on the outer object.
        IUnknown* inner = outer.inner;
        EXPECT_EQ(1, outer.refs) << "creation touched the outer count";
        EXPECT_NE(static_cast<IUnknown*>(&outer), inner);
        EXPECT_EQ(S_FALSE, s_canUnload());

        IKelAtmn* atmn = nullptr;
        // The query raises the outer count from 1 to 2 and leaves the inner count at 1. An inner
        // object that counted this reference itself could die while the outer one was still in
        // use, or the reverse.
        ASSERT_EQ(S_OK, inner->QueryInterface(IID_IKelAtmn, (void**)&atmn));
        EXPECT_EQ(2, outer.refs) << "interfaces count on the outer object";
        EXPECT_EQ(1u, RefOf(inner));
        IUnknown* identity = nullptr;
        // The query on a delegating interface goes to the outer object, which answers with itself
        // rather than with the inner unknown.
        ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IUnknown, (void**)&identity));
        EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
        identity->Release();
        IKelEventSource* source = nullptr;
        ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelEventSource, (void**)&source));
        // One for the test, one for atmn and one for source; the identity reference was already
        // given back.
        EXPECT_EQ(3, outer.refs);
        source->Release();
        p = (void*)1;
        EXPECT_EQ(E_NOINTERFACE, atmn->QueryInterface(IID_IDispatch, &p));
        EXPECT_EQ(nullptr, p);
        // No Connect was made on this instance, yet KEL_S_OK is the expected answer, so this shows
        // that the method can be called through the aggregate, not that a connection exists.
        EXPECT_EQ(KEL_S_OK, atmn->IsConnected());
        atmn->Release();
        EXPECT_EQ(1, outer.refs);
        // The interfaces must be released before this, since they belong to the inner object that
        // this last release destroys.
        EXPECT_EQ(0u, inner->Release());
    }
}

TEST_F(Module, LockServerHoldsTheModule)
{
    IClassFactory* f = Factory(CLSID_Tarvo);
    ASSERT_EQ(S_OK, f->LockServer(TRUE));
    // With the class object released, only the server lock can still hold the module.
    f->Release();
    EXPECT_EQ(S_FALSE, s_canUnload());
    // Locks are counted for the whole module, not per class: this pair takes the count from 1 to 2
    // and back to 1, so the lock taken through Tarvo remains.
    f = Factory(CLSID_Louth);
    ASSERT_EQ(S_OK, f->LockServer(TRUE));
    ASSERT_EQ(S_OK, f->LockServer(FALSE));
    f->Release();
    EXPECT_EQ(S_FALSE, s_canUnload()) << "one lock is still taken";
    f = Factory(CLSID_Tarvo);
    ASSERT_EQ(S_OK, f->LockServer(FALSE));
    // An unmatched unlock changes nothing.
    ASSERT_EQ(S_OK, f->LockServer(FALSE));
    f->Release();
    EXPECT_EQ(S_OK, s_canUnload());
}

TEST_F(Module, AnEnumeratorHandedOutKeepsTheModule)
{
    IClassFactory* f = Factory(CLSID_Louth);
    IKelAtmn* atmn = nullptr;
    ASSERT_EQ(S_OK, f->CreateInstance(nullptr, IID_IKelAtmn, (void**)&atmn));
    f->Release();
    IKelEnumAtmnPlaylist* playlists = nullptr;
    // The result is kept and checked only after atmn is released. A failed assertion then leaks no
    // instance, and the S_FALSE below can be due only to the enumerator.
    HRESULT hr = atmn->GetPlaylist(&playlists);
    atmn->Release();
    ASSERT_GE(hr, 0);
    ASSERT_NE(nullptr, playlists);
    EXPECT_EQ(S_FALSE, s_canUnload()) << "the enumerator outlives its Louth object";
    playlists->Release();
}

TEST(Resources, VersionBlockAndStringTable)
{
    // Mapped as a data file, the module gives access to its resources without its entry point
    // being run.
    HMODULE dll = LoadLibraryExA("KelAtmnStub.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, dll);
    char text[64] = {};
    // LoadStringA returns the length without the terminator, and "KelAtmnStub" has 11 characters.
    EXPECT_EQ(11, LoadStringA(dll, 100, text, sizeof(text)));
    EXPECT_STREQ("KelAtmnStub", text);
    FreeLibrary(dll);

    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string path(exe, n);
    // The version functions take a file name, so the path is built beside the test program. The +
    // 1 keeps the backslash; with no backslash, npos + 1 wraps to 0 and the bare file name is
    // left.
    path = path.substr(0, path.find_last_of('\\') + 1) + "KelAtmnStub.dll";
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    // Each pointer VerQueryValueA returns below points into this buffer, so it must neither be
    // resized nor go away while they are in use.
    std::string data(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, &data[0]));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(&data[0], "\\", (void**)&fixed, &len));
    EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x00000001u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0x00000001u, fixed->dwProductVersionLS);
    // Only the bits set in the mask are meaningful, so the others are removed before comparing.
    EXPECT_EQ((DWORD)VS_FF_PRIVATEBUILD, fixed->dwFileFlags & fixed->dwFileFlagsMask);
    EXPECT_EQ((DWORD)VOS__WINDOWS32, fixed->dwFileOS);
    EXPECT_EQ((DWORD)VFT_DLL, fixed->dwFileType);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(&data[0], "\\VarFileInfo\\Translation", (void**)&translation, &len));
    // Four bytes are exactly one pair of language and code page, so a second translation would
    // fail here.
    ASSERT_EQ(4u, len);
    EXPECT_EQ(0x409, translation[0]);
    // 1200 is 0x4B0. Together with the language 0x409 it gives the block name 040904B0 used in the
    // string queries below.
    EXPECT_EQ(1200, translation[1]);

    const struct { const char* name; const char* value; } strings[] = {
        { "FileVersion", "1, 0, 0, 1" },        { "ProductVersion", "1, 0, 0, 1" },
        { "PrivateBuild", "1000" },             { "FileDescription", "KelAtmnStub Module" },
        { "ProductName", "KelAtmnStub Module" }, { "InternalName", "KelAtmnStub" },
        { "OriginalFilename", "KelAtmnStub.DLL" },
    };
    for (const auto& s : strings)
    {
        std::string q = std::string("\\StringFileInfo\\040904B0\\") + s.name;
        char* value = nullptr;
        ASSERT_TRUE(VerQueryValueA(&data[0], q.c_str(), (void**)&value, &len)) << s.name;
        EXPECT_STREQ(s.value, value) << s.name;
    }
}

namespace {

// Keeps the first playlist and entry it is shown, as a host that holds on to them.
class KeepingSink : public IKelAtmnEventSink
{
public:
    IKelAtmnPlaylist* playlist = nullptr;
    IKelAtmnEntry* entry = nullptr;
    LONG refs = 1;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKelAtmnEventSink))
        {
            *ppv = static_cast<IKelAtmnEventSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Interlocked because the module's worker thread may take and drop references as well as the
    // host's thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)InterlockedDecrement(&refs); }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG) override
    {
        Keep(p, e);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* p, LONG) override
    {
        Keep(p, nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { return S_OK; }

private:
    // Only the host's thread sends additions of the first chunk and the removals of
    // Disconnect, which are what this keeps; the worker's calls find both kept.
    void Keep(IKelAtmnPlaylist* p, IKelAtmnEntry* e)
    {
        // Only the first of each is kept, with its own reference, since the sink must hold it
        // beyond the call. The test releases both; this class never does.
        if (p && !playlist)
        {
            p->AddRef();
            playlist = p;
        }
        if (e && !entry)
        {
            e->AddRef();
            entry = e;
        }
    }
};

} // namespace

TEST_F(Module, PlaylistsAndEntriesHandedOutKeepTheModule)
{
    // A Tarvo import folder with today's schedule: a few events a minute from now.
    char temp[MAX_PATH];
    // The temp path ends in a backslash, so the folder name is appended directly. The process id
    // keeps simultaneous runs apart.
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    std::string folder = std::string(temp) + "kelframe" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string file = folder + "\\schedule.txt";
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Seconds since midnight, one minute ahead, so that the first event still lies in the future.
    int at = now.wHour * 3600 + now.wMinute * 60 + now.wSecond + 60;
    std::string text;
    for (int k = 0; k < 3; ++k)
    {
        // Times are capped at 23:59:59 so that the schedule stays within today. Started at
        // 23:58:30, at is 86370: the first event falls at 23:59:30, and the other two would be
        // 86430 and 86490 but both become 86399.
        int t = at + 60 * k < 86399 ? at + 60 * k : 86399;
        char line[96];
        snprintf(line, sizeof(line), "%d P %02d:%02d:%02d SEG01 00:30 Item\n", 100 + k, t / 3600, t / 60 % 60, t % 60);
        text += line;
    }
    // Binary mode writes the line ends as they are, a single newline each.
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);

    // Declared outside the block below so that what it kept outlives the automation object.
    KeepingSink sink;
    {
        IClassFactory* factory = Factory(CLSID_Tarvo);
        IKelAtmn* atmn = nullptr;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IKelAtmn, (void**)&atmn));
        factory->Release();
        IKelEventSource* source = nullptr;
        ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelEventSource, (void**)&source));
        std::string xml = "<Tarvo><Params><Param name=\"importPath\" value=\"" + folder + "\"/></Params></Tarvo>";
        std::wstring wide(xml.begin(), xml.end());
        BSTR params = SysAllocString(wide.c_str());
        EXPECT_EQ(KEL_S_OK, atmn->Connect(params));
        SysFreeString(params);
        // The sink implements only IKelAtmnEventSink, but the parameter is an IKelEventSink. Both
        // begin with the three IUnknown methods, so QueryInterface works through this pointer; any
        // later method called through it without a query would land in the wrong slot.
        EXPECT_EQ(KEL_S_OK, source->AdviseSink(reinterpret_cast<IKelEventSink*>(static_cast<IKelAtmnEventSink*>(&sink))));
        EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
        source->Release();
        // The automation object must be gone here, so that the playlist and the entry are the only
        // things left to hold the module.
        EXPECT_EQ(0u, atmn->Release());
    }
    // Cleaned up before the assertions below, which could leave the function early. The file goes
    // first, because only an empty folder can be removed.
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());

    ASSERT_NE(nullptr, sink.playlist) << "the schedule gave no playlist";
    ASSERT_NE(nullptr, sink.entry) << "the schedule gave no entry";
    EXPECT_EQ(S_FALSE, s_canUnload()) << "a playlist and an entry are still held";
    // Released one at a time to show that the entry alone holds the module, even without its
    // playlist.
    sink.playlist->Release();
    EXPECT_EQ(S_FALSE, s_canUnload()) << "an entry is still held";
    sink.entry->Release();
    // Only the test's own reference is left. That the module is free again is checked in TearDown.
    EXPECT_EQ(1, sink.refs) << "the sink was not let go";
}

namespace {

bool KeyExists(const std::string& path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// "<no key>", "<no value>", "<not text>" or the text.
std::string Value(const std::string& path, const char* name = nullptr)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<no key>";
    char buf[1024];
    // One byte is held back for the terminator added below, because registry text may be stored
    // without one. Text that does not fit makes the query fail and is reported as "<no value>".
    DWORD size = sizeof(buf) - 1, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, (BYTE*)buf, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return "<no value>";
    // Only plain REG_SZ counts as text; an expandable string is reported as "<not text>" too.
    if (type != REG_SZ)
        return "<not text>";
    buf[size] = 0;
    return buf;
}

// A missing key and a key without subkeys both give an empty set, so a caller that cares must
// prove the key's existence another way.
std::set<std::string> Subkeys(const std::string& path)
{
    std::set<std::string> out;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    char name[256];
    for (DWORD i = 0;; ++i)
    {
        // The length goes in as the buffer size and comes back as the name's length, so it is
        // reset each turn. Otherwise, after a 6-character "ProgID", the longer "TypeLib" would not
        // fit and the loop would end early.
        DWORD len = sizeof(name);
        if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.insert(name);
    }
    RegCloseKey(key);
    return out;
}

// Counts the default value too when it is set. A missing key also gives 0.
DWORD ValueCount(const std::string& path)
{
    HKEY key;
    DWORD values = 0;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                     nullptr, nullptr);
    RegCloseKey(key);
    return values;
}

struct RegCase
{
    const char* cls;
    const char* key;
    const char* clsid;
    const char* progId;
    const char* indep;
    // Whether the class has a Programmable subkey; only Tarvo does.
    bool programmable;
};
const RegCase kRegCases[] = {
    { "Louth Class", kLouthKey, "{45202864-6A64-46E8-B04C-4058F7D69B0E}", "KelAtmnStub.Louth.1", "KelAtmnStub.Louth",
      false },
    { "Tarvo Class", kTarvoKey, "{9C3AA5C4-9AA3-43C1-BECD-4DF3CD0518B6}", "KelAtmnStub.Tarvo.1", "KelAtmnStub.Tarvo",
      true },
};

} // namespace

TEST(Registered, KeysAndValuesReadBackExactlyOnce)
{
    const char* module = std::getenv("KEL_FRAME_MODULE");
    ASSERT_NE(nullptr, module) << "the driver names the module it registered";
    char shortPath[MAX_PATH];
    // The server path is expected in its short form. The call returns 0 on failure and the size it
    // needs when the buffer is too small; in both cases the path as given is expected instead.
    DWORD n = GetShortPathNameA(module, shortPath, MAX_PATH);
    std::string expected = n > 0 && n < MAX_PATH ? std::string(shortPath, n) : std::string(module);

    for (const auto& c : kRegCases)
    {
        SCOPED_TRACE(c.cls);
        std::string key = c.key;
        EXPECT_EQ(c.cls, Value(c.progId));
        EXPECT_EQ(c.clsid, Value(std::string(c.progId) + "\\CLSID"));
        // Comparing the whole set also catches extra subkeys, which reading single values would
        // miss.
        EXPECT_EQ(std::set<std::string>({ "CLSID" }), Subkeys(c.progId));
        EXPECT_EQ(c.cls, Value(c.indep));
        EXPECT_EQ(c.clsid, Value(std::string(c.indep) + "\\CLSID"));
        EXPECT_EQ(c.progId, Value(std::string(c.indep) + "\\CurVer"));
        EXPECT_EQ(std::set<std::string>({ "CLSID", "CurVer" }), Subkeys(c.indep));

        EXPECT_EQ(c.cls, Value(key));
        // The default value alone.
        EXPECT_EQ(1u, ValueCount(key));
        EXPECT_EQ(c.progId, Value(key + "\\ProgID"));
        EXPECT_EQ(c.indep, Value(key + "\\VersionIndependentProgID"));
        EXPECT_EQ(expected, Value(key + "\\InprocServer32"));
        EXPECT_EQ("Apartment", Value(key + "\\InprocServer32", "ThreadingModel"));
        // The default value with the path, and ThreadingModel.
        EXPECT_EQ(2u, ValueCount(key + "\\InprocServer32"));
        EXPECT_EQ(kLibId, Value(key + "\\TypeLib"));
        std::set<std::string> sub = { "InprocServer32", "ProgID", "TypeLib", "VersionIndependentProgID" };
        if (c.programmable)
        {
            sub.insert("Programmable");
            // Zero is also what a missing key gives; the comparison of the full subkey set below
            // is what proves that Programmable exists.
            EXPECT_EQ(0u, ValueCount(key + "\\Programmable"));
            EXPECT_TRUE(Subkeys(key + "\\Programmable").empty());
        }
        EXPECT_EQ(sub, Subkeys(key)) << "one set of keys, nothing stale";
    }
    // The library is registered from the module file, with the module's folder as its
    // help folder.
    std::string lib = std::string("TypeLib\\") + kLibId + "\\1.0";
    EXPECT_EQ("KelAtmnStub 1.0 Type Library", Value(lib));
    // Unlike InprocServer32, the library is compared with the path as given, not its short form,
    // and without regard to case.
    std::string modulePath = module;
    std::string folder = modulePath.substr(0, modulePath.find_last_of("\\/"));
    EXPECT_EQ(0, lstrcmpiA(modulePath.c_str(), Value(lib + "\\409\\win32").c_str()))
        << Value(lib + "\\409\\win32");
    std::string helpDir = Value(lib + "\\HELPDIR");
    // The help folder may be stored with or without a closing separator. Trimming stops at the
    // expected length, so a shorter path is never cut.
    while (helpDir.size() > folder.size() && (helpDir.back() == '\\' || helpDir.back() == '/'))
        helpDir.pop_back();
    EXPECT_EQ(0, lstrcmpiA(folder.c_str(), helpDir.c_str())) << helpDir;
}

TEST(Client, CreatesBothClassesByProgId)
{
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread.
    // The single-threaded apartment matches the registered "Apartment" model, so the object is
    // created directly, without a proxy.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    const struct { const wchar_t* progId; const CLSID* clsid; const IID* first; } cases[] = {
        { L"KelAtmnStub.Louth", &CLSID_Louth, &IID_ILouth },
        { L"KelAtmnStub.Louth.1", &CLSID_Louth, &IID_ILouth },
        { L"KelAtmnStub.Tarvo", &CLSID_Tarvo, &IID_ITarvo },
        { L"KelAtmnStub.Tarvo.1", &CLSID_Tarvo, &IID_ITarvo },
    };
    for (const auto& c : cases)
    {
        // The versioned and the version-independent ProgID must both lead to the same class id.
        CLSID clsid;
        ASSERT_EQ(S_OK, CLSIDFromProgID(c.progId, &clsid));
        EXPECT_TRUE(IsEqualCLSID(*c.clsid, clsid));
        IKelAtmn* atmn = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKelAtmn, (void**)&atmn));
        EXPECT_EQ(KEL_S_OK, atmn->IsConnected());
        IUnknown* first = nullptr;
        EXPECT_EQ(S_OK, atmn->QueryInterface(*c.first, (void**)&first));
        // The query is only an EXPECT, so this guard lets the case go on and release atmn even
        // when it fails.
        if (first)
            first->Release();
        void* p = (void*)1;
        EXPECT_EQ(E_NOINTERFACE, atmn->QueryInterface(IID_IDispatch, &p));
        EXPECT_EQ(nullptr, p);
        atmn->Release();
    }
    CoUninitialize();
}

TEST(Unregistered, OnlyTheSharedClsidKeyIsLeft)
{
    // CLSID is the parent of every registered class on the system, so removal may delete only the
    // module's own keys beneath it.
    EXPECT_TRUE(KeyExists("CLSID"));
    for (const auto& c : kRegCases)
    {
        SCOPED_TRACE(c.cls);
        EXPECT_FALSE(KeyExists(c.key));
        EXPECT_FALSE(KeyExists(c.progId));
        EXPECT_FALSE(KeyExists(c.indep));
    }
    // The whole library key must be gone, not just its 1.0 version.
    EXPECT_FALSE(KeyExists(std::string("TypeLib\\") + kLibId));
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    CLSID clsid;
    // The runtime's own lookup must fail as well, which confirms the removal independently of the
    // direct key checks.
    EXPECT_NE(S_OK, CLSIDFromProgID(L"KelAtmnStub.Louth", &clsid));
    CoUninitialize();
}
