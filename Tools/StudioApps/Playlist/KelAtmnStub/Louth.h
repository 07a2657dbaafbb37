// Louth.h : the creatable class that links the host to a Louth automation system.
//
// A thin shell over HarrisConnection: it parses the XML parameters, owns the
// connection from Connect to Disconnect, and runs the worker that polls every 33 ms
// once the host has registered its sink.  IUnknown comes from the component frame
// (KelComObject<Louth>).
#pragma once

#include "BaseThread.h"
#include "HarrisConnection.h"
#include "KelAtmnObject.h"
#include "KelComFrame.h"
#include "KelWorkerRelease.h"
#include "PollWait.h"

#ifndef CONNECT_E_ADVISELIMIT
#define CONNECT_E_ADVISELIMIT ((HRESULT)0x80040201L)
#endif

class Louth : public ILouth, public KelEventSource, public IKelAtmn, public IKelLouthReadings, public BaseThread
{
public:
    Louth();
    ~Louth() override;

    HRESULT InternalQueryInterface(REFIID iid, void** ppv);
    // Last reference gone while connected: disconnect, so that the worker never
    // outlives the object.  Gone inside a notification on the worker thread, the
    // worker cannot wait for itself: it is told to stop, the call returns at once
    // (false: not destroyed yet), and the worker, once the notification and its
    // poll have returned, disconnects and destroys the object itself.
    bool FinalRelease(const KelFrameDelete& destroy);

    // IKelEventSource.  A second registration while the worker runs is refused with
    // CONNECT_E_ADVISELIMIT (nothing taken, nothing released): one worker per link.
    // Before a successful Connect: KEL_E_LOUTH_CONNECT, nothing taken.
    HRESULT STDMETHODCALLTYPE AdviseSink(IKelEventSink* pSink) override;

    // IKelAtmn.  Connect and Disconnect called from a notification on the worker
    // thread are refused with E_UNEXPECTED: the worker would wait for itself and the
    // connection its poll is using would go.  On the host's thread the call that
    // tears the link down owns the teardown: a Disconnect made from one of its
    // PlaylistClosed notices finds nothing left and returns KEL_S_OK, a Connect made
    // there is refused with E_UNEXPECTED.  Connect, Disconnect and AdviseSink hold a
    // reference to the object while they run, so a sink that lets the host's last
    // reference go inside a notice they send frees the object once they return.
    HRESULT STDMETHODCALLTYPE Connect(BSTR xmlParams) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE IsConnected() override;
    HRESULT STDMETHODCALLTYPE GetSystemTime(__TR_Date* pDate, __TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetPlaylist(IKelEnumAtmnPlaylist** ppEnumPlaylist) override;

    // IKelLouthReadings: the connection's reading health; read on the host's thread
    // while the worker writes it, each value whole.
    HRESULT STDMETHODCALLTYPE GetEventReadings(ULONG* pMalformedLists, ULONG* pMalformedSince,
                                               ULONG* pLastWhole) override;
    HRESULT STDMETHODCALLTYPE GetStatusReadings(ULONG* pWholeCount, ULONG* pMalformedCount,
                                                ULONG* pLastMalformed) override;

    // BaseThread
    void run() override;

    // Test seams: the vendor library used by the next Connect, the worker's wait
    // between polls and the system calls that wait makes (null: the system's; read
    // when the worker starts), and the connection (null when there is none).
    void SetApi(LouthApi* api) { m_api = api; }
    void SetPollInterval(unsigned ms) { m_pollIntervalMs = ms; }
    void SetWaitApi(PollWaitApi* api) { m_waitApi = api; }
    void SetConnectPause(unsigned ms) { m_connectPauseMs = ms; }
    HarrisConnection* Connection() { return m_connection; }
    bool Polling() const { return m_workerRunning; }

private:
    HRESULT ConnectImpl(BSTR xmlParams);
    void DisconnectImpl();
    bool OnWorkerThread() const { return m_release.OnWorker(); }

    HarrisConnection* m_connection;
    HANDLE m_workerFinished;
    bool m_connected;        // the last Connect succeeded and no Disconnect came since
    bool m_tearingDown;      // a teardown is sending its PlaylistClosed notices
    bool m_workerRunning;    // a worker was started and has not been waited for
    LouthApi* m_api;
    PollWaitApi* m_waitApi = nullptr;
    unsigned m_pollIntervalMs;
    unsigned m_connectPauseMs;
    KelWorkerRelease m_release;     // a last Release made inside a notification
};
