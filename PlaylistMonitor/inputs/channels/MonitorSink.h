// MonitorSink.h : the monitor's event sink.
//
// The component calls it on its worker thread (and on the host's thread during
// AdviseSink and Disconnect), so it is free-threaded: the count changes with
// Interlocked, the queue is guarded by a critical section, and each notification is
// copied into a MonitorEvent holding its own references to the playlist and entry.
// The main thread takes the queued events and shows them.
#pragma once

#include "MonitorTypes.h"

#include <deque>

class MonitorSink final : public IKelEventSink, public IKelAtmnEventSink {
public:
    // A new sink with one reference, the caller's. A wake event, when given, is set
    // instead of the sink's own signal (one event wakes a monitor of many sinks); the
    // caller keeps it open while the sink lives. Times count from start (GetTickCount),
    // so that the sinks of several channels share one time line; 0: from now.
    static MonitorSink* Create(HANDLE wake = nullptr, DWORD start = 0);

    // IUnknown (through IKelEventSink)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IKelEventSink
    HRESULT STDMETHODCALLTYPE Fire_Connect() override;
    HRESULT STDMETHODCALLTYPE Fire_Disconnect() override;
    HRESULT STDMETHODCALLTYPE Fire_Error(LONG lErrorCode) override;

    // IKelAtmnEventSink
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG change) override;
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* playlist, LONG change) override;
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist* playlist, LONG reserved) override;
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG segment) override;

    // The object whose clock each notification is stamped with (read on the notifying
    // thread, so the stamp is the reading the change was seen in); lent, not held: the
    // caller keeps it alive while it is advised. Set before AdviseSink.
    void SetClockSource(IKelAtmn* atmn) { m_clockSource = atmn; }

    // Moves every queued event to the caller, oldest first.
    std::deque<MonitorEvent> Take();
    // Signalled (auto-reset) when an event is queued into an empty queue, for a sink
    // made without a wake event; owned by the sink.  Take everything it holds once
    // woken: the events queued behind the first do not signal again.
    HANDLE Signal() const { return m_signal; }
    // Seconds since the sink was made, the "t" of its events.
    double Elapsed() const;
    LONG RefCount() const { return m_refs; }

private:
    MonitorSink(HANDLE wake, DWORD start);
    ~MonitorSink();
    MonitorSink(const MonitorSink&) = delete;
    MonitorSink& operator=(const MonitorSink&) = delete;

    HRESULT Record(MonitorKind kind, IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG code);

    volatile LONG m_refs;
    CRITICAL_SECTION m_lock;
    std::deque<MonitorEvent> m_queue;   // guarded by m_lock
    HANDLE m_signal;
    HANDLE m_wake;
    DWORD m_start;
    IKelAtmn* m_clockSource = nullptr;
};
