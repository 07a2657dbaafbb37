// TarvoPlaylist.h : the one playlist of a Tarvo object and its status cycle.
//
// Holds the loaded schedule entries (one counted reference each, in file order)
// and the host's sink, and reports every change to it.  No lock: the entry list
// and the counters are used by one thread at a time (see Tarvo.h).
#pragma once

#include <cstdint>

#include "KelAtmnPlaylist.h"
#include "KelComPtr.h"
#include "TList.h"
#include "TarvoClock.h"
#include "TarvoPlaylistEntry.h"

class TarvoPlaylist : public KelAtmnPlaylist
{
public:
    // The id is never assigned by the import: it is fixed at 0.  A null clock
    // means the computer's clock.
    explicit TarvoPlaylist(const String& name, const TarvoClock* clock = nullptr);
    // Releases whatever is still held (nothing after a Disconnect), without notices.
    ~TarvoPlaylist() override;

    // Stores the sink with a reference of its own (a sink already held is released).
    void SetSink(IKelAtmnEventSink* sink);
    // PlaylistClosed, then the sink is released; nothing without a sink.
    void CloseSink();
    // Adds a reference to the entry, appends it, then EntryAdded.
    void AddEntry(TarvoPlaylistEntry* entry);
    // EntryRemoved for every entry in list order, each released; doneCount 0.
    void Clear();
    // EntryRemoved for every Done entry, each released; doneCount lowered.
    void PurgeDone();
    // One status cycle at the clock's current moment.
    void UpdateStatus();
    // The same at a given moment (UTC).
    void UpdateStatus(const SYSTEMTIME& utcNow);

    int32_t EntryCount() const { return m_entries.count(); }
    uint32_t DoneCount() const { return m_doneCount; }
    uint32_t RefreshCycles() const { return m_refreshCycles; }
    bool HasSink() const { return static_cast<bool>(m_sink); }
    // The entry at a 0-based index, or null; no reference added.  For tests.
    TarvoPlaylistEntry* EntryAt(int32_t index) const;
    void SetClock(const TarvoClock* clock);

private:
    void ReleaseAll();

    TList<TarvoPlaylistEntry*> m_entries;
    uint32_t m_doneCount;
    uint32_t m_refreshCycles;
    KelComPtr<IKelAtmnEventSink> m_sink;
    const TarvoClock* m_clock;
};
