// SimRecords.cpp : the vendor's byte records LouthSim serves: events in the plain and
// the extended layout, the event buffer, the system and list status records.
#include "SimModel.h"

#include "LouthNet.h"

#include <algorithm>
#include <cstring>

namespace louthsim {

namespace {

using louthnet::putU16;

// Lays out simulated events and lists as the byte records that are served. recordSize fixes a
// record's length from its layout and kind; encodeRecord writes exactly that many bytes and reads
// back from the length which text blocks to add, so the two must be changed together. eventBuffer
// packs such records behind an eight-byte head, into a buffer it sizes itself, while the status
// functions rely on the caller for 132 or 51 bytes. Nothing is kept between calls.
constexpr std::size_t kMaxExtension = 1024;

// Two decimal digits in one byte, tens in the high half: 59 becomes 0x59. This holds for 0 to 99
// only, which matches the parsers' upper limit for duration hours and segments.
std::uint8_t bcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

void putFixedText(std::uint8_t* out, std::size_t width, const std::string& text)
{
    // Padding comes first, so short text ends in spaces; text longer than the field is cut without
    // a terminator.
    std::memset(out, ' ', width);
    std::memcpy(out, text.data(), std::min(width, text.size()));
}

} // namespace

std::size_t recordSize(const SimEvent& e)
{
    if (!e.extended)
        return kPlainRecordSize;
    switch (e.kind) {
    case 0x0000: case 0x0080: case 0x0085: case 0x00A0: case 0x00A4:
    case 0x00A5: case 0x00B0: case 0x00B1: case 0x00B5: case 0x00E0:
        // The 107 bytes common to extended records (a 3-byte prefix and the 104 of the plain
        // layout) plus a two-byte length ahead of each text. With 5 bytes in ext1 and 10 in ext2
        // the record takes 126.
        return 111 + e.ext1.size() + e.ext2.size();
    case 0x0100: case 0x0180: case 0x0185: case 0x01A0:
        return 109 + e.ext1.size();
    case 0x0200: case 0x0280:
        // Two text blocks, a word the module does not read, then the third block.
        return 115 + e.ext1.size() + e.ext2.size() + e.ext3.size();
    default:
        // Other kinds have no text blocks: encodeRecord stops at 107 bytes and leaves ext1 to ext3
        // out.
        return 107;
    }
}

void encodeRecord(const SimEvent& e, std::uint8_t* out)
{
    std::size_t size = recordSize(e);
    std::memset(out, 0, size);
    std::uint8_t* p = out;
    if (e.extended) {
        out[0] = 1;
        putU16(out + 1, e.kind);
        // From here the plain layout is the same in both forms, only shifted by three bytes, so
        // the offsets below serve both.
        p = out + 3;
    }
    p[0] = e.type;
    p[12] = bcd(e.onAir.frame);
    p[13] = bcd(e.onAir.second);
    p[14] = bcd(e.onAir.minute);
    p[15] = bcd(e.onAir.hour);
    putFixedText(p + 16, 8, e.id);
    putFixedText(p + 24, 16, e.title);
    p[44] = bcd(e.duration.frame);
    p[45] = bcd(e.duration.second);
    p[46] = bcd(e.duration.minute);
    p[47] = bcd(e.duration.hour);
    p[50] = e.segment < 0 ? 0xFF : bcd(e.segment);
    putU16(p + 62, e.status);
    if (!e.extended || size == 107)
        return;
    std::uint8_t* b = out + 107;
    auto block = [&b](const std::string& text) {
        putU16(b, static_cast<std::uint16_t>(text.size()));
        std::memcpy(b + 2, text.data(), text.size());
        b += 2 + text.size();
    };
    block(e.ext1);
    // The length tells the layouts apart: one block gives 109 plus ext1, while the other block
    // layouts start at 111 plus ext1 and can never equal it.
    if (size == 109 + e.ext1.size())
        return;
    block(e.ext2);
    if (size == 115 + e.ext1.size() + e.ext2.size() + e.ext3.size()) {
        b += 2;   // the unread word between the second and the third block stays 0
        block(e.ext3);
    }
}

std::vector<std::uint8_t> eventBuffer(const SimList& list, const std::uint8_t* requestHead,
                                      int maxRecords)
{
    std::vector<std::uint8_t> buf(8, 0);
    if (requestHead)
        std::memcpy(buf.data(), requestHead, 6);
    int count = 0;
    if (list.present) {
        for (const SimEvent& e : list.events) {
            // Zero or a negative maxRecords means no limit other than the message size.
            if (maxRecords > 0 && count >= maxRecords)
                break;
            std::size_t size = recordSize(e);
            // Stops at the first record that does not fit, even if a later one is shorter, so the
            // buffer holds an unbroken run from the head of the list. Plain records fill it
            // exactly: 8 + 44 * 104 = 4584.
            if (buf.size() + size > kMessageSize)
                break;   // only records that fit wholly
            std::size_t at = buf.size();
            buf.resize(at + size);
            encodeRecord(e, buf.data() + at);
            ++count;
        }
    }
    putU16(buf.data() + 6, static_cast<std::uint16_t>(count));
    return buf;
}

void systemStatusRecord(std::int64_t now, std::uint8_t* out)
{
    std::memset(out, 0, kSystemStatusSize);
    std::int64_t f = now % kFramesPerDay;
    // Plain binary here, not the BCD of the event records. Frame 100000 of the day gives 10, 33,
    // 55 and 0, that is 00:55:33.10.
    out[2] = static_cast<std::uint8_t>(f % kFps);
    out[3] = static_cast<std::uint8_t>(f / kFps % 60);
    out[4] = static_cast<std::uint8_t>(f / (60 * kFps) % 60);
    out[5] = static_cast<std::uint8_t>(f / (3600 * kFps));
    putU16(out + 12, static_cast<std::uint16_t>(now / kFramesPerDay));
}

void listStatusRecord(const SimList& list, std::uint8_t* out)
{
    std::memset(out, 0, kListStatusSize);
    out[0] = list.present ? 3 : 0;
    // One 32-bit change count spread over the four change bytes, first byte lowest:
    // every change moves the first byte, and the group repeats only after 2^32 changes.
    out[1] = static_cast<std::uint8_t>(list.changes);
    out[2] = static_cast<std::uint8_t>(list.changes >> 8);
    // The upper half is stored in reverse: a count of 0x01020304 puts 2 in byte 41 and 1 in byte
    // 40.
    out[41] = static_cast<std::uint8_t>(list.changes >> 16);
    out[40] = static_cast<std::uint8_t>(list.changes >> 24);
}

std::string checkEvent(const SimEvent& e)
{
    if (e.id.size() > 8)
        return "identifier '" + e.id + "' longer than 8 bytes (put the rest in ext1)";
    if (e.title.size() > 16)
        return "title '" + e.title + "' longer than 16 bytes (put the rest in ext2)";
    // With three full texts a record takes 115 + 3 * 1024 = 3187 bytes, so an event that passes
    // still fits an otherwise empty event buffer.
    if (e.ext1.size() > kMaxExtension || e.ext2.size() > kMaxExtension || e.ext3.size() > kMaxExtension)
        return "extension text longer than 1024 bytes";
    // encodeRecord puts the type in byte 0 of a plain record, where an extended one has its marker
    // 1. In the extended layout the type moves to byte 3, so 1 is allowed there.
    if (!e.extended && e.type == 1)
        return "type byte 1 marks the extended layout: give the event a kind";
    return "";
}

} // namespace louthsim
