#include "Tarvo.h"

#include <memory>
#include <new>

#include "KelBstr.h"
#include "KelErr.h"
#include "KelScopedFlag.h"
#include "KelXml.h"

#ifndef CONNECT_E_ADVISELIMIT
#define CONNECT_E_ADVISELIMIT ((HRESULT)0x80040201L)
#endif

namespace
{
HRESULT FailureFromException(const char* where)
{
    try
    {
        throw;
    }
    catch (const std::bad_alloc&)
    {
        KEL_TRACE("Tarvo::%s: out of memory", where);
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        KEL_TRACE("Tarvo::%s: unexpected failure", where);
        return E_UNEXPECTED;
    }
}
}

Tarvo::Tarvo()
    : BaseThread(0xFFFFFFFFu),
      m_readPosition(0),
      m_workerDone(nullptr),
      m_endOfFile(false),
      m_clock(&TarvoSystemClock()),
      m_search(nullptr),
      m_waitInterval(TarvoWaitIntervalMs),
      m_passCount(0),
      m_workerStarted(false),
      m_tearingDown(false),
      m_loadingFirstChunk(false)
{
    m_importFileTime.dwLowDateTime = 0;
    m_importFileTime.dwHighDateTime = 0;
}

Tarvo::~Tarvo()
{
    // FinalRelease has stopped the worker and released the playlist; this only
    // covers an object destroyed some other way.
    if (m_workerDone)
        CloseHandle(m_workerDone);
}

HRESULT Tarvo::InternalQueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ITarvo))
        *ppv = static_cast<ITarvo*>(this);
    else if (IsEqualIID(iid, IID_IKelAtmn))
        *ppv = static_cast<IKelAtmn*>(this);
    else if (IsEqualIID(iid, IID_IKelEventSource))
        *ppv = static_cast<IKelEventSource*>(this);
    else
        return E_NOINTERFACE;
    return S_OK;
}

bool Tarvo::FinalRelease(const KelFrameDelete& destroy)
{
    if (m_release.Defer(destroy))
    {
        stop();   // the worker finishes the release once the notification has returned
        return false;
    }
    try
    {
        Teardown();
    }
    catch (...)
    {
        FailureFromException("FinalRelease");
    }
    return true;
}

void Tarvo::SetClock(const TarvoClock* clock)
{
    m_clock = clock ? clock : &TarvoSystemClock();
    if (m_playlist)
        m_playlist->SetClock(m_clock);
}

void Tarvo::SetFolderSearch(TarvoFolderSearch* search)
{
    m_search = search;
}

void Tarvo::SetWaitInterval(unsigned ms)
{
    m_waitInterval = ms;
}

void Tarvo::SetReadPosition(LONG offset)
{
    m_readPosition = offset < 0 ? 0 : offset;
    m_endOfFile = false;
}

void Tarvo::Teardown()
{
    // Only a worker that really started signals workerDone: waiting without one
    // would never end.
    if (m_workerStarted)
    {
        stop();
        WaitForSingleObject(m_workerDone, INFINITE);
        joinThread(INFINITE);   // the thread itself, not only its run(), has ended
        m_workerStarted = false;
    }
    // This call owns the teardown: the fields are cleared before the notices go
    // out, so a Disconnect, Connect or last Release the host makes from one of them
    // finds nothing half-closed under this one.
    KelComPtr<TarvoPlaylist> playlist(std::move(m_playlist));
    HANDLE done = m_workerDone;
    m_workerDone = nullptr;
    if (playlist)
    {
        const KelScopedFlag running(m_tearingDown);
        // Without a sink both only drop what is held, with no notices.
        playlist->Clear();
        playlist->CloseSink();
        playlist.Reset();
    }
    if (done)
        CloseHandle(done);
}

HRESULT STDMETHODCALLTYPE Tarvo::Connect(BSTR xmlParams)
{
    // Called from a notification on the worker thread, closing the first
    // connection would wait for the worker, that is for itself, without end:
    // refused, the connection stays as it is.  From a notice of a teardown still
    // under way, the new connection would be made while the old one is closed; from
    // one of the first chunk's, the playlist that load is filling would be replaced.
    if (OnWorkerThread() || m_tearingDown || m_loadingFirstChunk)
        return E_UNEXPECTED;
    const KelComPtr<IKelAtmn> self(this);   // a sink's last Release takes effect on return
    try
    {
        // A second Connect without Disconnect: the first connection is closed as
        // Disconnect closes it (worker joined, entries removed, playlist closed),
        // then the object connects anew.
        Teardown();

        CMemXMLSrc source;
        source.SetMemPtr(String(KelAnsiFromBstr(xmlParams)));
        CXMLDoc doc;
        doc.Parse(source);
        String folder;
        for (CElementNode param = doc.GetRootElement()("Params")("Param"); !param.IsNull();
             param = param.GetNextSibling())
        {
            if (param["name"].GetValue().Compare("importPath") == 0)
            {
                folder = param["value"].GetValue();
                break;
            }
        }

        FILETIME midnight = TarvoLocalMidnight(*m_clock);
        std::unique_ptr<TarvoFolderSearch> own;
        TarvoFolderSearch* search = m_search;
        if (!search)
        {
            own.reset(TarvoNewWin32Search());
            search = own.get();
        }
        String name;
        FILETIME localWrite = {0, 0};
        if (TarvoChooseFile(*search, folder, midnight, name, localWrite))
            m_importFileTime = localWrite;
        else
            name = "";

        m_importFile = folder + "\\" + name;
        m_readPosition = 0;
        m_endOfFile = false;
        m_passCount = 0;
        m_workerDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        // The name less its last four characters (".txt"); a name of four
        // characters or fewer gives an empty name: Left of a count <= 0 is empty,
        // so nothing before the name is ever read.
        m_playlist = KelComPtr<TarvoPlaylist>::Adopt(new TarvoPlaylist(name.Left(name.Length() - 4), m_clock));
        return KEL_S_OK;
    }
    catch (...)
    {
        return FailureFromException("Connect");
    }
}

HRESULT STDMETHODCALLTYPE Tarvo::Disconnect()
{
    // Without Connect, or a second time, there is nothing to stop or close.
    try
    {
        // Called from a notification on the worker thread, the worker would wait
        // for itself without end; from one of the first chunk's notices, the
        // playlist would be emptied under the load that is walking it: refused,
        // the connection stays as it is.
        if (OnWorkerThread() || m_loadingFirstChunk)
            return E_UNEXPECTED;
        const KelComPtr<IKelAtmn> self(this);   // a sink's last Release takes effect on return
        Teardown();
        return KEL_S_OK;
    }
    catch (...)
    {
        return FailureFromException("Disconnect");
    }
}

HRESULT STDMETHODCALLTYPE Tarvo::IsConnected()
{
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE Tarvo::GetSystemTime(__TR_Date* pDate, __TR_TimeCode* pTime)
{
    if (!pDate || !pTime)
        return E_POINTER;
    SYSTEMTIME now;
    m_clock->UtcNow(&now);
    pDate->m_nYear = now.wYear;
    pDate->m_nMonth = now.wMonth;
    pDate->m_nDay = now.wDay;
    pTime->m_lHour = now.wHour;
    pTime->m_lMinute = now.wMinute;
    pTime->m_lSecond = now.wSecond;
    pTime->m_lFrame = 0;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE Tarvo::GetPlaylist(IKelEnumAtmnPlaylist**)
{
    return KEL_E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE Tarvo::AdviseSink(IKelEventSink* pSink)
{
    // The first chunk's notices go out on this thread: a sink's last Release made
    // inside one takes effect when this call returns.
    const KelComPtr<IKelAtmn> self(this);
    try
    {
        if (!pSink)
            return E_POINTER;
        // Before Connect (or after Disconnect) there is no playlist to take the sink.
        if (!m_playlist)
            return E_UNEXPECTED;
        // A second registration is refused until Disconnect: taking it would leak
        // the first sink, load on this thread while the worker runs, and start a
        // second worker.
        if (m_playlist->HasSink() || m_workerStarted)
            return CONNECT_E_ADVISELIMIT;

        KelComPtr<IKelAtmnEventSink> sink;
        HRESULT hr = KelComPtr<IKelAtmnEventSink>::Query(pSink, IID_IKelAtmnEventSink, sink);
        if (FAILED(hr))
            return hr;
        m_playlist->SetSink(sink.Get());

        {
            // The chunk's EntryAdded notices go out from inside this load, on the
            // host's thread: a Disconnect or Connect made from one is refused.
            const KelScopedFlag loading(m_loadingFirstChunk);
            Load();
        }
        m_passCount = 0;
        // Only a worker that really started will signal workerDone.  Set before the
        // worker exists, so that the worker may read it.
        m_workerStarted = true;
        if (start() != StartOk)
            m_workerStarted = false;
        return KEL_S_OK;
    }
    catch (...)
    {
        return FailureFromException("AdviseSink");
    }
}

void Tarvo::Load()
{
    if (!m_playlist)
        return;
    SYSTEMTIME now;
    m_clock->UtcNow(&now);
    KEL_TRACE("Loading the next chunk ...");

    TextFile file;
    // A file that cannot be opened reads as empty: no entry, the end reached.
    if (file.Open(m_importFile, File::modeReadShared) && file.Seek(m_readPosition, File::seekBegin))
    {
        const TarvoLoadTime at(*m_clock);
        String line = file.Read();
        while (!file.IsEOF())
        {
            if (m_playlist->EntryCount() >= TarvoChunkLimit)
                break;
            // The loader's own reference, released whether or not the playlist took one.
            KelComPtr<TarvoPlaylistEntry> entry = KelComPtr<TarvoPlaylistEntry>::Adopt(new TarvoPlaylistEntry());
            if (entry->ParseLine(line, at) && entry->AirState(now) != 1)
                m_playlist->AddEntry(entry.Get());
            long position = file.Position();
            // Offsets are 32-bit: a file beyond 2 GiB ends the reading there.
            if (position < 0 || position > 0x7FFFFFFFL)
            {
                m_endOfFile = true;
                break;
            }
            m_readPosition = (LONG)position;
            line = file.Read();
        }
        file.Close();
    }
    if (m_playlist->EntryCount() < TarvoChunkLimit)
        m_endOfFile = true;
    KEL_TRACE("...loaded count = %d", (int)m_playlist->EntryCount());
}

void Tarvo::Restart()
{
    if (m_playlist)
        m_playlist->Clear();
    m_readPosition = 0;
    m_endOfFile = false;
}

void Tarvo::CheckImportFile()
{
    std::unique_ptr<TarvoFolderSearch> own;
    TarvoFolderSearch* search = m_search;
    if (!search)
    {
        own.reset(TarvoNewWin32Search());
        search = own.get();
    }
    FILETIME localWrite;
    if (!TarvoFileLocalWriteTime(*search, m_importFile, localWrite))
        return;
    if (CompareFileTime(&localWrite, &m_importFileTime) != 0)
    {
        m_importFileTime = localWrite;
        Restart();
        Load();
    }
}

void Tarvo::RunPass()
{
    if (!m_playlist)
        return;
    try
    {
        if (++m_passCount >= TarvoCheckPeriod)
        {
            CheckImportFile();
            m_passCount = 0;
        }
        m_playlist->UpdateStatus();
        if (m_playlist->DoneCount() >= TarvoPurgeThreshold && !m_endOfFile)
        {
            m_playlist->PurgeDone();
            Load();
        }
    }
    catch (...)
    {
        FailureFromException("RunPass");
    }
}

void Tarvo::run()
{
    m_release.Enter();
    while (wait(m_waitInterval) != WaitStopped)
        RunPass();
    m_release.Leave();
    if (m_release.Deferred())
    {
        // The last Release came inside a notification: this thread is the worker, so
        // there is nothing to wait for; the teardown, then the object is freed.
        m_workerStarted = false;
        try
        {
            Teardown();
        }
        catch (...)
        {
            FailureFromException("FinalRelease");
        }
        m_release.Finish(detachThread());   // the object is gone after this
        return;
    }
    SetEvent(m_workerDone);
}
