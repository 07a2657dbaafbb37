// Tarvo.h : the automation object of a station whose schedule arrives as text
// files in an import folder.
//
// Connect chooses the day's schedule file and makes the one playlist;
// AdviseSink hands the host's sink to the playlist, loads the first chunk on the
// caller's thread and starts the worker; the worker makes one pass a second
// (status cycle, refill, and every 61st pass a look at the file); Disconnect
// stops the worker, then removes every entry and closes the playlist.
//
// Threads: the playlist and the import fields are used by one thread at a time:
// the host's thread until the worker starts, the worker until it signals
// workerDone, the host's thread again after that.  No lock.
//
// The frame (KelComFrame.h) supplies the IUnknown methods; create objects with
// KelComObject<Tarvo>::Create or KelComAggObject<Tarvo>::Create.
#pragma once

#include "BaseThread.h"
#include "KelAtmnObject.h"
#include "KelComFrame.h"
#include "KelWorkerRelease.h"
#include "TarvoClock.h"
#include "TarvoFolder.h"
#include "TarvoPlaylist.h"

class Tarvo : public ITarvo, public KelEventSource, public IKelAtmn, public BaseThread
{
public:
    Tarvo();
    ~Tarvo() override;

    // ITarvo, IKelAtmn, IKelEventSource; IUnknown gives ITarvo; nothing else (no IDispatch).
    HRESULT InternalQueryInterface(REFIID iid, void** ppv);
    // The last reference released while connected: the worker is stopped and
    // joined and the playlist cleared and released here, as Disconnect does, so
    // the worker never touches a destroyed object.  Released inside a notification
    // on the worker thread, the worker cannot wait for itself: it is told to stop,
    // the call returns at once (false: not destroyed yet), and the worker, once its
    // pass has returned, does the same teardown and destroys the object itself.
    bool FinalRelease(const KelFrameDelete& destroy);

    // IKelAtmn.  On the host's thread the call that tears the connection down owns
    // the teardown: a Disconnect made from one of its EntryRemoved or PlaylistClosed
    // notices finds nothing left and returns KEL_S_OK, a Connect made there is
    // refused with E_UNEXPECTED.  While AdviseSink loads the first chunk, a
    // Disconnect or Connect made from one of its EntryAdded notices is refused with
    // E_UNEXPECTED and the load goes on.  Connect, Disconnect and AdviseSink hold a
    // reference to the object while they run, so a sink that lets the host's last
    // reference go inside a notice they send frees the object once they return.
    HRESULT STDMETHODCALLTYPE Connect(BSTR xmlParams) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE IsConnected() override;
    HRESULT STDMETHODCALLTYPE GetSystemTime(__TR_Date* pDate, __TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetPlaylist(IKelEnumAtmnPlaylist** ppEnumPlaylist) override;

    // IKelEventSource (Unadvise is the event source's: it only returns KEL_S_OK here).
    HRESULT STDMETHODCALLTYPE AdviseSink(IKelEventSink* pSink) override;

    // Schedule loading: the next chunk, back to the file's start, the periodic file check.
    void Load();
    void Restart();
    void CheckImportFile();

    // One pass of the worker (the status cycle, the refill, the file check every
    // 61st pass).  The worker calls it after each wait; tests call it directly,
    // with the worker kept waiting (SetWaitInterval(INFINITE)).
    void RunPass();

    // Seams.  The clock (null: the computer's), the folder search (null: Win32),
    // and the worker's wait between passes (the product's 1000 ms by default).
    // Set them before Connect; the pointers must outlive the object's use of them.
    void SetClock(const TarvoClock* clock);
    void SetFolderSearch(TarvoFolderSearch* search);
    void SetWaitInterval(unsigned ms);
    // Puts the reading at a byte offset that starts a line (benchmarks resume a
    // long file there); the end-of-file state is cleared.
    void SetReadPosition(LONG offset);

    // State, for tests and diagnostics.
    const String& ImportFile() const { return m_importFile; }
    FILETIME ImportFileTime() const { return m_importFileTime; }
    LONG ReadPosition() const { return m_readPosition; }
    bool EndOfFile() const { return m_endOfFile; }
    TarvoPlaylist* Playlist() const { return m_playlist.Get(); }
    unsigned PassCount() const { return m_passCount; }
    bool WorkerStarted() const { return m_workerStarted; }

protected:
    void run() override;

private:
    // Stops and joins the worker, clears and closes the playlist; safe in any state.
    void Teardown();
    // True on the running worker's own thread (inside a notification).
    bool OnWorkerThread() const { return m_release.OnWorker(); }

    KelComPtr<TarvoPlaylist> m_playlist;
    String m_importFile;
    FILETIME m_importFileTime;
    LONG m_readPosition;
    HANDLE m_workerDone;
    bool m_endOfFile;

    const TarvoClock* m_clock;
    TarvoFolderSearch* m_search;      // null: a Win32 search made for each use
    unsigned m_waitInterval;
    unsigned m_passCount;
    bool m_workerStarted;
    bool m_tearingDown;                // a teardown is sending its notices
    bool m_loadingFirstChunk;          // AdviseSink's load is sending its notices
    KelWorkerRelease m_release;        // a last Release made inside a notification
};
