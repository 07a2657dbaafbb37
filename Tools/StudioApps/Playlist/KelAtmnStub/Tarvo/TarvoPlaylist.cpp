/*
 * Keeps a counted list of schedule entries and moves each through its statuses as the clock passes
 * its on-air window, telling the attached sink about changes. AddEntry takes a reference that
 * Clear, PurgeDone or the destructor gives back. UpdateStatus asks an entry for its AirState,
 * writes the new status into it and counts the finished ones, which stay listed until PurgeDone or
 * Clear removes them. Without a sink the same state changes happen silently.
 */
#include "TarvoPlaylist.h"

TarvoPlaylist::TarvoPlaylist(const String& name, const TarvoClock* clock)
    : m_doneCount(0), m_refreshCycles(0), m_clock(clock ? clock : &TarvoSystemClock())
{
    m_id = 0;
    m_name = name;
}

TarvoPlaylist::~TarvoPlaylist()
{
    ReleaseAll();
}

void TarvoPlaylist::SetClock(const TarvoClock* clock)
{
    m_clock = clock ? clock : &TarvoSystemClock();
}

void TarvoPlaylist::ReleaseAll()
{
    m_entries.reset();
    while (!m_entries.atEnd())
    {
        m_entries.iterator()->Release();
        m_entries.remove();
    }
    m_doneCount = 0;
}

void TarvoPlaylist::SetSink(IKelAtmnEventSink* sink)
{
    m_sink = KelComPtr<IKelAtmnEventSink>(sink);
}

void TarvoPlaylist::CloseSink()
{
    if (!m_sink)
        return;
    m_sink->Fire_PlaylistChange(Interface(), PlaylistClosed);
    m_sink.Reset();
}

void TarvoPlaylist::AddEntry(TarvoPlaylistEntry* entry)
{
    if (!entry)
        return;
    // The reference is taken before the append, so the list never holds an uncounted pointer; if
    // append throws, it is given back and the caller's own count is unchanged.
    entry->AddRef();
    try
    {
        m_entries.append(entry);
    }
    catch (...)
    {
        entry->Release();
        throw;
    }
    if (m_sink)
        m_sink->Fire_EntryChange(Interface(), entry->Interface(), EntryAdded);
}

void TarvoPlaylist::Clear()
{
    m_entries.reset();
    while (!m_entries.atEnd())
    {
        TarvoPlaylistEntry* entry = m_entries.iterator();
        if (m_sink)
            m_sink->Fire_EntryChange(Interface(), entry->Interface(), EntryRemoved);
        // The notice goes out before the entry leaves the list and is released, so the sink gets a
        // live object.
        m_entries.remove();
        entry->Release();
    }
    m_doneCount = 0;
}

void TarvoPlaylist::PurgeDone()
{
    m_entries.reset();
    while (!m_entries.atEnd())
    {
        TarvoPlaylistEntry* entry = m_entries.iterator();
        __TR_Status status = Unknown;
        entry->GetStatus(&status);
        if (status != Done)
        {
            // Only a kept entry needs a Step; after remove the loop tests the cursor again without
            // one.
            m_entries.Step();
            continue;
        }
        if (m_sink)
            m_sink->Fire_EntryChange(Interface(), entry->Interface(), EntryRemoved);
        m_entries.remove();
        entry->Release();
        if (m_doneCount > 0)
            --m_doneCount;
    }
}

void TarvoPlaylist::UpdateStatus()
{
    SYSTEMTIME now;
    m_clock->UtcNow(&now);
    UpdateStatus(now);
}

void TarvoPlaylist::UpdateStatus(const SYSTEMTIME& now)
{
    // Decided from the count before this cycle. With a threshold of 3 the count starts cycles at
    // 0, 1, 2, 3, 4, so every fifth cycle refreshes, after the entry notices.
    const bool refresh = m_refreshCycles > TarvoRefreshAfter;
    TList<TarvoPlaylistEntry*>::Iterator walk(m_entries);
    for (; !walk.atEnd(); walk.Step())
    {
        TarvoPlaylistEntry* entry = walk.iterator();
        __TR_Status status = Unknown;
        entry->GetStatus(&status);
        LONG state = entry->AirState(now);
        // A zero-length entry, or one whose window passed between two cycles, never shows state 0:
        // it goes from Pending straight to Done with no on-air notice.
        if (state == 0 && status != Done && status != Running)
        {
            entry->SetStatus(Running);
            if (m_sink && entry->IsPrimary())
                m_sink->Fire_EntryOnAir(Interface(), entry->Interface(), entry->Segment());
            if (m_sink)
                m_sink->Fire_EntryChange(Interface(), entry->Interface(), EntryChanged);
        }
        else if (state == 1 && (status == Running || status == Pending))
        {
            entry->SetStatus(Done);
            if (m_sink)
                m_sink->Fire_EntryChange(Interface(), entry->Interface(), EntryChanged);
            ++m_doneCount;
        }
    }
    if (refresh)
    {
        if (m_sink)
            m_sink->Fire_PlaylistRefresh(Interface(), 0);
        m_refreshCycles = 0;
    }
    else
    {
        ++m_refreshCycles;
    }
}

TarvoPlaylistEntry* TarvoPlaylist::EntryAt(int32_t index) const
{
    TList<TarvoPlaylistEntry*>::ConstIterator walk(m_entries);
    for (int32_t i = 0; !walk.atEnd(); walk.Step(), ++i)
        if (i == index)
            return walk.iterator();
    return nullptr;
}
