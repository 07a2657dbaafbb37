// SimLists.cpp : the simulator's sixteen lists as the data side sees them: the day
// that moves event statuses with the clock, the change counts, the status and event
// replies.
#include "SimModel.h"

#include "LouthNet.h"

namespace louthsim {

void Simulator::addChanges(int list, std::uint32_t n)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (list >= 1 && list <= kListCount)
        lists_[list - 1].changes += n;
}

void Simulator::runDay()
{
    // Each event is running from its on-air time for its duration, done after it;
    // a skipped event stays skipped, one still to come keeps its status.
    if (!run_)
        return;
    std::int64_t t = nowLocked() % kFramesPerDay;
    for (SimList& list : lists_) {
        bool changed = false;
        for (SimEvent& e : list.events) {
            if (e.status == kStatusSkipped)
                continue;
            std::int64_t start = e.onAir.frames();
            std::int64_t stop = start + e.duration.frames();
            std::uint16_t want = e.status;
            if (t >= stop)
                want = kStatusDone;
            else if (t >= start)
                want = kStatusRunning;
            if (want != e.status) {
                e.status = want;
                changed = true;
            }
        }
        if (changed)
            ++list.changes;
    }
}

bool Simulator::statusReply(std::vector<std::uint8_t>& payload, ReplyShape& shape)
{
    std::lock_guard<std::mutex> guard(lock_);
    shape = statusShape_;
    if (failStatus_) {
        payload.clear();
        return false;
    }
    runDay();
    payload.assign(kSystemStatusSize + kListCount * kListStatusSize, 0);
    systemStatusRecord(nowLocked(), payload.data());
    for (int i = 0; i < kListCount; ++i)
        listStatusRecord(lists_[i], payload.data() + kSystemStatusSize + i * kListStatusSize);
    if (shape == ReplyShape::Short)
        payload.resize(payload.size() / 2);
    else if (shape == ReplyShape::Oversize)
        payload.resize(payload.size() + 64, 0xEE);
    return true;
}

std::uint8_t Simulator::eventsReply(const std::uint8_t* request, std::size_t size,
                                    std::vector<std::uint8_t>& payload, ReplyShape& shape)
{
    std::lock_guard<std::mutex> guard(lock_);
    shape = eventsShape_;
    payload.clear();
    if (!request || size != 8)
        return louthnet::kStatusBadInput;
    int list = louthnet::getU16(request + 2);
    if (list < 1 || list > kListCount)
        return louthnet::kStatusBadInput;
    runDay();
    int maxRecords = static_cast<std::int16_t>(louthnet::getU16(request + 6));
    payload = eventBuffer(lists_[list - 1], request, maxRecords);
    if (shape == ReplyShape::Short)
        payload.resize(8 + (payload.size() - 8) / 2);   // the head still counts every record
    else if (shape == ReplyShape::Oversize)
        payload.resize(kMessageSize + 100, 0xEE);
    return louthnet::kStatusOk;
}

} // namespace louthsim
