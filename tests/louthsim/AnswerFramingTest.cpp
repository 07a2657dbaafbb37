// How APILIB32 reads an answer off the stream: a frame that comes in pieces is put
// together, and bytes after a whole answer (which nothing asked for) break the link
// rather than being taken for the next answer.  The peer here is a raw socket that
// sends the bytes it is told to, in the pieces it is told to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "APILIB32.h"
#include "LouthNet.h"

using namespace louthnet;

namespace {

typedef std::vector<std::uint8_t> Bytes;

Bytes Frame(std::uint8_t op, const Bytes& payload)
{
    Bytes f(6 + payload.size());
    putU32(f.data(), static_cast<std::uint32_t>(payload.size() + 2));
    f[4] = op;
    f[5] = kStatusOk;
    std::copy(payload.begin(), payload.end(), f.begin() + 6);
    return f;
}

// Answers the hello, then every request with the status answer; each answer is cut
// after the given byte counts and sent piece by piece with a pause between.
class RawPeer
{
public:
    RawPeer(const std::vector<size_t>& cuts, const Bytes& extra) : m_cuts(cuts), m_extra(extra)
    {
        std::string error;
        m_listener = listenOn("127.0.0.1", 0, m_port, error);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawPeer()
    {
        m_stop = true;
        m_thread.join();
        closeSocket(m_listener);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    void Send(Socket s, Bytes answer)
    {
        answer.insert(answer.end(), m_extra.begin(), m_extra.end());
        size_t at = 0;
        for (size_t cut : m_cuts)
        {
            if (cut <= at || cut >= answer.size())
                continue;
            sendAll(s, answer.data() + at, cut - at, nowMs() + 1000);
            at = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sendAll(s, answer.data() + at, answer.size() - at, nowMs() + 1000);
    }
    void Serve()
    {
        Socket c = kInvalidSocket;
        while (!m_stop && c == kInvalidSocket)
            c = acceptClient(m_listener, 50);
        while (!m_stop && c != kInvalidSocket)
        {
            if (!waitReadable(c, 50))
                continue;
            std::uint8_t op = 0, status = 0;
            Bytes in;
            if (readFrame(c, op, status, in, nowMs() + 1000) != Io::Ok || op == kOpBye)
                break;
            if (op == kOpHello)
                Send(c, Frame(kOpHello, Bytes{1, 0, 0, 0}));
            else
                Send(c, Frame(op, Bytes(LOUTH_SYSTEM_STATUS_SIZE + LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE, 7)));
        }
        closeSocket(c);
    }

    std::vector<size_t> m_cuts;
    Bytes m_extra;
    Socket m_listener = kInvalidSocket;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

} // namespace

TEST(AnswerFraming, PiecesAreJoinedAndStrayBytesBreakTheLink)
{
    struct Case
    {
        const char* what;
        std::vector<size_t> cuts;
        Bytes extra;
        bool connects;
        unsigned char result;   // ordinal 6 after the two status reads
    };
    const Case cases[] = {
        {"whole answers", {}, {}, true, LOUTH_STATUS_OK},
        {"length in two pieces, then the rest", {2, 4, 6}, {}, true, LOUTH_STATUS_OK},
        {"head whole, payload in pieces", {6, 100, 500}, {}, true, LOUTH_STATUS_OK},
        {"bytes after the answer", {}, {9, 9, 9}, false, LOUTH_STATUS_LINK_DOWN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RawPeer peer(c.cuts, c.extra);
        char error[LOUTH_ERROR_TEXT_SIZE] = {};
        unsigned char h = LouthConnect(peer.Address().c_str(), "framing", error, 2, 0);
        EXPECT_EQ(c.connects, h != 0) << error;
        if (!h)
            continue;
        static unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
        static unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
        LouthReadStatus(h, -1, system);
        LouthReadStatus(h, 0, lists);
        EXPECT_EQ(c.result, LouthStatusResult(h));
        if (c.result == LOUTH_STATUS_OK)
        {
            EXPECT_EQ(7, system[0]);
        }
        LouthClose(h);
    }
}
