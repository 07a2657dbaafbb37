#include "Louth.h"

#include <memory>

#include "KelBstr.h"
#include "KelEnumAtmnPlaylist.h"
#include "KelErr.h"
#include "KelScopedFlag.h"
#include "KelXml.h"
#include "PollRhythm.h"

#include <chrono>

Louth::Louth()
    : BaseThread(0xFFFFFFFFu), m_connection(nullptr), m_workerFinished(nullptr), m_connected(false),
      m_tearingDown(false), m_workerRunning(false), m_api(nullptr), m_pollIntervalMs(HarrisConnection::PollIntervalMs),
      m_connectPauseMs(HarrisConnection::ConnectPauseMs)
{
}

Louth::~Louth()
{
    // FinalRelease has disconnected; this covers an object destroyed some other way.
    DisconnectImpl();
}

HRESULT Louth::InternalQueryInterface(REFIID iid, void** ppv)
{
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ILouth))
        *ppv = static_cast<ILouth*>(this);
    else if (IsEqualIID(iid, IID_IKelEventSource))
        *ppv = static_cast<IKelEventSource*>(this);
    else if (IsEqualIID(iid, IID_IKelAtmn))
        *ppv = static_cast<IKelAtmn*>(this);
    else if (IsEqualIID(iid, IID_IKelLouthReadings))
        *ppv = static_cast<IKelLouthReadings*>(this);
    else
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

bool Louth::FinalRelease(const KelFrameDelete& destroy)
{
    if (m_release.Defer(destroy))
    {
        stop();   // the worker finishes the release once the notification has returned
        return false;
    }
    try
    {
        DisconnectImpl();
    }
    catch (...)
    {
        KEL_TRACE("Louth::FinalRelease failed");
    }
    return true;
}

HRESULT STDMETHODCALLTYPE Louth::AdviseSink(IKelEventSink* pSink)
{
    const KelComPtr<IKelAtmn> self(this);   // a sink's last Release takes effect on return
    if (!pSink)
        return E_POINTER;
    if (!m_connected || !m_connection)
        return KEL_E_LOUTH_CONNECT;
    if (m_workerRunning)
        return CONNECT_E_ADVISELIMIT;
    KelComPtr<IKelAtmnEventSink> sink;
    HRESULT hr = KelComPtr<IKelAtmnEventSink>::Query(pSink, IID_IKelAtmnEventSink, sink);
    if (hr < 0)
        return hr;
    m_connection->SetSink(sink.Get());
    // Set before the worker exists, so that the worker may read it. When no thread
    // could be made there is no polling; Disconnect then waits for nothing.
    m_workerRunning = true;
    if (start() != BaseThread::StartOk)
        m_workerRunning = false;
    return KEL_S_OK;
}

void Louth::run()
{
    m_release.Enter();
    PollRhythm rhythm(m_pollIntervalMs);
    auto nowUs = [] {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    };
    {
        // Lives for the loop only: the timer or the raised resolution is given back on
        // every way out of it, before the teardown below.
        PollWait pause(stopEvent(), m_waitApi ? *m_waitApi : PollWaitDefaultApi());
        for (;;)
        {
            const std::int64_t waitUs = rhythm.NextWaitUs(nowUs());
            if (pause.Wait(waitUs, rhythm.IntervalMs(), rhythm.Continues()) == BaseThread::WaitStopped)
                break;
            // Poll reports its own failures; nothing thrown may end the worker without
            // the finished signal that Disconnect waits for.
            try
            {
                m_connection->Poll();
            }
            catch (const VunException& e)
            {
                KEL_TRACE("Louth poll failed: %s", e.message());
            }
            catch (...)
            {
                KEL_TRACE("Louth poll failed");
            }
        }
    }
    m_release.Leave();
    if (m_release.Deferred())
    {
        // The last Release came inside a notification: this thread is the worker, so
        // there is nothing to wait for; the teardown, then the object is freed.
        m_workerRunning = false;
        try
        {
            DisconnectImpl();
        }
        catch (...)
        {
            KEL_TRACE("Louth: closing after the last release failed");
        }
        m_release.Finish(detachThread());   // the object is gone after this
        return;
    }
    SetEvent(m_workerFinished);
}

HRESULT STDMETHODCALLTYPE Louth::Connect(BSTR xmlParams)
{
    // From a PlaylistClosed notice of a teardown still under way, the new link would
    // be made while the old one is being closed.
    if (OnWorkerThread() || m_tearingDown)
        return E_UNEXPECTED;
    const KelComPtr<IKelAtmn> self(this);   // a sink's last Release takes effect on return
    try
    {
        return ConnectImpl(xmlParams);
    }
    catch (...)
    {
        KEL_TRACE("Louth::Connect failed");
        return KEL_E_LOUTH_CONNECT;
    }
}

HRESULT Louth::ConnectImpl(BSTR xmlParams)
{
    // A second Connect ends the first link fully (worker, PlaylistClosed, vendor
    // connection) before the new one is made: nothing of the old one is left behind.
    DisconnectImpl();

    String text(KelAnsiFromBstr(xmlParams));
    CMemXMLSrc source;
    source.SetMemPtr(text);
    CXMLDoc doc;
    doc.Parse(source);
    CElementNode root = doc.GetRootElement();

    m_connection = new HarrisConnection(m_api ? *m_api : LouthDefaultApi());
    m_connection->SetConnectPause(m_connectPauseMs);
    HRESULT hr = m_connection->Connect(root);
    if (hr < 0)
        return hr;   // connect failed: the connection object stays, no event, no worker
    m_workerFinished = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_connected = true;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE Louth::Disconnect()
{
    if (OnWorkerThread())
        return E_UNEXPECTED;
    const KelComPtr<IKelAtmn> self(this);   // a sink's last Release takes effect on return
    try
    {
        DisconnectImpl();
    }
    catch (...)
    {
        KEL_TRACE("Louth::Disconnect failed");
    }
    return KEL_S_OK;
}

void Louth::DisconnectImpl()
{
    if (m_workerRunning)
    {
        stop();
        WaitForSingleObject(m_workerFinished, INFINITE);
        joinThread(INFINITE);
        // A worker that ended by itself (its wait failed) never saw this stop: taken
        // back, or the next worker's first wait would end at once.
        wait(0);
        m_workerRunning = false;
    }
    // This call owns the teardown: the fields are cleared before Close sends its
    // PlaylistClosed notices, so a Disconnect, Connect or last Release the host makes
    // from one of them finds no link half-closed under this one.
    std::unique_ptr<HarrisConnection> connection(m_connection);
    m_connection = nullptr;
    HANDLE finished = m_workerFinished;
    m_workerFinished = nullptr;
    m_connected = false;
    if (connection)
    {
        const KelScopedFlag running(m_tearingDown);
        connection->Close();
        connection.reset();
    }
    if (finished)
        CloseHandle(finished);
}

HRESULT STDMETHODCALLTYPE Louth::IsConnected()
{
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE Louth::GetSystemTime(__TR_Date* pDate, __TR_TimeCode* pTime)
{
    if (!pDate || !pTime)
        return E_POINTER;
    if (!m_connection)
        return KEL_E_LOUTH_CONNECT;   // no clock was ever read: outputs untouched
    TimeStamp now = m_connection->SystemTime();
    pDate->m_nYear = now.year();
    pDate->m_nMonth = now.month();
    pDate->m_nDay = now.day();
    pTime->m_lHour = now.hour();
    pTime->m_lMinute = now.minute();
    pTime->m_lSecond = now.second();
    pTime->m_lFrame = now.frame();
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE Louth::GetEventReadings(ULONG* pMalformedLists, ULONG* pMalformedSince, ULONG* pLastWhole)
{
    if (!pMalformedLists || !pMalformedSince || !pLastWhole)
        return E_POINTER;
    // The connection changes only on this thread (Connect, Disconnect).
    const HarrisConnection::ReadingHealth h = m_connection ? m_connection->Health() : HarrisConnection::ReadingHealth();
    *pMalformedLists = h.malformedLists;
    *pMalformedSince = h.malformedSince;
    *pLastWhole = h.lastWholeEvents;
    return m_connection ? KEL_S_OK : KEL_E_LOUTH_CONNECT;
}

HRESULT STDMETHODCALLTYPE Louth::GetStatusReadings(ULONG* pWholeCount, ULONG* pMalformedCount, ULONG* pLastMalformed)
{
    if (!pWholeCount || !pMalformedCount || !pLastMalformed)
        return E_POINTER;
    const HarrisConnection::ReadingHealth h = m_connection ? m_connection->Health() : HarrisConnection::ReadingHealth();
    *pWholeCount = h.statusWhole;
    *pMalformedCount = h.statusMalformed;
    *pLastMalformed = h.lastStatusMalformed;
    return m_connection ? KEL_S_OK : KEL_E_LOUTH_CONNECT;
}

HRESULT STDMETHODCALLTYPE Louth::GetPlaylist(IKelEnumAtmnPlaylist** ppEnumPlaylist)
{
    if (!ppEnumPlaylist)
        return E_POINTER;
    *ppEnumPlaylist = nullptr;
    try
    {
        // A half-filled enumerator gives back the references it took when its owner goes.
        KelComPtr<KelEnumAtmnPlaylist> e = KelComPtr<KelEnumAtmnPlaylist>::Adopt(new KelEnumAtmnPlaylist);
        // Without a connection the enumerator is empty: its first Next ends the walk.
        if (m_connection)
        {
            TList<HarrisPlaylist*>::Iterator it(m_connection->Playlists());
            for (; !it.atEnd(); it.Step())
                e->AddPlaylist(it.iterator()->Interface());
        }
        return e->QueryInterface(IID_IKelEnumAtmnPlaylist, reinterpret_cast<void**>(ppEnumPlaylist));
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}
