/*
 * Checks TextFile against real files in the temporary directory: line reading, byte positions, the
 * end-of-file flag, seeking and reopening. The fixture gives each test its own path; a test writes
 * exact bytes there and then reads them back through a TextFile. Two rules run through the tests:
 * Position is the byte offset just after the last line read, including its break, and IsEOF turns
 * true when a read reaches the end before finding a break. LoadChunk combines both into a
 * resumable loop, which is how a caller depends on them.
 */
#include "KelText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name goes into the path, so tests of this fixture don't overwrite
        // each other's file.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = (std::filesystem::temp_directory_path() /
                  (std::string("kel_textfile_") + info->name() + ".txt"))
                     .string();
    }
    void TearDown() override { std::remove(m_path.c_str()); }

    void Write(const std::string& bytes) {
        // Binary mode keeps "\n" as one byte on Windows too; otherwise the expected positions
        // would be off by one for each line.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string m_path;
};

// The state expected after one Read. The position counts the line break although the text leaves
// it out.
struct Step {
    const char* text;
    long position;
    bool eof;
};

// Every read of a file: its text, the position after it and IsEOF after it.
void ExpectReads(const std::string& path, const std::vector<Step>& steps) {
    TextFile f;
    ASSERT_TRUE(f.Open(path.c_str(), 0x101));
    // Opening alone doesn't set the flag, even for an empty file; it takes a read to find the end.
    EXPECT_FALSE(f.IsEOF());
    EXPECT_EQ(0, f.Position());
    for (size_t i = 0; i < steps.size(); ++i) {
        String line = f.Read();
        EXPECT_STREQ(steps[i].text, line) << "read " << i;
        EXPECT_EQ(steps[i].position, f.Position()) << "read " << i;
        EXPECT_EQ(steps[i].eof, f.IsEOF()) << "read " << i;
    }
}

TEST_F(TextFileTest, LinesEndingInLineBreak) {
    Write("a\nbb\n");
    // "bb" ends with a break, so the flag stays false although no bytes are left. The next read
    // finds nothing and sets it, and further reads repeat that result.
    ExpectReads(m_path, {{"a", 2, false}, {"bb", 5, false}, {"", 5, true}, {"", 5, true}});
}

TEST_F(TextFileTest, LastLineWithoutBreakIsReadWithEOF) {
    Write("a\nbb");
    // Here the text and the flag arrive together: IsEOF being true doesn't mean that the read gave
    // nothing.
    ExpectReads(m_path, {{"a", 2, false}, {"bb", 4, true}});
}

TEST_F(TextFileTest, CrLfAndLoneCr) {
    Write("a\r\nbb\r\n\r\nc\rd\n");
    // A CR is dropped only directly before LF, but both bytes count: "a" ends at 3, "bb" at 7, the
    // empty line at 9. The lone CR stays inside "c\rd".
    ExpectReads(m_path,
                {{"a", 3, false}, {"bb", 7, false}, {"", 9, false}, {"c\rd", 13, false},
                 {"", 13, true}});
}

TEST_F(TextFileTest, EmptyFile) {
    Write("");
    ExpectReads(m_path, {{"", 0, true}});
}

TEST_F(TextFileTest, SeekReturnsToALineAndClearsEOF) {
    Write("first\nsecond\nthird\n");
    TextFile f;
    ASSERT_TRUE(f.Open(m_path.c_str(), 0x101));
    EXPECT_STREQ("first", f.Read());
    long second = f.Position();
    EXPECT_EQ(6, second);
    EXPECT_STREQ("second", f.Read());
    EXPECT_STREQ("third", f.Read());
    EXPECT_STREQ("", f.Read());
    EXPECT_TRUE(f.IsEOF());

    EXPECT_TRUE(f.Seek(second, 0));
    EXPECT_FALSE(f.IsEOF());
    EXPECT_EQ(second, f.Position());
    EXPECT_STREQ("second", f.Read());
    EXPECT_TRUE(f.Seek(0, 0));
    EXPECT_STREQ("first", f.Read());

    EXPECT_FALSE(f.Seek(-1, 0));  // refused, position kept
    EXPECT_EQ(6, f.Position());
    EXPECT_FALSE(f.Seek(0, 7));
    // The file has 6 + 7 + 6 = 19 bytes, so 6 back from the end is 13, the start of "third".
    EXPECT_TRUE(f.Seek(-6, 2));
    EXPECT_STREQ("third", f.Read());
    EXPECT_TRUE(f.Seek(1000, 0));  // beyond the end: the next read meets it
    EXPECT_STREQ("", f.Read());
    EXPECT_TRUE(f.IsEOF());
}

// The chunked loader's loop: open, seek to the saved position, read; stop at IsEOF; save the
// position after each processed line; a later open resumes there.
std::vector<std::string> LoadChunk(const std::string& path, long& readPosition, size_t limit) {
    std::vector<std::string> lines;
    TextFile f;
    f.Open(path.c_str(), 0x101);
    f.Seek(readPosition, 0);
    String line = f.Read();
    // One line is always read ahead. When the limit stops the loop, that line is dropped, but
    // readPosition still points at its start, so the next call reads it again.
    while (!f.IsEOF() && lines.size() < limit) {
        lines.push_back(line.c_str());
        // Must be saved before the next Read moves on; saved after it, the position would skip the
        // line read ahead.
        readPosition = f.Position();
        line = f.Read();
    }
    f.Close();
    return lines;
}

TEST_F(TextFileTest, ChunkedLoadingResumesAtTheSavedPosition) {
    Write("1\r\n22\r\n333\r\n4444\r\n");
    long position = 0;
    EXPECT_EQ((std::vector<std::string>{"1", "22"}), LoadChunk(m_path, position, 2));
    // 3 bytes for "1" and 4 for "22", each with CRLF. "333" had been read as well, but isn't
    // counted.
    EXPECT_EQ(7, position);
    EXPECT_EQ((std::vector<std::string>{"333", "4444"}), LoadChunk(m_path, position, 10));
    EXPECT_EQ(18, position);
    EXPECT_TRUE(LoadChunk(m_path, position, 10).empty());
}

TEST_F(TextFileTest, ChunkedLoadingDropsALastLineWithoutBreak) {
    Write("1\n2\n3");
    long position = 0;
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), LoadChunk(m_path, position, 10));
    // "3" comes with IsEOF set, so the loop ends before storing it. The position stays at 4, its
    // first byte, and a later call would deliver it once a break follows.
    EXPECT_EQ(4, position);
}

TEST_F(TextFileTest, MissingFileReadsAsEmpty) {
    TextFile f;
    EXPECT_FALSE(f.Open((m_path + ".missing").c_str(), 0x101));
    // After a failed Open the object acts like a file at its end, so a read loop that tests IsEOF
    // stops at once.
    EXPECT_TRUE(f.IsEOF());
    EXPECT_STREQ("", f.Read());
    EXPECT_TRUE(f.IsEOF());
    EXPECT_EQ(0, f.Position());
    EXPECT_FALSE(f.Seek(0, 0));
    EXPECT_FALSE(f.Open("", 0x101));
    EXPECT_FALSE(f.Open(String(), 0x101));
}

TEST_F(TextFileTest, ModeWithoutReadIsRefused) {
    Write("x\n");
    TextFile f;
    EXPECT_FALSE(f.Open(m_path.c_str(), 0x002));
    EXPECT_TRUE(f.IsEOF());
    // The refused Open leaves the object usable for another attempt.
    EXPECT_TRUE(f.Open(m_path.c_str(), 0x001));
}

TEST_F(TextFileTest, BackslashSeparatorsOpen) {
    Write("x\n");
    std::string windowsStyle = m_path;
    // Where paths use '/', this rewrites every separator, and Open must still find the file.
    for (char& c : windowsStyle)
        if (c == '/')
            c = '\\';
    TextFile f;
    ASSERT_TRUE(f.Open(windowsStyle.c_str(), 0x101));
    EXPECT_STREQ("x", f.Read());
}

TEST_F(TextFileTest, LongLine) {
    std::string big(200000, 'z');
    Write(big + "\nend\n");
    TextFile f;
    ASSERT_TRUE(f.Open(m_path.c_str(), 0x101));
    String line = f.Read();
    EXPECT_EQ(200000, line.Length());
    EXPECT_EQ(200001, f.Position());
    EXPECT_STREQ("end", f.Read());
}

TEST_F(TextFileTest, CloseAndDestructorReleaseTheFile) {
    Write("a\nb\n");
    {
        TextFile f;
        ASSERT_TRUE(f.Open(m_path.c_str(), 0x101));
        EXPECT_STREQ("a", f.Read());
        f.Close();
        EXPECT_TRUE(f.IsEOF());
        EXPECT_STREQ("", f.Read());
        ASSERT_TRUE(f.Open(m_path.c_str(), 0x101));  // reopening starts again at the start
        EXPECT_STREQ("a", f.Read());
    }
    // Windows refuses to delete an open file: the destructor must have closed it.
    EXPECT_EQ(0, std::remove(m_path.c_str()));
}

// Lines of every length across many blocks of reading ahead: each line whole, each
// position the byte offset after its line; a relative seek, a seek from the end and
// ReadBytes all count from where the reader is, not from how far the file was read.
TEST_F(TextFileTest, ReadingAheadKeepsLinesPositionsAndSeeks) {
    std::string bytes;
    std::vector<std::string> lines;
    std::vector<long> after;
    for (int i = 0; i < 3000; ++i) {
        // 0 to 130 letters followed by the line's index. The index makes each line unique, so a
        // read from the wrong place can't match by chance.
        std::string line(static_cast<size_t>((i * 37) % 131), static_cast<char>('a' + i % 26));
        line += std::to_string(i);
        lines.push_back(line);
        // Every third line ends in CRLF, the others in LF, so both widths enter the positions.
        bytes += line + (i % 3 ? "\n" : "\r\n");
        // after[i] is the end of line i and also the start of line i + 1; the seeks below rely on
        // this.
        after.push_back(static_cast<long>(bytes.size()));
    }
    Write(bytes);
    TextFile f;
    ASSERT_TRUE(f.Open(m_path.c_str(), 0x101));
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_STREQ(lines[i].c_str(), f.Read()) << "line " << i;
        ASSERT_EQ(after[i], f.Position()) << "line " << i;
    }
    EXPECT_STREQ("", f.Read());
    EXPECT_TRUE(f.IsEOF());

    struct Case {
        long offset;
        int origin;
        size_t lineAfter;  // the line the next Read gives
    };
    ASSERT_TRUE(f.Seek(after[10], File::seekBegin));
    EXPECT_STREQ(lines[11].c_str(), f.Read());
    const Case cases[] = {
        {after[20] - after[11], File::seekCurrent, 21},
        {after[1500] - static_cast<long>(bytes.size()), File::seekEnd, 1501},
        {-(after[1501] - after[99]), File::seekCurrent, 100},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(f.Seek(c.offset, c.origin)) << c.lineAfter;
        EXPECT_STREQ(lines[c.lineAfter].c_str(), f.Read()) << c.lineAfter;
        EXPECT_EQ(after[c.lineAfter], f.Position()) << c.lineAfter;
    }
    char raw[8] = {};
    ASSERT_EQ(sizeof raw, f.ReadBytes(raw, sizeof raw));
    EXPECT_EQ(bytes.substr(static_cast<size_t>(after[100]), sizeof raw), std::string(raw, sizeof raw));
    EXPECT_EQ(after[100] + static_cast<long>(sizeof raw), f.Position());
}

}  // namespace
