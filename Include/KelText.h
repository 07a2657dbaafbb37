// The imported string and text-file library: String, File and TextFile over the standard library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#if defined(__MINGW_PRINTF_FORMAT)
#define KEL_TEXT_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define KEL_TEXT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KEL_TEXT_PRINTF(f, a)
#endif

// A narrow (8-bit) text with value semantics. A null const char* makes an empty text. The text is
// zero-terminated; an embedded zero byte ends what operator const char* shows.
class String {
public:
    String();
    String(const char* text);  // implicit on purpose: texts are passed where a String is expected
    String(const char* text, size_t length);
    String(const std::string& text);
    String(const String& other);
    String(String&& other) noexcept;
    ~String();

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text);

    operator const char*() const { return m_text.c_str(); }
    const char* c_str() const { return m_text.c_str(); }
    const std::string& str() const { return m_text; }

    String& operator+=(const String& other);
    String& operator+=(const char* text);
    String& operator+=(char c);
    // The text becomes (or is extended by) length bytes from text; the room the text already
    // has is used again, so a text rewritten to the same size costs no allocation.
    String& Assign(const char* text, size_t length);
    String& Append(const char* text, size_t length);

    // strcmp-style: 0 when equal, negative/positive by byte order; null compares as "".
    int Compare(const char* text) const;
    int Length() const;
    bool IsEmpty() const { return m_text.empty(); }
    // First / last n characters; n beyond the length gives the whole text, n <= 0 gives "".
    String Left(int n) const;
    String Right(int n) const;
    // Decimal value like atoi: leading white space, an optional sign, then digits up to the first
    // non-digit; no digits gives 0. Out-of-range values saturate at INT_MIN / INT_MAX.
    int ToInt() const;
    // True when the text is non-empty and every character is a decimal digit 0-9 (no sign, no
    // blanks): identifiers and counts are unsigned digit strings.
    bool IsNumeric() const;
    // printf-style; replaces the text; any length. A null format gives "".
    String& Format(const char* format, ...) KEL_TEXT_PRINTF(2, 3);

private:
    std::string m_text;
};

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);
// Text equality (without these, s == "x" would compare pointers through operator const char*).
bool operator==(const String& a, const String& b);
bool operator==(const String& a, const char* b);
bool operator==(const char* a, const String& b);
bool operator!=(const String& a, const String& b);
bool operator!=(const String& a, const char* b);
bool operator!=(const char* a, const String& b);

// A file opened for reading, in binary (no newline translation). Backslashes in a path are taken as
// separators on every platform. Positions are byte offsets from the start of the file.
class File {
public:
    // Open modes: the low byte selects the access; 0x100 (shared, text) is accepted and changes
    // nothing. Only reading is supported: any mode without modeRead fails.
    enum { modeRead = 0x001, modeShared = 0x100, modeReadShared = 0x101 };
    enum { seekBegin = 0, seekCurrent = 1, seekEnd = 2 };

    File();
    virtual ~File();  // closes
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens the named file from its start (closing one already open). False when it cannot be
    // opened: the file then reads as empty with IsEOF true.
    virtual bool Open(const String& path, int mode);
    virtual void Close();
    bool IsOpen() const { return m_file != nullptr; }
    // Byte offset of the next read.
    long Position() const { return m_position; }
    // Moves to offset from origin (seekBegin / seekCurrent / seekEnd); clears the end-of-file state.
    // False (position unchanged) for a closed file, a bad origin or a negative resulting offset.
    bool Seek(long offset, int origin);
    // True once a read has reached the end of the file (and for a file that is not open).
    bool IsEOF() const { return m_eof; }
    // Reads up to size bytes; returns the count read. Meeting the end sets IsEOF.
    size_t ReadBytes(void* buffer, size_t size);

protected:
    // Next byte or EOF, keeping the position and end-of-file state.
    int GetByte();
    void UngetByte(int c);
    // The bytes read ahead and not yet taken: [m_next, m_end) of m_buffer, which stand
    // at m_position.  Reading in blocks keeps a line read to a few calls, not one a byte.
    bool Refill();
    void DropReadAhead();

    std::FILE* m_file;
    long m_position;
    bool m_eof;
    std::string m_buffer;
    size_t m_next;
    size_t m_end;
};

// Line reading over File. A line ends at "\n"; a "\r" just before it is dropped too (so "\r\n"
// files read the same); a lone "\r" is kept as text. Lines of any length.
//
// End of file: a last line without a line break is returned by the read that meets the end, and
// IsEOF is already true after that read; a file ending in "\n" gives IsEOF only after the next
// read, which returns "".
class TextFile : public File {
public:
    TextFile();
    ~TextFile() override;
    String Read();
};
