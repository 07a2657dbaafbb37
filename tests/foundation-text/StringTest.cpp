/*
 * Checks String as a value type: slicing, number parsing, digit tests, copying, comparison,
 * joining and formatting. The first three tests walk tables of input and expected result, and the
 * rest change a few objects step by step. Each test builds its own strings, so the tests share no
 * state and can run in any order. A String is handed straight to EXPECT_STREQ through its implicit
 * conversion to const char*, which compares the characters, not the pointers.
 */
#include "KelText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// One text and count with the result expected from each side: "SEG02" with 2 gives "SE" from the
// left and "02" from the right.
struct SliceCase {
    const char* text;
    int n;
    const char* left;
    const char* right;
};

TEST(String, LeftAndRight) {
    // A count past the length yields the whole text and a negative one yields nothing, so "7" cut
    // to 2 is "7" from both sides.
    const SliceCase cases[] = {
        {"abcdef", 2, "ab", "ef"},   {"abcdef", 6, "abcdef", "abcdef"},
        {"abcdef", 10, "abcdef", "abcdef"}, {"abcdef", 0, "", ""},
        {"abcdef", -1, "", ""},      {"", 2, "", ""},
        {"03:30", 2, "03", "30"},    {"SEG02", 2, "SE", "02"},
        {"7", 2, "7", "7"},
    };
    for (const SliceCase& c : cases) {
        String s(c.text);
        EXPECT_STREQ(c.left, s.Left(c.n)) << c.text << " " << c.n;
        EXPECT_STREQ(c.right, s.Right(c.n)) << c.text << " " << c.n;
    }
}

TEST(String, ToInt) {
    // Parsing skips leading blanks, takes one sign and stops at the first non-digit, so "3:30"
    // gives 3. Text without digits gives 0, which a caller can't tell from a real "0". Values out
    // of range stick at the limit: 2147483648 is one past INT_MAX and gives INT_MAX instead of
    // wrapping.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"02", 2},
        {"-17", -17},
        {"+5", 5},
        {"  12", 12},
        {"\t-3", -3},
        {"12ab", 12},
        {"ab", 0},
        {"", 0},
        {"-", 0},
        {"3:30", 3},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, String(c.text).ToInt()) << '"' << c.text << '"';
}

TEST(String, IsNumericMeansUnsignedDigits) {
    // Stricter than ToInt: a sign, a blank or a trailing letter, all of which ToInt accepts, makes
    // the text non-numeric.
    const struct {
        const char* text;
        bool numeric;
    } cases[] = {
        {"1001", true}, {"0", true},    {"007", true},  {"", false},   {"-1", false},
        {"+1", false},  {"12a", false}, {" 12", false}, {"12 ", false}, {"ABC", false},
        {"1.5", false}, {"\xB2", false},  // superscript two in code page 1252
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.numeric, String(c.text).IsNumeric()) << '"' << c.text << '"';
}

TEST(String, ValueSemanticsAndNullText) {
    String empty;
    String fromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ("", empty);
    EXPECT_STREQ("", fromNull);
    EXPECT_EQ(0, fromNull.Length());
    EXPECT_EQ(0, fromNull.Compare(nullptr));
    EXPECT_EQ(0, fromNull.Compare(""));

    String a("abc");
    String b(a);
    b += "def";
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ("abcdef", b);
    a = b;
    b = "x";
    EXPECT_STREQ("abcdef", a);
    a = nullptr;
    EXPECT_STREQ("", a);

    String self("ab");
    // The source is the buffer being extended, so its text must survive until it has been copied.
    self += self;
    EXPECT_STREQ("abab", self);
    self = self.c_str() + 1;  // assignment from a pointer into its own text
    EXPECT_STREQ("bab", self);
}

TEST(String, CompareAndEquality) {
    String s("server");
    EXPECT_EQ(0, s.Compare("server"));
    EXPECT_NE(0, s.Compare("Server"));
    EXPECT_NE(0, s.Compare("serve"));
    EXPECT_NE(0, s.Compare("servers"));
    // Text equality, never pointer equality through the implicit conversion.
    std::string other = "server";
    EXPECT_TRUE(s == other.c_str());
    EXPECT_TRUE(other.c_str() == s);
    EXPECT_TRUE(s == String("server"));
    EXPECT_TRUE(s != "client");
}

TEST(String, Concatenation) {
    String folder("C:\\import");
    String path = folder + "\\" + String("day.txt");
    EXPECT_STREQ("C:\\import\\day.txt", path);
    EXPECT_STREQ("x-C:\\import", "x-" + folder);
    // 9 characters of folder, 1 separator and 7 of file name.
    EXPECT_EQ(17, path.Length());
}

TEST(String, FormatReplacesAndHasNoLengthLimit) {
    String s("old text");
    s.Format("Play List%d", 12);
    EXPECT_STREQ("Play List12", s);

    std::string big(10000, 'q');
    s.Format("<%s>", big.c_str());
    EXPECT_EQ(10002, s.Length());
    EXPECT_EQ('<', s.c_str()[0]);
    EXPECT_EQ('>', s.c_str()[10001]);

    // Its own text as an argument, both below and above the small-buffer size.
    String t("ab");
    t.Format("%s%s", t.c_str(), t.c_str());
    EXPECT_STREQ("abab", t);
    String u(big.c_str());
    u.Format("%s!", u.c_str());
    EXPECT_EQ(10001, u.Length());
    EXPECT_EQ('!', u.c_str()[10000]);

    // A null format empties the string; the earlier 10002 characters must not remain.
    s.Format(nullptr);
    EXPECT_STREQ("", s);
}

}  // namespace
