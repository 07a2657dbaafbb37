// MonitorSink.cpp : records notifications from any thread.
#include "MonitorSink.h"

#include <new>

// Turns the component's callbacks into queued MonitorEvents that another thread collects. The
// Fire_ methods for errors, entries and playlists map their arguments to a kind and a code and
// pass them to Record, which stamps the time, copies the values and appends the event under the
// lock. Take empties that queue in one step, which re-arms the wake-up, since Record signals only
// when it finds the queue empty. The object lives by its reference count and deletes itself at the
// last Release.
MonitorSink* MonitorSink::Create(HANDLE wake, DWORD start)
{
    return new (std::nothrow) MonitorSink(wake, start);
}

MonitorSink::MonitorSink(HANDLE wake, DWORD start)
    : m_refs(1), m_signal(CreateEventA(nullptr, FALSE, FALSE, nullptr)), m_wake(wake),
      m_start(start ? start : GetTickCount())
{
    InitializeCriticalSection(&m_lock);
}

MonitorSink::~MonitorSink()
{
    // The events' references go before the lock does.
    m_queue.clear();
    DeleteCriticalSection(&m_lock);
    // Only the sink's own event is closed; m_wake belongs to the caller.
    if (m_signal)
        CloseHandle(m_signal);
}

HRESULT STDMETHODCALLTYPE MonitorSink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // Both bases derive from IUnknown, so one of them has to answer for it, the same each time:
    // COM compares IUnknown pointers to tell objects apart.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IKelEventSink))
        *ppv = static_cast<IKelEventSink*>(this);
    else if (IsEqualIID(riid, IID_IKelAtmnEventSink))
        *ppv = static_cast<IKelAtmnEventSink*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE MonitorSink::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG STDMETHODCALLTYPE MonitorSink::Release()
{
    // The new count is kept in a local because m_refs is gone after the delete.
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return static_cast<ULONG>(n);
}

double MonitorSink::Elapsed() const
{
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100 is
    // 0x200, or 0.512 seconds.
    return static_cast<double>(GetTickCount() - m_start) / 1000.0;
}

HRESULT MonitorSink::Record(MonitorKind kind, IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG code)
{
    // Nothing may leave a sink method: a failed allocation loses the one event only.
    try {
        MonitorEvent e;
        e.kind = kind;
        e.t = Elapsed();
        e.wallMs = WallNowMs();
        if (m_clockSource)
            e.clock.known = m_clockSource->GetSystemTime(&e.clock.date, &e.clock.time) >= 0;
        e.code = code;
        if (playlist) {
            e.playlist = ComRef<IKelAtmnPlaylist>(playlist);
            e.playlistId = static_cast<long>(playlist->GetId());
            BSTR name = nullptr;
            if (playlist->GetName(&name) >= 0 && name) {
                e.playlistName = Utf8FromBstr(name);
                SysFreeString(name);
            }
        }
        if (entry) {
            // The entry's values as they stand now: a later EntryChanged may bring another object.
            e.entry = ComRef<IKelAtmnEntry>(entry);
            e.snap = SnapshotEntry(entry);
        }
        // The calls into the component are done by now, so the lock is held just for the queue and
        // never across foreign code.
        EnterCriticalSection(&m_lock);
        const bool first = m_queue.empty();
        try {
            m_queue.push_back(std::move(e));
        } catch (...) {
            // Nothing unlocks by itself here: without this, a failed push would leave the lock
            // held and block the next Take. The outer catch then turns the exception into
            // E_OUTOFMEMORY.
            LeaveCriticalSection(&m_lock);
            throw;
        }
        LeaveCriticalSection(&m_lock);
        // One signal for a queue that was empty: whoever takes it takes the events
        // queued after it too, and every signal costs a trip through the wineserver
        // under Wine.
        if (first)
            SetEvent(m_wake ? m_wake : m_signal);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::deque<MonitorEvent> MonitorSink::Take()
{
    std::deque<MonitorEvent> out;
    EnterCriticalSection(&m_lock);
    // Swapping keeps the locked time short however many events wait.
    out.swap(m_queue);
    LeaveCriticalSection(&m_lock);
    return out;
}

HRESULT STDMETHODCALLTYPE MonitorSink::Fire_Connect() { return S_OK; }
HRESULT STDMETHODCALLTYPE MonitorSink::Fire_Disconnect() { return S_OK; }

HRESULT STDMETHODCALLTYPE MonitorSink::Fire_Error(LONG lErrorCode)
{
    return Record(MonitorKind::SinkError, nullptr, nullptr, lErrorCode);
}

HRESULT STDMETHODCALLTYPE MonitorSink::Fire_EntryChange(IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG change)
{
    // An unlisted change value is still recorded, as EntryChangeOther, with the raw number kept in
    // code.
    MonitorKind kind = change == EntryAdded     ? MonitorKind::EntryAdded
                       : change == EntryChanged ? MonitorKind::EntryChanged
                       : change == EntryRemoved ? MonitorKind::EntryRemoved
                                                : MonitorKind::EntryChangeOther;
    return Record(kind, playlist, entry, change);
}

HRESULT STDMETHODCALLTYPE MonitorSink::Fire_PlaylistChange(IKelAtmnPlaylist* playlist, LONG change)
{
    return Record(change == PlaylistClosed ? MonitorKind::PlaylistClosed : MonitorKind::PlaylistChangeOther,
                  playlist, nullptr, change);
}

HRESULT STDMETHODCALLTYPE MonitorSink::Fire_PlaylistRefresh(IKelAtmnPlaylist* playlist, LONG reserved)
{
    return Record(MonitorKind::PlaylistRefresh, playlist, nullptr, reserved);
}

HRESULT STDMETHODCALLTYPE MonitorSink::Fire_EntryOnAir(IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG segment)
{
    return Record(MonitorKind::EntryOnAir, playlist, entry, segment);
}
