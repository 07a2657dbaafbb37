// String, File and TextFile over the standard library.
#include "KelText.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>

// ---- String ----

String::String() {}
String::String(const char* text) : m_text(text ? text : "") {}
// Takes exactly length characters, so zero bytes inside the range are kept. A null text leaves the
// string empty whatever the length says.
String::String(const char* text, size_t length) {
    if (text)
        m_text.assign(text, length);
}
String::String(const std::string& text) : m_text(text) {}
String::String(const String& other) : m_text(other.m_text) {}
String::String(String&& other) noexcept : m_text(std::move(other.m_text)) {}
String::~String() {}

String& String::operator=(const String& other) {
    m_text = other.m_text;
    return *this;
}
String& String::operator=(String&& other) noexcept {
    m_text = std::move(other.m_text);
    return *this;
}
String& String::operator=(const char* text) {
    m_text = text ? text : "";  // std::string copes with text pointing into itself
    return *this;
}

String& String::operator+=(const String& other) {
    m_text += other.m_text;
    return *this;
}
String& String::operator+=(const char* text) {
    if (text)
        m_text += text;
    return *this;
}
// Null clears the string here, while Append and += treat null as nothing to add and leave the text
// as it was.
String& String::Assign(const char* text, size_t length) {
    if (text)
        m_text.assign(text, length);
    else
        m_text.clear();
    return *this;
}
String& String::Append(const char* text, size_t length) {
    if (text)
        m_text.append(text, length);
    return *this;
}
String& String::operator+=(char c) {
    m_text += c;
    return *this;
}

// Both sides are read as C strings: characters after an embedded zero do not count, and null
// compares equal to the empty string.
int String::Compare(const char* text) const {
    return std::strcmp(m_text.c_str(), text ? text : "");
}

int String::Length() const {
    // Saturates at INT_MAX, since a plain cast of a larger size could come out negative.
    return m_text.size() > (size_t)INT_MAX ? INT_MAX : (int)m_text.size();
}

String String::Left(int n) const {
    if (n <= 0)
        return String();
    // substr cuts n to what is there, so asking for more than the length returns the whole text.
    return String(m_text.substr(0, (size_t)n));
}

String String::Right(int n) const {
    if (n <= 0)
        return String();
    // Checked first because size() - n is unsigned and would wrap for a larger n. Right(3) of
    // "abcdef" goes on to substr(3), "def".
    if ((size_t)n >= m_text.size())
        return *this;
    return String(m_text.substr(m_text.size() - (size_t)n));
}

// Skips leading blanks, takes one optional sign, then reads digits up to the first other
// character. " -12x" runs through -1 and -12 and gives -12; text without digits gives 0.
int String::ToInt() const {
    const char* p = m_text.c_str();
    while (std::isspace((unsigned char)*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulated as a negative number so INT_MIN is reachable; saturates instead of overflowing.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 - (*p - '0');
        if (value < (long long)INT_MIN - 1)
            value = (long long)INT_MIN - 1;  // stays below any int, without growing further
    }
    // "-2147483648" fits exactly and is returned as INT_MIN. Without the minus sign, the same
    // digits negate to 2147483648, one above INT_MAX, and are cut to INT_MAX.
    if (negative)
        return value < INT_MIN ? INT_MIN : (int)value;
    return -value > INT_MAX ? INT_MAX : (int)-value;
}

// Digits only: a sign, a blank or a decimal point makes it false, so "-5" is not numeric although
// ToInt reads it.
bool String::IsNumeric() const {
    if (m_text.empty())
        return false;
    for (char c : m_text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The result is built outside m_text and stored at the end, so an argument may point into this
// string's own text. An encoding error leaves the string empty.
String& String::Format(const char* format, ...) {
    if (!format) {
        m_text.clear();
        return *this;
    }
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long results needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        m_text.clear();
    } else if ((size_t)n < sizeof small) {
        m_text.assign(small, (size_t)n);
    } else {
        // vsnprintf returns the length without the terminator. 255 characters still fit in small;
        // 256 need 257 bytes here, and the resize then drops the terminator.
        std::string big((size_t)n + 1, '\0');
        int m = std::vsnprintf(&big[0], big.size(), format, again);
        big.resize(m < 0 ? 0 : (size_t)m < big.size() ? (size_t)m : big.size() - 1);
        m_text.swap(big);
    }
    va_end(again);
    return *this;
}

String operator+(const String& a, const String& b) {
    String r(a);
    r += b;
    return r;
}
String operator+(const String& a, const char* b) {
    String r(a);
    r += b;
    return r;
}
String operator+(const char* a, const String& b) {
    String r(a);
    r += b;
    return r;
}
bool operator==(const String& a, const String& b) { return a.str() == b.str(); }
bool operator==(const String& a, const char* b) { return a.Compare(b) == 0; }
bool operator==(const char* a, const String& b) { return b.Compare(a) == 0; }
bool operator!=(const String& a, const String& b) { return !(a == b); }
bool operator!=(const String& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const String& b) { return !(a == b); }

// ---- File ----

namespace {

bool SeekTo(std::FILE* f, long long offset) {
#ifdef _WIN32
    return _fseeki64(f, offset, SEEK_SET) == 0;
#else
    return fseeko(f, (off_t)offset, SEEK_SET) == 0;
#endif
}

// Measures by moving to the end, then puts the stream back at restore. A failure gives a negative
// size, which Seek tests for.
long long FileSize(std::FILE* f, long long restore) {
#ifdef _WIN32
    if (_fseeki64(f, 0, SEEK_END) != 0)
        return -1;
    long long size = _ftelli64(f);
#else
    if (fseeko(f, 0, SEEK_END) != 0)
        return -1;
    long long size = (long long)ftello(f);
#endif
    SeekTo(f, restore);
    return size;
}

}  // namespace

// The bytes from m_next to m_end in m_buffer are read ahead but not yet taken. m_position is the
// reader's offset, so the stream itself stands m_end - m_next bytes further on. Without a file,
// m_eof is true, which ends a read loop at once.
File::File() : m_file(nullptr), m_position(0), m_eof(true), m_next(0), m_end(0) {}

File::~File() {
    File::Close();
}

// Any file already open is closed first, even when the new open is then refused or fails.
bool File::Open(const String& path, int mode) {
    Close();
    if (!(mode & modeRead))
        return false;
    std::string name = path.str();
#ifndef _WIN32
    // Paths come from Windows-style parameters; the separator is the same on both sides here.
    for (char& c : name)
        if (c == '\\')
            c = '/';
#endif
    // Binary mode keeps m_position equal to the real byte offset on Windows too; TextFile::Read
    // strips the '\r' itself.
    m_file = name.empty() ? nullptr : std::fopen(name.c_str(), "rb");
    // The blocks are read into m_buffer; a second buffer in the stream would only copy them.
    if (m_file)
        std::setvbuf(m_file, nullptr, _IONBF, 0);
    m_position = 0;
    m_eof = m_file == nullptr;
    return m_file != nullptr;
}

void File::Close() {
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_position = 0;
    m_eof = true;
    m_next = m_end = 0;
}

void File::DropReadAhead() {
    // The stream stands after the bytes read ahead: put it back where the reader is.
    if (m_next != m_end && m_file)
        SeekTo(m_file, m_position);
    m_next = m_end = 0;
}

// Overwrites the block, so it may be called only when m_next == m_end. A short block is normal;
// false means that not one byte came.
bool File::Refill() {
    const size_t kBlock = 32768;
    if (m_buffer.size() < kBlock)
        m_buffer.resize(kBlock);
    m_next = 0;
    m_end = std::fread(&m_buffer[0], 1, kBlock, m_file);
    return m_end > 0;
}

bool File::Seek(long offset, int origin) {
    if (!m_file)
        return false;
    // Done before the target is checked, so a refused seek still leaves stream and reader at the
    // same offset.
    DropReadAhead();
    long long base;
    switch (origin) {
    case seekBegin: base = 0; break;
    case seekCurrent: base = m_position; break;
    case seekEnd:
        base = FileSize(m_file, m_position);
        if (base < 0)
            return false;
        break;
    default: return false;
    }
    long long target = base + offset;
    // m_position is a long, which has 32 bits on Windows, so offsets beyond it are refused. A
    // target past the end is accepted; the next read then finds the end.
    if (target < 0 || target > LONG_MAX)
        return false;
    if (!SeekTo(m_file, target))
        return false;
    m_position = (long)target;
    m_eof = false;
    return true;
}

int File::GetByte() {
    if (!m_file) {
        m_eof = true;
        return EOF;
    }
    if (m_next == m_end && !Refill()) {
        m_eof = true;
        return EOF;
    }
    ++m_position;
    // The unsigned cast keeps byte 0xFF as 255, distinct from EOF.
    return (unsigned char)m_buffer[m_next++];
}

void File::UngetByte(int c) {
    // Only the byte just taken can go back, and it is still in the block.
    if (c != EOF && m_file && m_next > 0 && (unsigned char)m_buffer[m_next - 1] == (unsigned char)c) {
        --m_next;
        --m_position;
    }
}

// Empties the block first, then reads the rest straight into the caller's memory. With 100 bytes
// left and 300 asked for, 100 are copied and 200 come from fread. m_eof is set only by a short
// read, so taking exactly the last bytes leaves it false.
size_t File::ReadBytes(void* buffer, size_t size) {
    if (!m_file || size == 0) {
        if (!m_file)
            m_eof = true;
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    size_t n = std::min(size, m_end - m_next);
    if (n)
        std::memcpy(out, &m_buffer[m_next], n);
    m_next += n;
    if (n < size)
        n += std::fread(out + n, 1, size - n, m_file);
    m_position += (long)n;
    if (n < size)
        m_eof = true;
    return n;
}

// ---- TextFile ----

TextFile::TextFile() {}
TextFile::~TextFile() {}

// Returns one line without its line end. A last line lacking '\n' comes back together with m_eof
// set, so callers must use the text before testing for the end: "a\nb" gives "a", then "b" with
// m_eof true.
String TextFile::Read() {
    std::string line;
    if (!m_file) {
        m_eof = true;
        return String();
    }
    for (;;) {
        if (m_next == m_end && !Refill()) {
            m_eof = true;
            break;
        }
        const char* from = &m_buffer[m_next];
        const size_t avail = m_end - m_next;
        const char* nl = static_cast<const char*>(std::memchr(from, '\n', avail));
        const size_t take = nl ? (size_t)(nl - from) : avail;
        // No '\n' in this block means the line goes on in the next one, so the pieces are gathered
        // in line.
        line.append(from, take);
        const size_t used = take + (nl ? 1 : 0);
        m_next += used;
        m_position += (long)used;
        if (nl) {
            // Tested on the gathered line, so a "\r\n" split between two blocks is still removed
            // whole.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            break;
        }
    }
    return String(line);
}
