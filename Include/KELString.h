// KELString.h : narrow, reference-counted, copy-on-write string.
//
// Copies share one StringBuffer; a string takes a private buffer (detach) before it
// changes.  The buffer's count changes only atomically, so copies of one string may
// live on different threads; a single KELString object is not for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

class KELString
{
public:
    class StringBuffer
    {
    public:
        explicit StringBuffer(int n);                 // empty text, capacity n + 1
        StringBuffer(const char* text, int length);   // copy of text, capacity length + 1
        virtual ~StringBuffer();

        void addRef();
        void release();                               // destroys the buffer at 0
        void grow(unsigned n);                        // capacity n + 1 (2 x capacity + 1 for 0)

        int32_t count() const { return m_count.load(); }
        char* data() const { return m_data; }
        unsigned capacity() const { return m_capacity; }

    private:
        StringBuffer(const StringBuffer&) = delete;
        StringBuffer& operator=(const StringBuffer&) = delete;

        std::atomic<int32_t> m_count;
        char* m_data;
        unsigned m_capacity;
    };

    KELString();                                      // capacity 33: room for 32 characters
    explicit KELString(int n);
    KELString(const char* text, int length = -1);
    KELString(const KELString& other);
    virtual ~KELString();

    KELString& operator=(const KELString& other);
    KELString& operator+=(const KELString& other);

    // Replaces the text by the formatted text (printf conventions).
    void format(const char* fmt, ...)
#if defined(__MINGW32__)
        __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#elif defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    int length() const;
    char* c_str() const { return m_buffer->data(); }

    virtual int compare(const KELString& other) const;
    // First occurrence of needle at or after start; -1 when none, and -1 for a start
    // outside 0..length().
    virtual int find(const KELString& needle, int start) const;

    // Read-only views of the buffer, for diagnostics and tests.
    unsigned capacity() const { return m_buffer->capacity(); }
    int32_t shareCount() const { return m_buffer->count(); }

private:
    void detach();

    StringBuffer* m_buffer;
};

bool operator==(const KELString& a, const KELString& b);
