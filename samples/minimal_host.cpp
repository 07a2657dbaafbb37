// minimal_host.cpp : the smallest host of the Louth class.  It creates the object by
// its ProgID, connects it to HOST:PORT, prints one line per notice for SECONDS
// (default 10) and disconnects.  Threading rules: README.md beside this file.
//   minimal_host.exe HOST:PORT [SECONDS]
// Build: i686-w64-mingw32-g++ minimal_host.cpp KelAtmnGuids.cpp -lole32 -loleaut32 -luuid
#include "KelAtmnContract.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static CRITICAL_SECTION g_out;   // notices come from the worker and the host's thread

static std::string Narrow(BSTR s)
{
    int n = s ? WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr) : 0;
    std::string r(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, s, -1, &r[0], n, nullptr, nullptr);
    SysFreeString(s);
    return r;
}

static void Line(const char* what, IKelAtmnPlaylist* list, IKelAtmnEntry* entry, const std::string& more = "")
{
    // Getters of the playlist and entry lent to the notice may be called during it.
    std::string text = std::string(what) + " list=" + std::to_string(list ? (long)list->GetId() : 0);
    BSTR b = nullptr;
    if (entry && entry->GetId(&b) >= 0) text += " id=" + Narrow(b);
    b = nullptr;
    if (entry && entry->GetTitle(&b) >= 0) text += " title=\"" + Narrow(b) + "\"";
    b = nullptr;
    if (!entry && list && list->GetName(&b) >= 0) text += " name=\"" + Narrow(b) + "\"";
    EnterCriticalSection(&g_out);
    std::printf("%s%s\n", text.c_str(), more.c_str());
    std::fflush(stdout);
    LeaveCriticalSection(&g_out);
}

// The sink: IKelEventSink is what AdviseSink takes, IKelAtmnEventSink what it calls.
class Sink final : public IKelEventSink, public IKelAtmnEventSink
{
    LONG m_refs = 1;
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IKelEventSink))
            *ppv = static_cast<IKelEventSink*>(this);
        else if (IsEqualIID(riid, IID_IKelAtmnEventSink))
            *ppv = static_cast<IKelAtmnEventSink*>(this);
        else
            return *ppv = nullptr, E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Fire_Connect() override { return S_OK; }
    STDMETHODIMP Fire_Disconnect() override { return S_OK; }
    STDMETHODIMP Fire_Error(LONG) override { return S_OK; }
    STDMETHODIMP Fire_EntryChange(IKelAtmnPlaylist* list, IKelAtmnEntry* entry, LONG change) override
    {
        static const char* names[] = { "EntryChange", "EntryAdded", "EntryChanged", "EntryRemoved" };
        Line(names[change >= 1 && change <= 3 ? change : 0], list, entry);
        return S_OK;
    }
    STDMETHODIMP Fire_PlaylistChange(IKelAtmnPlaylist* list, LONG change) override
    {
        Line(change == PlaylistClosed ? "PlaylistClosed" : "PlaylistChange", list, nullptr);
        return S_OK;
    }
    STDMETHODIMP Fire_PlaylistRefresh(IKelAtmnPlaylist* list, LONG) override
    {
        Line("PlaylistRefresh", list, nullptr);
        return S_OK;
    }
    STDMETHODIMP Fire_EntryOnAir(IKelAtmnPlaylist* list, IKelAtmnEntry* entry, LONG segment) override
    {
        Line("EntryOnAir", list, entry, " segment=" + std::to_string((long)segment));
        return S_OK;
    }
};

int main(int argc, char** argv)
{
    char* end = nullptr;
    long seconds = argc > 2 ? std::strtol(argv[2], &end, 10) : 10;
    bool bad = argc < 2 || argc > 3 || (end && (*end || end == argv[2])) || seconds < 0 || seconds > 86400;
    if (bad || !std::strchr(argv[1], ':') || std::strpbrk(argv[1], "<>&\"'"))
        return std::fprintf(stderr, "usage: minimal_host HOST:PORT [SECONDS]   (SECONDS 0 to 86400, default 10)\n"), 2;
    InitializeCriticalSection(&g_out);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);   // the class is apartment threaded
    CLSID clsid;
    IKelAtmn* atmn = nullptr;
    IKelEventSource* source = nullptr;
    HRESULT hr = CLSIDFromProgID(L"KelAtmnStub.Louth", &clsid);
    if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKelAtmn, (void**)&atmn);
    if (SUCCEEDED(hr)) hr = atmn->QueryInterface(IID_IKelEventSource, (void**)&source);
    if (FAILED(hr))
        return std::fprintf(stderr, "cannot create KelAtmnStub.Louth: 0x%08lX\n", (unsigned long)hr), 4;
    std::string xml = std::string("<Connection><Params><Param name=\"server\" value=\"") + argv[1] +
                      "\"/><Param name=\"client\" value=\"minimal_host\"/></Params><Playlists>";
    for (int n = 1; n <= 16; ++n)
        xml += "<Playlist name=\"Play List" + std::to_string(n) + "\" active=\"true\"/>";
    xml += "</Playlists></Connection>";
    BSTR params = SysAllocStringLen(nullptr, (UINT)xml.size());
    MultiByteToWideChar(CP_ACP, 0, xml.c_str(), -1, params, (int)xml.size() + 1);
    hr = atmn->Connect(params);   // result codes: test the sign only
    SysFreeString(params);
    int rc = 0;
    Sink* sink = new Sink;
    if (hr < 0) {
        std::fprintf(stderr, "Connect to %s failed: 0x%08lX\n", argv[1], (unsigned long)hr);
        rc = 3;
    } else if ((hr = source->AdviseSink(sink)) < 0) {
        std::fprintf(stderr, "AdviseSink failed: 0x%08lX\n", (unsigned long)hr);
        rc = 3;
    } else {
        Sleep((DWORD)seconds * 1000);   // the notices arrive on the worker thread meanwhile
    }
    atmn->Disconnect();   // stops the worker; the closing notices arrive on this thread
    source->Release();
    atmn->Release();
    sink->Release();
    CoUninitialize();
    return rc;
}
