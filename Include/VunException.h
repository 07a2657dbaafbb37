// VunException.h : the one exception type of the utility library.
//
// Containers report misuse by throwing a VunException by value; callers catch it by
// reference.  The exception owns a private copy of its text.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

class VunException
{
public:
    explicit VunException(const char* text)
        : m_message(copyText(text)), m_code(0)
    {
    }

    VunException(const VunException& other)
        : m_message(copyText(other.m_message)), m_code(other.m_code)
    {
    }

    // Assignment keeps the ownership rule (one private copy per exception).
    VunException& operator=(const VunException& other)
    {
        if (this != &other) {
            char* copy = copyText(other.m_message);
            delete[] m_message;
            m_message = copy;
            m_code = other.m_code;
        }
        return *this;
    }

    virtual ~VunException()
    {
        delete[] m_message;
    }

    // The text, or "*VOID*" when the exception was made without one.
    virtual const char* message() const
    {
        return m_message ? m_message : "*VOID*";
    }

    virtual long code() const
    {
        return m_code;
    }

private:
    // A copy that cannot be made (out of memory) leaves the exception without a
    // text rather than throwing a second exception while one is being raised.
    static char* copyText(const char* text)
    {
        if (!text)
            return nullptr;
        size_t n = std::strlen(text) + 1;
        char* copy = new (std::nothrow) char[n];
        if (copy)
            std::memcpy(copy, text, n);
        return copy;
    }

    char* m_message;
    int32_t m_code;
};
