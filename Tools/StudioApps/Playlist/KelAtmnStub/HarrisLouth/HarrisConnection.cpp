#include "HarrisConnection.h"

#include <algorithm>
#include <cstring>

#include "KelErr.h"

namespace {
// The day number of 1 January 1900, day 0 of the system status record's date.
const int32_t kFirstOf1900 = julianDay(1900, 1, 1);
// The status poll's result for a reply of the wrong size.
const unsigned char kStatusWrongSize = 4;

// Now as a reading time: 0 stands for none.
uint32_t ReadingTick()
{
    const uint32_t t = GetTickCount();
    return t ? t : 1u;
}
}

HarrisConnection::HarrisConnection(LouthApi& api)
    : m_api(api), m_handle(0), m_systemTime(0), m_refreshCounter(0),
      m_updateCounter(0), m_connectPauseMs(ConnectPauseMs), m_cyclePlaylists(0),
      m_cycleInStep(false), m_clockDate(-1), m_clockDay(0), m_malformedLists(0), m_malformedSince(0),
      m_lastWholeEvents(0), m_statusWhole(0), m_statusMalformed(0), m_lastStatusMalformed(0)
{
    std::memset(m_systemStatus, 0, sizeof m_systemStatus);
    std::memset(m_listStatus, 0, sizeof m_listStatus);
    std::memset(m_request, 0, sizeof m_request);
    std::memset(m_reply, 0, sizeof m_reply);
    std::memset(m_malformed, 0, sizeof m_malformed);
    std::memset(m_cycleRows, 0, sizeof m_cycleRows);
}

HarrisConnection::~HarrisConnection()
{
    // Close has normally emptied the list; a connection destroyed without it still
    // gives back every playlist reference it holds.
    TList<HarrisPlaylist*>::Iterator it(m_playlists);
    for (; !it.atEnd(); it.Step())
        it.iterator()->Release();
}

bool HarrisConnection::IsPlaylistActive(const String& name, const CElementNode& root)
{
    CElementNode lists = root("Playlists");
    unsigned n = lists.GetChildrenCount();
    for (unsigned i = 0; i < n; ++i)
    {
        CElementNode child = lists(i);
        if (child["active"].GetValue().Compare("true") == 0
            && child["name"].GetValue().Compare(name) == 0)
            return true;
    }
    return false;
}

HRESULT HarrisConnection::Connect(const CElementNode& root)
{
    String server;
    String client;
    CElementNode params = root("Params");
    unsigned n = params.GetChildrenCount();
    for (unsigned i = 0; i < n; ++i)
    {
        CElementNode child = params(i);
        String name = child["name"].GetValue();
        if (name.Compare("server") == 0)
            server = child["value"].GetValue();
        else if (name.Compare("client") == 0)
            client = child["value"].GetValue();
    }

    char errorText[256] = {0};
    m_handle = m_api.Connect(server, client, errorText);
    if (m_handle == 0)
    {
        KEL_TRACE("Failed to connect to Louth system\n");
        KEL_EVENT(KEL_E_LOUTH_CONNECT, "HarrisLouth");
        return KEL_E_LOUTH_CONNECT;
    }

    Sleep(m_connectPauseMs);

    if (Poll() != 0)
    {
        KEL_EVENT(KEL_E_LOUTH_CONNECT, "HarrisLouth");
        // No worker will ever use this link (the object stays in the connect-failed
        // state), so it is closed now rather than left open until Disconnect.
        m_api.Close(m_handle);
        m_handle = 0;
        return KEL_E_LOUTH_STATUS;
    }

    for (int list = 1; list <= ListCount; ++list)
    {
        if (m_listStatus[list - 1][0] != 3)
            continue;
        String name;
        name.Format("Play List%d", list);
        if (!IsPlaylistActive(name, root))
            continue;
        KEL_TRACE("Discovered Playlist: %s", name.c_str());
        m_playlists.append(new HarrisPlaylist(list, name, String()));
    }
    return KEL_S_OK;
}

void HarrisConnection::SetSink(IKelAtmnEventSink* sink)
{
    m_sink = KelComPtr<IKelAtmnEventSink>(sink);
}

TimeStamp HarrisConnection::SystemTime() const
{
    const uint64_t packed = m_systemTime.load(std::memory_order_acquire);
    const uint32_t parts = (uint32_t)packed;
    return TimeStamp::OnDay((int32_t)(uint32_t)(packed >> 32), (int32_t)(parts >> 24), (int32_t)((parts >> 16) & 0xFF),
                            (int32_t)((parts >> 8) & 0xFF), (int32_t)(parts & 0xFF), 30);
}

int32_t HarrisConnection::Poll()
{
    m_api.ReadStatus(m_handle, -1, m_systemStatus);
    m_api.ReadStatus(m_handle, 0, &m_listStatus[0][0]);
    unsigned char result = m_api.StatusResult(m_handle);
    if (result != 1)
    {
        if (result == kStatusWrongSize)
        {
            m_statusMalformed.fetch_add(1, std::memory_order_relaxed);
            m_lastStatusMalformed.store(ReadingTick(), std::memory_order_relaxed);
        }
        KEL_TRACE("Error in GetStatus().  Return code = %d", (int)result);
        return -1;
    }
    // One thread polls at a time: a load and a store, no locked increment.
    m_statusWhole.store(m_statusWhole.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // The date changes once a day: its calendar conversion is made when it does.
    const int32_t date = int32_t(m_systemStatus[12]) | (int32_t(m_systemStatus[13]) << 8);
    if (date != m_clockDate)
    {
        m_clockDay = calendarDayNumber(kFirstOf1900 + date);
        m_clockDate = date;
    }
    const TimeStamp now = TimeStamp::OnDay(m_clockDay, m_systemStatus[5], m_systemStatus[4],
                                           m_systemStatus[3], m_systemStatus[2], 30);
    m_systemTime.store((uint64_t)(uint32_t)now.dayNumber() << 32 | (uint64_t)(uint32_t)now.hour() << 24 |
                           (uint64_t)(uint32_t)now.minute() << 16 | (uint64_t)(uint32_t)now.second() << 8 |
                           (uint64_t)(uint32_t)now.frame(),
                       std::memory_order_release);

    m_refreshCounter += PollIntervalMs;
    m_updateCounter += PollIntervalMs;
    if (m_refreshCounter >= RefreshPeriodMs)
    {
        RefreshPass();
        m_refreshCounter = 0;
    }
    if (m_updateCounter >= PollIntervalMs)
    {
        UpdateCycle();
        m_updateCounter = 0;
    }
    return 0;
}

void HarrisConnection::RefreshPass()
{
    if (!m_sink)
        return;
    TList<HarrisPlaylist*>::Iterator it(m_playlists);
    for (; !it.atEnd(); it.Step())
        m_sink->Fire_PlaylistRefresh(it.iterator()->Interface(), 0);
}

void HarrisConnection::UpdateCycle()
{
    // The change bytes of every record (1 and 2, 40 and 41), and whether any moved since
    // the last cycle.  Only equality matters here, so two 16-bit loads a record do, in
    // 32 bits: HarrisPlaylist::PackChangeBytes (four byte loads into 64 bits) costs the
    // quiet poll a sixth more.
    uint32_t rows[ListCount];
    uint32_t moved = 0;
    for (int i = 0; i < ListCount; ++i)
    {
        uint16_t low, high;
        std::memcpy(&low, &m_listStatus[i][1], 2);
        std::memcpy(&high, &m_listStatus[i][40], 2);
        rows[i] = uint32_t(low) | (uint32_t(high) << 16);
        moved |= rows[i] ^ m_cycleRows[i];
    }
    if (moved == 0 && m_cycleInStep && m_cyclePlaylists == m_playlists.count())
        return;

    // Every list is looked at; the quiet ones cost a comparison here.
    m_cycleInStep = false;   // until this cycle has run to its end
    bool inStep = true;
    m_playlists.forEach([&](HarrisPlaylist* playlist) {
        const int32_t list = playlist->ListNumber();
        if (list < 1 || list > ListCount)
            return;
        if (!playlist->ChangeBytesMoved(m_listStatus[list - 1]))
        {
            // Back to the bytes of the last good reading: whatever moves next is new.
            m_malformed[list - 1].waitMs = 0;
            return;
        }
        UpdatePlaylist(*playlist);
        // A failed or malformed reading leaves the list to be asked again.
        if (playlist->ChangeBytesMoved(m_listStatus[list - 1]))
            inStep = false;
    });
    std::memcpy(m_cycleRows, rows, sizeof rows);
    m_cyclePlaylists = m_playlists.count();
    m_cycleInStep = inStep;
}

// A list whose change bytes moved.
void HarrisConnection::UpdatePlaylist(HarrisPlaylist& playlist)
{
    const int32_t list = playlist.ListNumber();
    const unsigned char* status = m_listStatus[list - 1];
    MalformedStreak& streak = m_malformed[list - 1];
    if (streak.waitMs > 0)
    {
        if (HarrisPlaylist::PackChangeBytes(status) != streak.failedBytes)
            streak.waitMs = 0;   // moved since the malformed reading: a new change
        else
        {
            streak.waitMs -= PollIntervalMs;
            if (streak.waitMs > 0)
                return;
        }
    }

    KEL_TRACE("\n\nUpdating playlist....");
    std::memset(m_request, 0, HarrisPlaylist::EventHeadSize);
    m_request[0] = 5;
    m_request[1] = 1;
    m_request[2] = (unsigned char)(list & 0xFF);
    m_request[3] = (unsigned char)((list >> 8) & 0xFF);
    m_request[4] = 0;
    m_request[5] = 0;
    m_request[6] = 44;
    m_request[7] = 0;
    // A failed exchange is no reading: the playlist keeps its picture and its change
    // counters, so the next poll asks again.  A request that was not sent has no
    // reply, whatever the reply buffer still holds from an earlier one.
    int32_t sent = m_api.SendRequest(m_handle, m_request, HarrisPlaylist::EventBufferSize);
    if (sent < 0)
    {
        KEL_TRACE("Playlist %d: event request not sent (result %d)", (int)list, (int)sent);
        return;
    }
    int32_t length = HarrisPlaylist::EventBufferSize;
    int32_t received = m_api.ReceiveReply(m_handle, m_reply, &length);
    if (received < 0 || length < HarrisPlaylist::EventHeadSize)
    {
        KEL_TRACE("Playlist %d: no event buffer received (result %d, %d bytes)", (int)list,
                  (int)received, (int)length);
        return;
    }
    size_t available = length > HarrisPlaylist::EventBufferSize ? (size_t)HarrisPlaylist::EventBufferSize
                                                                : (size_t)length;
    // A malformed reading is a failed exchange too, but one that a list may give
    // again and again: its re-reads are spaced out while the streak lasts.  The change
    // bytes are taken only once a reading has been applied.
    if (playlist.ApplyReading(m_reply, available, SystemTime(), m_sink.Get()) == HarrisPlaylist::ReadingMalformed)
    {
        if (streak.readings == 0)
            streak.delayMs = MalformedRetryFirstMs;
        else
            streak.delayMs = std::min<int32_t>(streak.delayMs * 2, MalformedRetryLastMs);
        streak.waitMs = streak.delayMs;
        streak.failedBytes = HarrisPlaylist::PackChangeBytes(status);
        if (streak.readings == 0)
        {
            streak.beganTick = ReadingTick();
            PublishMalformed();
            KEL_TRACE("Playlist %d: event buffer of %d bytes does not hold its %d records; reading ignored, "
                      "the list is read again in %d ms, then at growing intervals up to %d ms while this lasts",
                      (int)list, (int)available, (int)(int16_t)(m_reply[6] | (m_reply[7] << 8)),
                      (int)streak.delayMs, (int)MalformedRetryLastMs);
        }
        if (streak.readings < 0x7FFFFFFF)
            ++streak.readings;
        return;
    }
    playlist.TakeChangeBytes(status);
    m_lastWholeEvents.store(ReadingTick(), std::memory_order_relaxed);
    if (streak.readings > 0)
    {
        KEL_TRACE("Playlist %d: event buffer whole again after %d malformed readings; the list is read as usual",
                  (int)list, (int)streak.readings);
        std::memset(&streak, 0, sizeof streak);
        PublishMalformed();
    }
}

void HarrisConnection::PublishMalformed()
{
    uint32_t lists = 0, since = 0;
    for (int i = 0; i < ListCount; ++i)
    {
        const MalformedStreak& streak = m_malformed[i];
        if (streak.beganTick == 0)
            continue;   // whole: no streak under way
        lists |= 1u << i;
        // The earliest start, by tick differences, which survive the counter's wrap.
        if (!since || (int32_t)(streak.beganTick - since) < 0)
            since = streak.beganTick;
    }
    // The start first: a host that sees the lists finds their start already there.
    m_malformedSince.store(since, std::memory_order_relaxed);
    m_malformedLists.store(lists, std::memory_order_release);
}

HarrisConnection::ReadingHealth HarrisConnection::Health() const
{
    ReadingHealth h;
    h.malformedLists = m_malformedLists.load(std::memory_order_acquire);
    h.malformedSince = h.malformedLists ? m_malformedSince.load(std::memory_order_relaxed) : 0;
    h.lastWholeEvents = m_lastWholeEvents.load(std::memory_order_relaxed);
    h.statusWhole = m_statusWhole.load(std::memory_order_relaxed);
    h.statusMalformed = m_statusMalformed.load(std::memory_order_relaxed);
    h.lastStatusMalformed = m_lastStatusMalformed.load(std::memory_order_relaxed);
    return h;
}

HRESULT HarrisConnection::Close()
{
    m_playlists.reset();
    while (!m_playlists.atEnd())
    {
        HarrisPlaylist* playlist = m_playlists.iterator();
        if (m_sink)
            m_sink->Fire_PlaylistChange(playlist->Interface(), PlaylistClosed);
        m_playlists.remove();
        playlist->Release();
    }
    // A handle of 0 is no connection (never made, or closed after a failed first
    // status read): nothing to close.
    if (m_handle != 0)
    {
        m_api.Close(m_handle);
        m_handle = 0;
    }
    return KEL_S_OK;
}
