// KELString.cpp : the copy-on-write string and its shared buffer.
#include "KELString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// A negative size makes an empty buffer rather than a negative allocation.
unsigned roomFor(int n)
{
    return n < 0 ? 1u : static_cast<unsigned>(n) + 1u;
}

} // namespace

// ---- StringBuffer ----

KELString::StringBuffer::StringBuffer(int n)
    : m_count(1), m_data(nullptr), m_capacity(roomFor(n))
{
    m_data = new char[m_capacity];
    m_data[0] = '\0';
}

// Copies at most length characters, stopping at the text's terminator; the rest of
// the room is zero-filled.  A null text is taken as the empty text.
KELString::StringBuffer::StringBuffer(const char* text, int length)
    : m_count(1), m_data(nullptr), m_capacity(0)
{
    if (!text)
        text = "";
    if (length < 0)
        length = static_cast<int>(std::strlen(text));
    m_capacity = static_cast<unsigned>(length) + 1u;
    m_data = new char[m_capacity];
    std::memset(m_data, 0, m_capacity);
    size_t n = strnlen(text, static_cast<size_t>(length));
    std::memcpy(m_data, text, n);
    m_data[length] = '\0';
}

KELString::StringBuffer::~StringBuffer()
{
    delete[] m_data;
}

void KELString::StringBuffer::addRef()
{
    m_count.fetch_add(1);
}

void KELString::StringBuffer::release()
{
    if (m_count.fetch_sub(1) == 1)
        delete this;
}

// Always reallocates, even when the buffer is already large enough.
void KELString::StringBuffer::grow(unsigned n)
{
    if (n == 0)
        n = 2u * m_capacity;
    unsigned capacity = n + 1u;
    char* data = new char[capacity];
    size_t keep = strnlen(m_data, capacity - 1u);
    std::memcpy(data, m_data, keep);
    data[keep] = '\0';
    delete[] m_data;
    m_data = data;
    m_capacity = capacity;
}

// ---- KELString ----

KELString::KELString() : m_buffer(new StringBuffer(32)) {}

KELString::KELString(int n) : m_buffer(new StringBuffer(n)) {}

KELString::KELString(const char* text, int length) : m_buffer(new StringBuffer(text, length)) {}

KELString::KELString(const KELString& other) : m_buffer(other.m_buffer)
{
    m_buffer->addRef();
}

KELString::~KELString()
{
    m_buffer->release();
}

// Takes the other's buffer before letting go of its own, so assigning a string to
// itself (or to a sharer of its last reference) never frees the buffer in use.
KELString& KELString::operator=(const KELString& other)
{
    StringBuffer* shared = other.m_buffer;
    shared->addRef();
    m_buffer->release();
    m_buffer = shared;
    return *this;
}

void KELString::detach()
{
    if (m_buffer->count() <= 1)
        return;
    StringBuffer* own = new StringBuffer(m_buffer->data(), -1);
    m_buffer->release();
    m_buffer = own;
}

KELString& KELString::operator+=(const KELString& other)
{
    // Hold the other's buffer: appending a string to itself (or to a sharer) must
    // still read the text as it was before the change.
    StringBuffer* source = other.m_buffer;
    source->addRef();
    detach();
    size_t ownLength = std::strlen(m_buffer->data());
    size_t otherLength = std::strlen(source->data());
    m_buffer->grow(static_cast<unsigned>(ownLength + otherLength + 1u));
    std::memcpy(m_buffer->data() + ownLength, source->data(), otherLength + 1u);
    source->release();
    return *this;
}

void KELString::format(const char* fmt, ...)
{
    detach();
    if (!fmt) {
        m_buffer->data()[0] = '\0';
        return;
    }
    for (;;) {
        unsigned limit = m_buffer->capacity() - 1u;
        va_list args;
        va_start(args, fmt);
        int written = std::vsnprintf(m_buffer->data(), m_buffer->capacity(), fmt, args);
        va_end(args);
        if (written < 0) {
            // An encoding error never fits however large the buffer: the text is
            // left empty instead of growing for ever.
            m_buffer->data()[0] = '\0';
            return;
        }
        if (static_cast<unsigned>(written) <= limit)
            break;
        m_buffer->data()[0] = '\0';
        m_buffer->grow(0);
    }
    m_buffer->data()[m_buffer->capacity() - 1u] = '\0';
}

int KELString::length() const
{
    return static_cast<int>(std::strlen(m_buffer->data()));
}

int KELString::compare(const KELString& other) const
{
    return std::strcmp(m_buffer->data(), other.m_buffer->data());
}

// A start outside 0..length() would read outside the text: it finds nothing.
int KELString::find(const KELString& needle, int start) const
{
    const char* text = m_buffer->data();
    if (start < 0 || start > length())
        return -1;
    const char* hit = std::strstr(text + start, needle.m_buffer->data());
    return hit ? static_cast<int>(hit - text) : -1;
}

bool operator==(const KELString& a, const KELString& b)
{
    return a.compare(b) == 0;
}
