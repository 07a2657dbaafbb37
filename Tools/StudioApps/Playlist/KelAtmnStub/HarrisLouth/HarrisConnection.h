// HarrisConnection.h : the Louth link behind a Louth object: the vendor connection,
// the status records of the last poll, the system clock, the discovered playlists,
// the host's sink and the poll counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "HarrisPlaylist.h"
#include "KelComPtr.h"
#include "KelXml.h"
#include "LouthApi.h"
#include "TList.h"
#include "ThreadLock.h"
#include "TimeStamp.h"

class HarrisConnection
{
public:
    enum
    {
        SystemStatusSize = 132,
        ListCount = 16,
        ListStatusSize = 51,
        PollIntervalMs = 33,
        RefreshPeriodMs = 60000,
        ConnectPauseMs = 100,
        // A list whose readings keep coming malformed is read again after these
        // nominal times (successful polls of 33 ms), doubling from the first to the last.
        MalformedRetryFirstMs = 1000,
        MalformedRetryLastMs = 30000
    };

    explicit HarrisConnection(LouthApi& api = LouthDefaultApi());
    virtual ~HarrisConnection();

    // Parameters, LouthConnect, the pause, the first status read and discovery.
    HRESULT Connect(const CElementNode& root);
    static bool IsPlaylistActive(const String& name, const CElementNode& root);
    // Keeps sink with a reference of its own, giving back the one held before.
    void SetSink(IKelAtmnEventSink* sink);
    // One heartbeat: 0 after a successful status read, -1 when it failed.
    int32_t Poll();
    // PlaylistClosed to the sink for every playlist, which is then released; the
    // vendor connection is closed.  Always KEL_S_OK.
    HRESULT Close();

    // The system clock of the last poll, read whole: one 64-bit word that the poll
    // stores and any thread loads, so it never mixes two polls and no lock is taken.
    TimeStamp SystemTime() const;
    unsigned char Handle() const { return m_handle; }
    TList<HarrisPlaylist*>& Playlists() { return m_playlists; }
    IKelAtmnEventSink* Sink() const { return m_sink.Get(); }
    int32_t RefreshCounter() const { return m_refreshCounter; }
    int32_t UpdateCounter() const { return m_updateCounter; }
    const unsigned char* ListStatus(int listNumber) const { return m_listStatus[listNumber - 1]; }

    // How the readings come, for the host's IKelLouthReadings: written by the poll,
    // read from any thread, each value whole.  Times are GetTickCount values, 0 for
    // none (a reading at tick 0 is dated 1); only readings that change something are
    // dated, so the quiet poll reads no clock.  Counts wrap at 2^32.
    struct ReadingHealth
    {
        uint32_t malformedLists;    // bit n - 1: list n's last event buffer came malformed
        uint32_t malformedSince;    // when the earliest of those runs began; 0 with no bit set
        uint32_t lastWholeEvents;   // the last event buffer applied whole
        uint32_t statusWhole;       // status readings that came whole since Connect
        uint32_t statusMalformed;   // status readings of the wrong size since Connect
        uint32_t lastStatusMalformed;
    };
    ReadingHealth Health() const;

    // Test seam: the pause between connecting and the first status read.
    void SetConnectPause(unsigned ms) { m_connectPauseMs = ms; }

private:
    HarrisConnection(const HarrisConnection&) = delete;
    HarrisConnection& operator=(const HarrisConnection&) = delete;

    void RefreshPass();
    void UpdateCycle();
    void UpdatePlaylist(HarrisPlaylist& playlist);

    // Malformed readings of one list in a row, and when to read it again.  The wait
    // holds back only the change bytes that gave the last malformed reading: bytes
    // that move are a new change of the list, read at once.
    struct MalformedStreak
    {
        int32_t readings;     // 0: the last reading was good
        int32_t delayMs;      // the current spacing of re-reads
        int32_t waitMs;       // nominal time left before the next one
        int64_t failedBytes;  // the change bytes of the last malformed reading (PackChangeBytes)
        uint32_t beganTick;   // when the first malformed reading of the streak came
    };
    // The malformed lists and the start of the earliest streak, published after a
    // streak begins or ends.
    void PublishMalformed();

    LouthApi& m_api;
    unsigned char m_handle;
    unsigned char m_systemStatus[SystemStatusSize];
    unsigned char m_listStatus[ListCount][ListStatusSize];
    // Day number in the high half; hour, minute, second and frame (each in range after
    // TimeStamp's carrying) a byte each in the low half.
    std::atomic<uint64_t> m_systemTime;
    TList<HarrisPlaylist*> m_playlists;
    KelComPtr<IKelAtmnEventSink> m_sink;
    int32_t m_refreshCounter;
    int32_t m_updateCounter;
    unsigned m_connectPauseMs;
    // The change bytes of every status record at the end of the last update cycle, and
    // whether every playlist was then in step with them: if so, a poll that brings the
    // same bytes has nothing to read and no playlist need be looked at.
    uint32_t m_cycleRows[ListCount];
    int32_t m_cyclePlaylists;
    bool m_cycleInStep;
    int32_t m_clockDate;   // the date field last converted (-1: none yet)
    int32_t m_clockDay;    // its day number, as the calendar constructor gives it
    unsigned char m_request[HarrisPlaylist::EventBufferSize];
    unsigned char m_reply[HarrisPlaylist::EventBufferSize];
    MalformedStreak m_malformed[ListCount];
    std::atomic<uint32_t> m_malformedLists;
    std::atomic<uint32_t> m_malformedSince;
    std::atomic<uint32_t> m_lastWholeEvents;
    std::atomic<uint32_t> m_statusWhole;   // written by the one polling thread alone
    std::atomic<uint32_t> m_statusMalformed;
    std::atomic<uint32_t> m_lastStatusMalformed;
};
