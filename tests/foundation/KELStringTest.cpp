// KELString: copy on write, growth, find, compare and format.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "KELString.h"

TEST(KELString, DefaultAndSizedConstruction)
{
    KELString empty;
    EXPECT_EQ(0, empty.length());
    EXPECT_STREQ("", empty.c_str());
    // Room for 32 characters and the terminator. An explicit size adds the terminator in the same
    // way, so 64 gives 65.
    EXPECT_EQ(33u, empty.capacity());
    EXPECT_EQ(1, empty.shareCount());

    KELString sized(64);
    EXPECT_EQ(0, sized.length());
    EXPECT_EQ(65u, sized.capacity());

    KELString negative(-5); // an impossible size gives an empty string, not a crash
    EXPECT_EQ(0, negative.length());
    EXPECT_EQ(1u, negative.capacity());
}

TEST(KELString, TextConstruction)
{
    struct Case {
        const char* text;
        int length;
        const char* kept;
        unsigned capacity;
    };
    // A length of -1 takes the whole text. Any other length sets the capacity to length + 1, even
    // if the text is shorter: "ab" with 5 reserves 6 bytes.
    const Case cases[] = {
        {"abcdef", -1, "abcdef", 7},
        {"abcdef", 3, "abc", 4},
        {"abcdef", 0, "", 1},
        {"ab", 5, "ab", 6},   // copying stops at the terminator; the rest is zero-filled
        {nullptr, -1, "", 1}, // no text is the empty text
        {nullptr, 4, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        KELString s(c.text, c.length);
        EXPECT_STREQ(c.kept, s.c_str());
        // length() counts up to the terminator, not the requested size, so "ab" with 5 reports 2.
        EXPECT_EQ(static_cast<int>(std::string(c.kept).size()), s.length());
        EXPECT_EQ(c.capacity, s.capacity());
    }
}

TEST(KELString, CopiesShareOneBufferUntilOneChanges)
{
    KELString a("hello");
    KELString b(a);
    // Equal pointers prove that copying took a reference and didn't duplicate the text.
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(2, a.shareCount());

    // The append must give b a buffer of its own before writing. That also drops b's reference to
    // the old one, which brings a's count back to 1.
    b += KELString(" world");
    EXPECT_STREQ("hello", a.c_str());
    EXPECT_STREQ("hello world", b.c_str());
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ(1, a.shareCount());
    EXPECT_EQ(1, b.shareCount());
}

TEST(KELString, FormatDetachesFromSharers)
{
    KELString a("keep");
    KELString b = a;
    // Format overwrites the text from its start, so without detaching first it would change a as
    // well.
    b.format("%d", 12);
    EXPECT_STREQ("keep", a.c_str());
    EXPECT_STREQ("12", b.c_str());
    EXPECT_EQ(1, a.shareCount());
}

TEST(KELString, AppendReallocatesToJoinedLengthPlusTwo)
{
    KELString s("abc");
    s += KELString("de");
    EXPECT_STREQ("abcde", s.c_str());
    // 3 + 2 characters plus 2, whereas construction from text adds only 1.
    EXPECT_EQ(7u, s.capacity());
    EXPECT_EQ(1, s.shareCount());

    s += KELString();
    EXPECT_STREQ("abcde", s.c_str());
    EXPECT_EQ(7u, s.capacity());
}

TEST(KELString, AppendToItselfAndToASharer)
{
    KELString s("ab");
    // The source is also the target: the old buffer may be released only after both halves have
    // been copied.
    s += s;
    EXPECT_STREQ("abab", s.c_str());

    KELString t("xy");
    KELString u(t);
    // Both names refer to one buffer here. t moves to a new one while u keeps the old text.
    t += u;
    EXPECT_STREQ("xyxy", t.c_str());
    EXPECT_STREQ("xy", u.c_str());
}

TEST(KELString, AssignmentSharesAndSelfAssignmentKeepsEverything)
{
    KELString a("first");
    KELString b("second");
    b = a;
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(2, a.shareCount());

    KELString& alias = a;
    // Taking and dropping the reference must cancel out, so the count stays 2.
    a = alias; // a sharer of its own buffer
    EXPECT_STREQ("first", a.c_str());
    EXPECT_EQ(2, a.shareCount());

    KELString lone("lone");
    KELString& self = lone;
    // Dropping the old reference first would bring the count to 0 and free the text that is about
    // to be assigned.
    lone = self; // the last reference: must not be freed
    EXPECT_STREQ("lone", lone.c_str());
    EXPECT_EQ(1, lone.shareCount());

    b = a; // already sharing
    EXPECT_EQ(2, a.shareCount());
}

TEST(KELString, LastOfSeveralSharersFreesTheBuffer)
{
    // Under the sanitizers a second free or a leak of the buffer is reported.
    KELString* copies[4];
    copies[0] = new KELString("shared");
    for (int i = 1; i < 4; ++i)
        copies[i] = new KELString(*copies[i - 1]);
    EXPECT_EQ(4, copies[3]->shareCount());
    // The string that created the buffer goes first; the buffer belongs to whichever sharer is
    // left, not to its creator.
    for (int i = 0; i < 3; ++i)
        delete copies[i];
    EXPECT_EQ(1, copies[3]->shareCount());
    EXPECT_STREQ("shared", copies[3]->c_str());
    delete copies[3];
}

TEST(KELString, FormatGrowsGeometricallyFromTheCurrentCapacity)
{
    struct Case {
        int size;          // -1: the default string
        int textLength;
        unsigned capacity; // after format
    };
    // Each growth step goes to twice the capacity plus 1 until text and terminator fit. 32
    // characters fill 33 bytes exactly, and one more forces 67. 200 characters need 201 bytes, so
    // the steps are 33, 67, 135 and 271.
    const Case cases[] = {
        {-1, 0, 33},   {-1, 32, 33},  {-1, 33, 67},  {-1, 66, 67},
        {-1, 67, 135}, {-1, 200, 271}, {64, 64, 65}, {64, 65, 131},
        {0, 0, 1},     {0, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.textLength);
        // -1 has to select the default constructor; passed on as a size it would give a capacity
        // of 1 instead of 33.
        KELString s = c.size < 0 ? KELString() : KELString(c.size);
        std::string text(static_cast<size_t>(c.textLength), 'x');
        s.format("%s", text.c_str());
        EXPECT_EQ(text, s.c_str());
        EXPECT_EQ(c.capacity, s.capacity());
    }
}

TEST(KELString, FormatRestartsItsValuesOnEveryAttempt)
{
    // Two growths: each attempt must format from the first value again.
    KELString s;
    std::string word(50, 'w');
    // The result has 108 characters and needs 109 bytes, so the capacities 33 and 67 both fail
    // before 135 fits. A va_list can't be reused once a formatting call has consumed it, so each
    // attempt needs a fresh one.
    s.format("%s|%d|%s|%c", word.c_str(), 1234, word.c_str(), 'Z');
    EXPECT_EQ(word + "|1234|" + word + "|Z", s.c_str());
    EXPECT_EQ(135u, s.capacity());

    s.format("%05.1f", 2.5); // replaces the previous text entirely
    EXPECT_STREQ("002.5", s.c_str());
    // Shorter text keeps the grown buffer.
    EXPECT_EQ(135u, s.capacity());
}

TEST(KELString, FindWithinAndOutsideTheText)
{
    KELString text("abcb");
    struct Case {
        const char* needle;
        int start;
        int found;
    };
    // The result counts from the start of the text, not from the start argument: "b" searched from
    // 2 is found at 3. A start equal to the length is still valid, so the empty needle is found at
    // 4, while "b" from there is not.
    const Case cases[] = {
        {"b", 0, 1}, {"b", 2, 3}, {"b", 3, 3}, {"b", 4, -1}, {"cb", 0, 2},
        {"abcb", 0, 0}, {"abcbx", 0, -1}, {"z", 0, -1}, {"", 4, 4},
        // A start outside 0..length finds nothing and reads nothing outside the text.
        {"b", -1, -1}, {"b", 5, -1}, {"", 5, -1}, {"b", INT_MIN, -1}, {"b", INT_MAX, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.needle << " from " << c.start);
        EXPECT_EQ(c.found, text.find(KELString(c.needle), c.start));
    }
}

TEST(KELString, CompareAndEquality)
{
    EXPECT_LT(KELString("abc").compare(KELString("abd")), 0);
    EXPECT_GT(KELString("abd").compare(KELString("abc")), 0);
    // A text that is the beginning of a longer one sorts before it.
    EXPECT_LT(KELString("ab").compare(KELString("abc")), 0);
    EXPECT_EQ(0, KELString("abc").compare(KELString("abc")));
    EXPECT_GT(KELString("\xff").compare(KELString("a")), 0); // byte-wise, unsigned

    KELString a("same");
    KELString shared(a);
    EXPECT_TRUE(a == shared);
    EXPECT_TRUE(a == KELString("same"));
    EXPECT_FALSE(a == KELString("Same"));
}

TEST(KELString, CopiesLiveOnSeveralThreads)
{
    KELString original("base");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Capturing by value gives each thread its own KELString on the one shared buffer, so the
        // threads change the same share count at the same time.
        threads.emplace_back([original, t] {
            for (int i = 0; i < 200; ++i) {
                KELString copy(original);
                KELString other;
                other = copy;
                // Every third round detaches copy by writing to it; in the others it just drops
                // its reference. Both ways of leaving a shared buffer thus run against each other.
                if (i % 3 == 0)
                    copy += KELString("x");
                other.format("%d-%d", t, i);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_STREQ("base", original.c_str());
    // The captured copies are gone once the threads have ended, so a lost update of the count
    // would show here as a value other than 1.
    EXPECT_EQ(1, original.shareCount());
}
