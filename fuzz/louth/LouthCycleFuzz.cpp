// fuzz_louth_cycle: arbitrary status records and event buffers through Poll and the
// update cycle of a connection with lists 1 and 2.
//
// Input: 132 bytes of system status, then for each of up to 8 polls a chunk: two
// change bytes (lists 1 and 2), a 16-bit reply length, and that many reply bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HarrisConnection.h"
#include "KelErr.h"

namespace {

class FuzzApi : public LouthApi
{
public:
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    uint8_t change[2] = {0, 0};
    std::vector<uint8_t> reply;

    bool NextPoll()
    {
        if (at + 4 > size)
            return false;
        change[0] = data[at];
        change[1] = data[at + 1];
        size_t n = data[at + 2] | (data[at + 3] << 8);
        at += 4;
        if (n > size - at)
            n = size - at;
        reply.assign(data + at, data + at + n);
        at += n;
        return true;
    }

    unsigned char Connect(const char*, const char*, char*) override { return 1; }
    int32_t SendRequest(int32_t, unsigned char*, int32_t) override { return 0; }
    int32_t ReceiveReply(int32_t, unsigned char* buffer, int32_t* length) override
    {
        // Like the vendor library: the reply is copied, *length its size; a reply
        // longer than the buffer is refused.
        if (reply.size() > (size_t)*length)
        {
            *length = 0;
            return -7;
        }
        if (!reply.empty())   // an empty vector's data() may be null
            std::memcpy(buffer, reply.data(), reply.size());
        *length = (int32_t)reply.size();
        return 0;
    }
    int32_t Close(int32_t) override { return 0; }
    int32_t ReadStatus(int32_t, int32_t selector, unsigned char* d) override
    {
        if (selector == -1)
            std::memcpy(d, data, 132);
        else
        {
            std::memset(d, 0, 16 * 51);
            d[0 * 51] = d[1 * 51] = 3;
            d[0 * 51 + 1] = change[0];
            d[1 * 51 + 1] = change[1];
        }
        return 0;
    }
    unsigned char StatusResult(int32_t) override { return 1; }
};

class CountingSink : public IKelAtmnEventSink
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG) override
    {
        __TR_TimeCode t;
        e->GetOnAirTimeCode(&t);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { return S_OK; }
    ULONG refs = 1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (KelErrSetSinks(false), true);
    (void)quiet;
    if (size < 132)
        return 0;
    FuzzApi api;
    api.data = data;
    api.size = size;
    api.at = 132;
    CountingSink sink;
    {
        HarrisConnection conn(api);
        conn.Playlists().append(new HarrisPlaylist(1, "Play List1", ""));
        conn.Playlists().append(new HarrisPlaylist(2, "Play List2", ""));
        conn.SetSink(&sink);
        for (int i = 0; i < 8 && api.NextPoll(); ++i)
        {
            try
            {
                conn.Poll();
            }
            catch (...)
            {
                __builtin_trap();   // the cycle must never throw
            }
            TList<HarrisPlaylist*>::Iterator it(conn.Playlists());
            for (; !it.atEnd(); it.Step())
                if (it.iterator()->Store().Count() != it.iterator()->KeyTable().count())
                    __builtin_trap();   // every key has its filed entry
        }
        conn.Close();
    }
    if (sink.refs != 1)
        __builtin_trap();
    return 0;
}
