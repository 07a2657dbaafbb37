// Arbitrary bytes as the schedule file: chunked Load, the status cycle, PurgeDone
// and the next chunk until the end of the file, then a Restart and a first chunk
// again, through a Tarvo object connected to a scratch folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "KelBstr.h"
#include "KelComFrame.h"
#include "KelErr.h"
#include "Tarvo.h"

namespace
{
class StepClock : public TarvoClock
{
public:
    ULONGLONG utc = 0;
    void UtcNow(SYSTEMTIME* now) const override { Get(utc, now); }
    void LocalNow(SYSTEMTIME* now) const override { Get(utc, now); }
    static void Get(ULONGLONG t, SYSTEMTIME* st)
    {
        FILETIME ft;
        ft.dwLowDateTime = (DWORD)t;
        ft.dwHighDateTime = (DWORD)(t >> 32);
        FileTimeToSystemTime(&ft, st);
    }
};

// The scratch file, delivered as the folder's one entry of today.
class OneFile : public TarvoFolderSearch
{
public:
    FILETIME when = {0, 0};
    bool First(const String&, TarvoFolderEntry& e) override
    {
        e.name = "day.txt";
        e.attributes = FILE_ATTRIBUTE_ARCHIVE;
        e.lastWrite = when;
        return true;
    }
    bool Next(TarvoFolderEntry&) override { return false; }
    void Close() override {}
};

class CountingSink : public IKelAtmnEventSink
{
public:
    long calls = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG) override { return Touch(e); }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG) override { return Touch(e); }
    HRESULT Touch(IKelAtmnEntry* e)
    {
        __TR_Status s;
        e->GetStatus(&s);
        ++calls;
        return S_OK;
    }
};

const ULONGLONG kSecond = 10000000ull;

struct Fixture
{
    StepClock clock;
    OneFile search;
    CountingSink sink;
    KelComObject<Tarvo>* obj;
    std::string dir;
    std::string file;
    ULONGLONG base;

    bool ownDir;

    Fixture()
    {
        KelErrSetSinks(false);  // no trace output per input
        // A scratch folder of this run, in the temporary folder ($TMPDIR or /tmp).
        const char* env = std::getenv("TMPDIR");
        const std::string tmp = env && *env ? env : "/tmp";
        std::string pattern = tmp + "/fuzz_tarvo_load_XXXXXX";
        std::vector<char> tmpl(pattern.begin(), pattern.end());
        tmpl.push_back('\0');
        ownDir = mkdtemp(tmpl.data()) != nullptr;
        dir = ownDir ? std::string(tmpl.data()) : tmp;
        file = dir + "/day.txt";
        SYSTEMTIME st;
        std::memset(&st, 0, sizeof(st));
        st.wYear = 2026;
        st.wMonth = 1;
        st.wDay = 15;
        st.wHour = 12;
        FILETIME ft;
        SystemTimeToFileTime(&st, &ft);
        base = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
        clock.utc = base;
        search.when = ft;
        obj = new KelComObject<Tarvo>();
        obj->AddRef();
        obj->SetClock(&clock);
        obj->SetFolderSearch(&search);
        std::string xml = "<T><Params><Param name=\"importPath\" value=\"" + dir + "\"/></Params></T>";
        BSTR b = KelBstrFromAnsi(xml.c_str());
        obj->Connect(b);
        SysFreeString(b);
        obj->Playlist()->SetSink(&sink);
    }
    // The run ends (libFuzzer and the regression runner both leave through exit):
    // the scratch file and folder go with it.
    ~Fixture()
    {
        std::remove(file.c_str());
        if (ownDir)
            rmdir(dir.c_str());
    }
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture f;
    FILE* out = std::fopen(f.file.c_str(), "wb");
    if (!out)
        return 0;
    if (size)
        std::fwrite(data, 1, size, out);
    std::fclose(out);

    f.clock.utc = f.base;
    f.obj->Restart();
    f.obj->Load();
    for (int chunk = 0; chunk < 8 && !f.obj->EndOfFile(); ++chunk)
    {
        if (f.obj->Playlist()->EntryCount() > 50)
            __builtin_trap();
        f.clock.utc = f.base + 2 * 86400 * kSecond;  // everything has ended
        f.obj->Playlist()->UpdateStatus();
        f.obj->Playlist()->PurgeDone();
        if (f.obj->Playlist()->EntryCount() != 0 || f.obj->Playlist()->DoneCount() != 0)
            __builtin_trap();
        f.clock.utc = f.base;
        LONG before = f.obj->ReadPosition();
        f.obj->Load();
        if (f.obj->ReadPosition() < before)
            __builtin_trap();
    }
    if (f.obj->ReadPosition() < 0 || (size_t)f.obj->ReadPosition() > size)
        __builtin_trap();
    f.obj->Playlist()->Clear();
    return 0;
}
