// Win32Compat.cpp : the Win32/COM subset of windows.h over POSIX.
//
// Handles are heap objects of our own with a kind tag; CloseHandle and the
// waits check the tag so a stale or foreign handle fails with
// ERROR_INVALID_HANDLE rather than being misread.

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Well-known identifiers
extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// Each thread has its own last error. Successful calls such as SetEvent leave it as it was, so it
// says something about a call only after that call has reported failure, except where a function
// sets ERROR_SUCCESS itself.
thread_local DWORD t_lastError = 0;

// ---------------------------------------------------------------------------
// Handle objects
enum class Kind : uint32_t
{
    Event = 0x4B455654,   // "KEVT"
    Thread = 0x4B544852,  // "KTHR"
    Find = 0x4B464E44,    // "KFND"
    Dead = 0xDEADDEAD
};

// Common head of what a HANDLE points to. The destructor is virtual because CloseHandle deletes
// events and searches through this base, which must still run the mutex, condition and string
// destructors of the derived type.
struct HandleObject
{
    Kind kind;
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject() { kind = Kind::Dead; }
};

// Turns a HANDLE back into its object, or null for the two null-like values and for an unknown
// tag. The cast from void* relies on HandleObject being the first and sole base along each chain,
// so that an Event*, Thread* or Find* has the same address as its HandleObject. Putting another
// base in front would make the tag be read from the wrong place.
HandleObject* asObject(HANDLE h)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    HandleObject* o = static_cast<HandleObject*>(h);
    if (o->kind != Kind::Event && o->kind != Kind::Thread && o->kind != Kind::Find)
        return nullptr;
    return o;
}

// Absolute CLOCK_MONOTONIC deadline for a wait of ms milliseconds.
timespec deadlineAfter(DWORD ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds and the remainder are added apart, so the nanosecond product stays below
    // 1000000000 and fits a 32-bit long too. With ms 1500 and a clock at 10 s 600000000 ns, this
    // gives 11 s 1100000000 ns, which the carry below turns into 12 s 100000000 ns.
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough: both parts are below a second, so their sum is below two. A tv_nsec of
    // 1000000000 or more would make pthread_cond_timedwait fail with EINVAL instead of waiting.
    if (ts.tv_nsec >= 1000000000L)
    {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// A mutex and a monotonic condition variable: the base of events and threads.
struct Waitable : HandleObject
{
    pthread_mutex_t mutex;
    pthread_cond_t cond;

    explicit Waitable(Kind k) : HandleObject(k)
    {
        pthread_mutex_init(&mutex, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // The condition must use the same clock as deadlineAfter. With the default realtime clock,
        // the monotonic deadline would be compared with a different time scale, and changes to the
        // system date would disturb waits.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Waitable() override
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }

    // Called with the mutex held: is the object signalled?  If so, consume it.
    virtual bool tryAcquireLocked() = 0;

    // Holds the mutex from the first test to the result, except while the condition variable
    // sleeps. The state is tested again after each wake, because a wake can be spurious or another
    // waiter may already have consumed an auto-reset event. A time of 0 polls once and never
    // sleeps.
    DWORD wait(DWORD ms)
    {
        pthread_mutex_lock(&mutex);
        DWORD result = WAIT_OBJECT_0;
        if (!tryAcquireLocked())
        {
            if (ms == 0)
                result = WAIT_TIMEOUT;
            else if (ms == INFINITE)
            {
                while (!tryAcquireLocked())
                    pthread_cond_wait(&cond, &mutex);
            }
            else
            {
                // The deadline is fixed once, before the loop. A wake that finds nothing to
                // acquire then goes back to waiting for the time that is left, not for another
                // full ms.
                const timespec deadline = deadlineAfter(ms);
                for (;;)
                {
                    if (tryAcquireLocked())
                        break;
                    if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT)
                    {
                        // A signal that raced with the time-out still counts.
                        result = tryAcquireLocked() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
                        break;
                    }
                }
            }
        }
        pthread_mutex_unlock(&mutex);
        return result;
    }
};

// The signalled flag is guarded by the base's mutex; SetEvent and ResetEvent change it under that
// lock. It is a flag and not a count, so two SetEvent calls with no waiter between them release
// one wait on an auto-reset event.
struct Event : Waitable
{
    bool manualReset;
    bool signalled;
    Event(bool manual, bool initial) : Waitable(Kind::Event), manualReset(manual), signalled(initial) {}

    bool tryAcquireLocked() override
    {
        if (!signalled)
            return false;
        if (!manualReset)
            signalled = false;  // an auto-reset event releases exactly one waiter
        return true;
    }
};

// Shared by the thread's handle and the running thread; the last to let go frees it.
struct Thread : Waitable
{
    // One reference belongs to the HANDLE and one to the running thread. CloseHandle drops the
    // first; threadTrampoline or _endthreadex drops the second. Either order works, so closing the
    // handle early does not pull the object from under the thread.
    std::atomic<int> refs{2};
    bool finished = false;
    // GetExitCodeThread reports this value until finish stores the real one. A thread that returns
    // the same number as STILL_ACTIVE therefore cannot be told from a running one by its exit
    // code; a wait can tell them apart.
    DWORD exitCode = STILL_ACTIVE;
    DWORD id = 0;
    unsigned(__stdcall* start)(void*) = nullptr;
    void* arg = nullptr;

    Thread() : Waitable(Kind::Thread) {}

    // Nothing is consumed here, unlike an auto-reset event: once finished is set, every later wait
    // on the thread succeeds at once.
    bool tryAcquireLocked() override { return finished; }

    // Stores the exit code and the flag under one lock, so whoever sees the thread finished also
    // sees its code. The first code given is the one kept. Broadcast is needed because all waiters
    // may proceed, not just one.
    void finish(DWORD code)
    {
        pthread_mutex_lock(&mutex);
        if (!finished)
        {
            finished = true;
            exitCode = code;
        }
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
    }

    // Whoever takes the count from 1 to 0 deletes the object, and must not touch it afterwards.
    // The acquire-release order makes the other holder's earlier writes visible before the
    // destructor runs.
    void unref()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

std::atomic<DWORD> g_nextThreadId{0};
// Zero means that no id has been given yet. threadTrampoline fills it for threads started here,
// and GetCurrentThreadId does so on first use for others, such as the main thread.
thread_local DWORD t_threadId = 0;
thread_local Thread* t_currentThread = nullptr;

DWORD newThreadId()
{
    // Like Win32, ids are non-zero multiples of 4.
    return (g_nextThreadId.fetch_add(1, std::memory_order_relaxed) + 1) * 4;
}

// A file search, its matches listed when it opens.
struct Find : HandleObject
{
    // The names are a snapshot taken by FindFirstFileA, but attributes, sizes and times are read
    // by deliverNext when an entry is handed out. The index next points at the first name not yet
    // tried.
    std::string folder;  // with a trailing '/', or empty for the current folder
    std::vector<std::string> names;
    size_t next = 0;
    Find() : HandleObject(Kind::Find) {}
};

// ---------------------------------------------------------------------------
// Time helpers
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerMs = 10000ULL;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;

// Replaces the source of wall-clock time when it is not null; it must return 100 ns ticks since
// 1601, the unit of FILETIME. Storing null brings back the system clock. Sleep, waits and the tick
// counts read the monotonic clock and do not follow it.
std::atomic<kelcompat_clock_fn> g_clock{nullptr};

ULONGLONG fromFileTime(const FILETIME* ft)
{
    // The high half must be widened before the shift, as shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<ULONGLONG>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

void toFileTime(ULONGLONG ticks, FILETIME* ft)
{
    ft->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

ULONGLONG ticksFromTimespec(const timespec& ts)
{
    // Moves the origin from 1970 to 1601 before scaling, so times before 1970 stay positive down
    // to 1601. One second after the 1970 epoch gives 11644473601 * 10000000 ticks. Nanoseconds are
    // cut down to whole 100 ns units.
    return static_cast<ULONGLONG>(ts.tv_sec + kEpochDifferenceSeconds) * kTicksPerSecond +
           static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

ULONGLONG nowTicks()
{
    if (kelcompat_clock_fn clock = g_clock.load())
        return clock();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ticksFromTimespec(ts);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the year's end. For 1601-01-01, y becomes 1600, era 4, yoe 0 and doy 306; the
    // result is 4 * 146097 + 306 - 719468 = -134774, the negative of kEpochDifferenceDays.
    y -= m <= 2;
    // C++ division rounds towards zero, so negative years are shifted by 399 first to get a floor.
    // This keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The month index runs from March = 0 to February = 11, and (153 * index + 2) / 5 yields the
    // days before that month. March gives 0, April 31 and May 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    // The inverse of daysFromCivil, with the same March-based years. For day 0, z becomes 719468,
    // era 4, doe 135080, yoe 369, doy 306 and mp 10; that is day 1, month 1 and year 369 + 1600 +
    // 1 = 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days back out of doe before dividing by 365. Without these corrections, the
    // last days of a leap cycle would be counted into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table. SystemTimeToFileTime tests the month before
// it calls this and relies on the short-circuit order of its conditions.
unsigned daysInMonth(unsigned y, unsigned m)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceDays = 134774;

// Splits the ticks into whole days since 1601 and the second within the day, then converts the
// days from the 1970 origin that civilFromDays expects. Anything below a millisecond is dropped.
// The weekday counts Sunday as 0: day 134774, 1970-01-01, gives 134775 % 7 = 4, a Thursday.
void ticksToSystemTime(ULONGLONG ticks, SYSTEMTIME* st)
{
    const ULONGLONG totalMs = ticks / kTicksPerMs;
    const ULONGLONG totalSeconds = totalMs / 1000;
    const int64_t days1601 = static_cast<int64_t>(totalSeconds / 86400);
    const unsigned secOfDay = static_cast<unsigned>(totalSeconds % 86400);
    int64_t y;
    unsigned m, d;
    civilFromDays(days1601 - kEpochDifferenceDays, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    st->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);
    st->wHour = static_cast<WORD>(secOfDay / 3600);
    st->wMinute = static_cast<WORD>(secOfDay / 60 % 60);
    st->wSecond = static_cast<WORD>(secOfDay % 60);
    st->wMilliseconds = static_cast<WORD>(totalMs % 1000);
}

// The zone's current offset from UTC in seconds (east positive), per TZ.
long currentUtcOffsetSeconds()
{
    tzset();
    // The instant comes from nowTicks, so a clock set through kelcompat_set_clock also decides
    // whether daylight saving time applies. If the conversion fails, the offset counts as 0 and
    // local time equals UTC.
    time_t now = static_cast<time_t>(nowTicks() / kTicksPerSecond - kEpochDifferenceSeconds);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

// ---------------------------------------------------------------------------
// Code page 1252: bytes 0x80..0x9F.  Unassigned bytes map to the C1 control of
// the same value, as Windows does.
const wchar_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

wchar_t cp1252ToUnicode(unsigned char c)
{
    // Outside the table's range the byte value is already the code point, as 1252 agrees with
    // Latin-1 there. Byte 0x80 becomes U+20AC, while 0xE9 stays U+00E9.
    return c >= 0x80 && c <= 0x9F ? kCp1252High[c - 0x80] : static_cast<wchar_t>(c);
}

// -1 when the code point has no 1252 byte.
int unicodeToCp1252(uint32_t cp)
{
    // Code points 0x80 to 0x9F are left out of the direct range, as those bytes mostly stand for
    // other characters. They go through the table, where U+0081 is found and returned as 0x81 but
    // U+0080 is not and gives -1.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    for (int i = 0; i < 32; ++i)
        if (static_cast<uint32_t>(kCp1252High[i]) == cp)
            return 0x80 + i;
    return -1;
}

bool isAnsiCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == 1252; }

// Decodes one UTF-8 sequence at s[0..n); returns its length, *cp U+FFFD and
// *bad true for a malformed one (which then counts one byte).
int decodeUtf8(const unsigned char* s, size_t n, uint32_t* cp, bool* bad)
{
    *bad = false;
    // Reads the first byte without a check, so n must be at least 1; the loop in
    // MultiByteToWideChar ensures that.
    const unsigned char c = s[0];
    if (c < 0x80)
    {
        *cp = c;
        return 1;
    }
    int len;
    uint32_t value;
    uint32_t min;
    // The lead byte gives the length, its payload bits and the smallest value that needs this
    // length. C0 and C1 could only begin overlong forms, and bytes above F4 would pass U+10FFFF,
    // so they fall through to length 0 along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF)
    {
        len = 2;
        value = c & 0x1F;
        min = 0x80;
    }
    else if (c >= 0xE0 && c <= 0xEF)
    {
        len = 3;
        value = c & 0x0F;
        min = 0x800;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        len = 4;
        value = c & 0x07;
        min = 0x10000;
    }
    else
        len = 0;
    // A sequence cut off by the end of the input is malformed as well. Consuming one byte makes
    // the caller resume at the next one, so a valid character after a broken lead byte is not
    // lost.
    if (len == 0 || static_cast<size_t>(len) > n)
    {
        *cp = 0xFFFD;
        *bad = true;
        return 1;
    }
    for (int i = 1; i < len; ++i)
    {
        if ((s[i] & 0xC0) != 0x80)
        {
            *cp = 0xFFFD;
            *bad = true;
            return 1;
        }
        // Each continuation byte adds six bits. E2 82 AC starts at 2, becomes 2 * 64 + 2 = 130 and
        // then 130 * 64 + 44 = 8364, which is U+20AC.
        value = (value << 6) | (s[i] & 0x3F);
    }
    // The minimum rejects overlong forms that the lead byte alone does not reveal: E0 80 80
    // decodes to 0, below 0x800. Surrogates and values past U+10FFFF are not characters either.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    {
        *cp = 0xFFFD;
        *bad = true;
        return 1;
    }
    *cp = value;
    return len;
}

// Writes one to four bytes without a terminator and returns their number. It does not validate:
// WideCharToMultiByte replaces surrogates and values above U+10FFFF before calling. U+20AC becomes
// E2 82 AC.
int encodeUtf8(uint32_t cp, char out[4])
{
    if (cp < 0x80)
    {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800)
    {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// ---------------------------------------------------------------------------
// BSTR layout: [DWORD byte length][characters][terminator].
struct BstrHeader
{
    DWORD byteLength;
};
static_assert(sizeof(BstrHeader) == 4, "BSTR prefix is 32-bit");

BSTR allocBstr(const void* data, size_t bytes)
{
    // Keeps the length within the 32-bit prefix and the rounding and prefix added below from
    // overflowing.
    if (bytes > 0x7FFFFFF0u)
        return nullptr;
    // Round the characters up to whole OLECHARs and add a terminating one.
    const size_t units = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) + 1;
    // With a 4-byte OLECHAR, 5 bytes of data give units = (5 + 3) / 4 + 1 = 3 and a total of 4 +
    // 12 = 16. The prefix still stores 5, so the exact byte length survives the rounding.
    const size_t total = sizeof(BstrHeader) + units * sizeof(OLECHAR);
    // OLECHAR is 4-aligned and so is the prefix; malloc aligns to 16.
    unsigned char* block = static_cast<unsigned char*>(malloc(total));
    if (block == nullptr)
        return nullptr;
    BstrHeader header{static_cast<DWORD>(bytes)};
    memcpy(block, &header, sizeof header);
    unsigned char* chars = block + sizeof(BstrHeader);
    // Zeroing first supplies the terminator and the padding after an uneven byte count. With null
    // data the string keeps its full length and holds only zeros, which gives callers a buffer to
    // fill.
    memset(chars, 0, units * sizeof(OLECHAR));
    if (data != nullptr && bytes > 0)
        memcpy(chars, data, bytes);
    return reinterpret_cast<BSTR>(chars);
}

// ---------------------------------------------------------------------------
// Modules
std::string executablePath()
{
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. An empty
    // result means the path could not be read, and callers test for that.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool endsWithDll(const std::string& name)
{
    // Ignores case and wants at least one character before the extension, so a bare ".dll" does
    // not count.
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

void fillFindData(const std::string& name, const struct stat& st, WIN32_FIND_DATAA* data)
{
    memset(data, 0, sizeof *data);
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it is set when no other attribute applies.
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    data->dwFileAttributes = attributes;
    // Linux keeps no birth time in struct stat: the status-change time stands in.
    toFileTime(ticksFromTimespec(st.st_ctim), &data->ftCreationTime);
    toFileTime(ticksFromTimespec(st.st_atim), &data->ftLastAccessTime);
    toFileTime(ticksFromTimespec(st.st_mtim), &data->ftLastWriteTime);
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    // Win32 splits the size in two: a file of 5368709120 bytes gives a high part of 1 and a low
    // part of 1073741824. Directories report 0.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    // Longer names are cut so that the terminator fits into cFileName.
    const size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    memcpy(data->cFileName, name.data(), n);
    data->cFileName[n] = '\0';
}

// Delivers the next entry of a search that still exists; false when none is left.
bool deliverNext(Find* find, WIN32_FIND_DATAA* data)
{
    while (find->next < find->names.size())
    {
        // The index moves on before the file is examined, so an entry that has vanished is skipped
        // and not tried again.
        const std::string& name = find->names[find->next++];
        const std::string full = (find->folder.empty() ? std::string("./") : find->folder) + name;
        struct stat st;
        // stat follows symbolic links, so a link shows its target's size and type. lstat is the
        // fallback that still delivers a link whose target is missing.
        if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0)
            continue;  // vanished since the search opened
        fillFindData(name, st, data);
        return true;
    }
    return false;
}

int printfMsvcrt(char* buffer, size_t count, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

int printfMsvcrt(char* buffer, size_t count, const char* format, va_list args)
{
    // The first vsnprintf uses up args, and formatting a second time needs a fresh list. The copy
    // must be released on every way out.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(buffer, count, format, args);
    if (n < 0)
    {
        va_end(again);
        return -1;
    }
    // Strictly less, because the terminator needs a place too. With count 4, "abc" ends here and
    // returns 3, while "abcd" goes on to the path without a terminator.
    if (static_cast<size_t>(n) < count)
    {
        va_end(again);
        return n;
    }
    // Did not fit: vsnprintf wrote count-1 characters and a terminator where
    // MSVCRT writes count characters and none.
    if (count > 0)
    {
        // Formats again into a buffer large enough for all of it and copies the first count
        // characters. With count 4, "abcd" fills the buffer and returns 4, and "abcde" leaves
        // "abcd" and returns -1. Neither is terminated, so callers must allow for that.
        std::string full(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&full[0], full.size(), format, again);
        memcpy(buffer, full.data(), count);
    }
    va_end(again);
    return static_cast<size_t>(n) == count ? n : -1;
}

}  // namespace

// ===========================================================================
extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD code) { t_lastError = code; }

// No apartment state is kept: both initialisers report S_OK however often they are called, and
// CoUninitialize has nothing to undo.
HRESULT WINAPI CoInitialize(LPVOID) { return S_OK; }
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void WINAPI CoUninitialize(void) {}

// ---- BSTR ----
BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(wcslen(psz)));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Checks the count before it is multiplied, so the byte length cannot exceed what allocBstr
    // accepts.
    if (ui > 0x7FFFFFF0u / sizeof(OLECHAR))
        return nullptr;
    return allocBstr(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) { return allocBstr(psz, len); }

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (pbstr == nullptr)
        return FALSE;
    // The new string is made before the old one is freed. So psz may point into the old string,
    // and when memory runs out the caller's string stays intact. A null psz is no failure: the old
    // string is freed and null is stored.
    BSTR fresh = SysAllocString(psz);
    if (fresh == nullptr && psz != nullptr)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void WINAPI SysFreeString(BSTR bstr)
{
    if (bstr != nullptr)
        free(reinterpret_cast<unsigned char*>(bstr) - sizeof(BstrHeader));
}

UINT WINAPI SysStringByteLen(BSTR bstr)
{
    if (bstr == nullptr)
        return 0;
    BstrHeader header;
    // The length sits in the four bytes before the characters, so the pointer must come from one
    // of the SysAlloc functions. The stored length counts, not a terminator, which lets a BSTR
    // contain embedded zeros.
    memcpy(&header, reinterpret_cast<unsigned char*>(bstr) - sizeof(BstrHeader), sizeof header);
    return header.byteLength;
}

// Rounds down: a string made from 5 bytes with a 4-byte OLECHAR has length 1.
UINT WINAPI SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

// ---- Code page conversion ----
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen)
{
    const bool utf8 = codePage == CP_UTF8;
    // dst may be null only when dstLen is 0, the call that asks for the needed size. A srcLen of 0
    // is an error and not an empty conversion; for an empty string the caller passes -1.
    if ((!utf8 && !isAnsiCodePage(codePage)) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && dst == nullptr) || (dst != nullptr && static_cast<const void*>(dst) == src))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text and its terminator.
    const size_t n = srcLen == -1 ? strlen(src) + 1 : static_cast<size_t>(srcLen);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    size_t written = 0;
    size_t i = 0;
    // Each round consumes one character and yields one wchar_t, as a code point fits without
    // surrogate pairs here. With srcLen -1, "ab" gives 3, counting the terminator; with an
    // explicit length none is added.
    while (i < n)
    {
        uint32_t cp;
        if (utf8)
        {
            bool bad;
            i += static_cast<size_t>(decodeUtf8(s + i, n - i, &cp, &bad));
            // Without the flag a malformed byte becomes U+FFFD and the conversion goes on. With it
            // the call fails, though dst may already hold the characters before that byte.
            if (bad && (flags & MB_ERR_INVALID_CHARS))
            {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
        }
        else
            cp = static_cast<uint32_t>(cp1252ToUnicode(s[i++]));
        if (dstLen > 0)
        {
            if (written >= static_cast<size_t>(dstLen))
            {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            dst[written] = static_cast<wchar_t>(cp);
        }
        ++written;
        if (written > INT_MAX)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return static_cast<int>(written);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                               LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    const bool utf8 = codePage == CP_UTF8;
    if ((!utf8 && !isAnsiCodePage(codePage)) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && dst == nullptr) || (dst != nullptr && static_cast<const void*>(dst) == src) ||
        (utf8 && (defaultChar != nullptr || usedDefaultChar != nullptr)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = srcLen == -1 ? wcslen(src) + 1 : static_cast<size_t>(srcLen);
    // Used for code page 1252 alone, since the check above refuses a default character with UTF-8.
    const char fallback = defaultChar != nullptr ? defaultChar[0] : '?';
    bool usedDefault = false;
    size_t written = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const uint32_t cp = static_cast<uint32_t>(src[i]);
        char bytes[4];
        int count;
        if (utf8)
        {
            const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
            if (invalid && (flags & WC_ERR_INVALID_CHARS))
            {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            // Without WC_ERR_INVALID_CHARS, an invalid value is replaced by U+FFFD, which takes
            // three bytes; the size query counts it the same way.
            count = encodeUtf8(invalid ? 0xFFFD : cp, bytes);
        }
        else
        {
            const int b = unicodeToCp1252(cp);
            if (b < 0)
            {
                bytes[0] = fallback;
                usedDefault = true;
            }
            else
                bytes[0] = static_cast<char>(b);
            count = 1;
        }
        if (dstLen > 0)
        {
            // Tested for the whole character before anything is copied, so a multi-byte sequence
            // is never split at the end of dst. In a size query, with dstLen 0, the test is
            // skipped and written simply adds up.
            if (written + static_cast<size_t>(count) > static_cast<size_t>(dstLen))
            {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(dst + written, bytes, static_cast<size_t>(count));
        }
        written += static_cast<size_t>(count);
        if (written > INT_MAX)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    if (usedDefaultChar != nullptr)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return static_cast<int>(written);
}

// ---- Events and waits ----
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR)
{
    // Names are not shared between processes here: every event is a fresh one.
    Event* e = new (std::nothrow) Event(manualReset != FALSE, initialState != FALSE);
    if (e == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Callers often look for ERROR_ALREADY_EXISTS after creating an event, so a stale error must
    // not be left behind.
    SetLastError(ERROR_SUCCESS);
    return e;
}

static Event* asEvent(HANDLE h)
{
    HandleObject* o = asObject(h);
    return o != nullptr && o->kind == Kind::Event ? static_cast<Event*>(o) : nullptr;
}

BOOL WINAPI SetEvent(HANDLE h)
{
    Event* e = asEvent(h);
    if (e == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The flag changes under the same mutex that a waiter holds between testing it and going to
    // sleep. Without the lock, the signal could fall into that gap and the waiter would sleep on.
    // With nobody waiting, the flag stays set for the next wait.
    pthread_mutex_lock(&e->mutex);
    e->signalled = true;
    // Manual: everyone waiting goes; auto: the first waiter to look consumes it.
    if (e->manualReset)
        pthread_cond_broadcast(&e->cond);
    else
        pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h)
{
    Event* e = asEvent(h);
    if (e == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&e->mutex);
    e->signalled = false;
    pthread_mutex_unlock(&e->mutex);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms)
{
    HandleObject* o = asObject(h);
    // The tag must be checked before the cast, because a Find has no mutex or condition variable.
    if (o == nullptr || (o->kind != Kind::Event && o->kind != Kind::Thread))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return static_cast<Waitable*>(o)->wait(ms);
}

BOOL WINAPI CloseHandle(HANDLE h)
{
    HandleObject* o = asObject(h);
    if (o == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (o->kind == Kind::Thread)
        static_cast<Thread*>(o)->unref();  // the thread runs on if it has not ended
    else
        delete o;
    return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD exitCode)
{
    HandleObject* o = asObject(h);
    // A null exitCode is reported with the same error as a wrong handle.
    if (o == nullptr || o->kind != Kind::Thread || exitCode == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Thread* t = static_cast<Thread*>(o);
    // The lock pairs with finish, which may be storing the code on the ending thread at this
    // moment.
    pthread_mutex_lock(&t->mutex);
    *exitCode = t->exitCode;
    pthread_mutex_unlock(&t->mutex);
    return TRUE;
}

// ---- Critical sections ----
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A Win32 critical section can be entered again by the thread that owns it; a default POSIX
    // mutex would deadlock there. Each entry needs its own LeaveCriticalSection.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->kelcompatMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->kelcompatMutex); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->kelcompatMutex); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    return pthread_mutex_trylock(&cs->kelcompatMutex) == 0 ? TRUE : FALSE;
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->kelcompatMutex); }

// ---- Time and identity ----
void WINAPI Sleep(DWORD ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the remaining time back into ts when a signal interrupts it, so the loop
    // sleeps only for what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

DWORD WINAPI GetCurrentThreadId(void)
{
    if (t_threadId == 0)
        t_threadId = newThreadId();
    return t_threadId;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

ULONGLONG WINAPI GetTickCount64(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

// Keeps the low 32 bits, which wrap to 0 after about 49.7 days. Unsigned subtraction of two values
// still gives the right interval if it is shorter than that.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

// ---- Threads ----
static void* threadTrampoline(void* p)
{
    Thread* t = static_cast<Thread*>(p);
    // Set before the start routine runs, so GetCurrentThreadId inside the thread returns the id
    // that _beginthreadex gave the caller.
    t_threadId = t->id;
    t_currentThread = t;
    const unsigned code = t->start(t->arg);
    // Reached when the start routine returns; a thread that calls _endthreadex does these steps
    // there and does not come back. finish must precede unref, because unref may free the object.
    t->finish(code);
    t_currentThread = nullptr;
    t->unref();
    return nullptr;
}

uintptr_t __cdecl _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* start)(void*), void* arg,
                                 unsigned initFlag, unsigned* threadId)
{
    // Suspended creation is refused, so the thread is free to run as soon as it is created.
    if (start == nullptr || (initFlag & CREATE_SUSPENDED) != 0)
    {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Thread* t = new (std::nothrow) Thread();
    if (t == nullptr)
    {
        errno = ENOMEM;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    t->start = start;
    t->arg = arg;
    t->id = newThreadId();
    // Written before the thread can run, as the caller may read it at once.
    if (threadId != nullptr)
        *threadId = t->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads: waiting goes through the Thread object, and a detached thread's
    // resources are released when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
    pthread_t thread;
    // pthread_create returns its error code instead of setting errno, so it is copied to errno
    // below. On failure no thread holds the second reference, and the object can be deleted
    // directly.
    const int rc = pthread_create(&thread, &attr, threadTrampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        delete t;
        errno = rc;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return reinterpret_cast<uintptr_t>(static_cast<HANDLE>(t));
}

void __cdecl _endthreadex(unsigned retval)
{
    // Does the trampoline's closing steps, since pthread_exit does not return to it. A thread not
    // started by _beginthreadex has no Thread object here and simply exits.
    Thread* t = t_currentThread;
    if (t != nullptr)
    {
        t_currentThread = nullptr;
        t->finish(retval);
        t->unref();
    }
    pthread_exit(nullptr);
}

// ---- Modules ----
HMODULE WINAPI LoadLibraryA(LPCSTR name)
{
    if (name == nullptr || name[0] == '\0')
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = kelcompat_path(name);
    void* module = nullptr;
    if (endsWithDll(path))
    {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // Maps a Windows library name to the Linux convention: "plugins\Foo.dll" becomes folder
        // "plugins/" and file "libFoo.so". The case of the base name is kept, which matters on a
        // case-sensitive file system. Names without the extension go to dlopen as they are, apart
        // from the slashes.
        const std::string soName = "lib" + base.substr(0, base.size() - 4) + ".so";
        if (!folder.empty())
            module = dlopen((folder + soName).c_str(), RTLD_NOW | RTLD_LOCAL);
        else
        {
            // Like Windows, the program's own folder comes first.
            const std::string exe = executablePath();
            const size_t exeSlash = exe.rfind('/');
            if (exeSlash != std::string::npos)
                module = dlopen((exe.substr(0, exeSlash + 1) + soName).c_str(), RTLD_NOW | RTLD_LOCAL);
            // A name without a slash makes dlopen search the loader's usual library paths.
            if (module == nullptr)
                module = dlopen(soName.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    else
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(module);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    // An ordinal (a value below 0x10000) has no meaning for a shared object.
    if (module == nullptr || reinterpret_cast<uintptr_t>(procName) < 0x10000)
    {
        SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(static_cast<void*>(module), procName);
    if (symbol == nullptr)
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc;
    static_assert(sizeof proc == sizeof symbol, "function and data pointers have one size");
    // Copies the bits, because ISO C++ does not guarantee a direct cast between object and
    // function pointers. The assertion above ensures that both have one size.
    memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    if (module == nullptr || dlclose(static_cast<void*>(module)) != 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    std::string path;
    if (module == nullptr)
        path = executablePath();
    else
    {
        // The loader's link map holds the path a module was loaded from. The main program's entry
        // has an empty name, for which the executable's path is used.
        struct link_map* map = nullptr;
        if (dlinfo(static_cast<void*>(module), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name)
            path = map->l_name[0] != '\0' ? std::string(map->l_name) : executablePath();
    }
    if (path.empty())
    {
        SetLastError(module == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (fileName == nullptr || size == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Too small a buffer: truncated and terminated, the result is size (as from Vista on).
    if (path.size() >= size)
    {
        memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    // The path is shorter than size here, so its terminator fits as well. The return value does
    // not count that terminator.
    memcpy(fileName, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

// ---- File search ----
HANDLE WINAPI FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA data)
{
    if (fileName == nullptr || data == nullptr || fileName[0] == '\0')
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = kelcompat_path(fileName);
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing slash, so deliverNext can append names directly. "data\*.txt"
    // gives folder "data/" and pattern "*.txt"; wildcards are honoured in the last part only.
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (pattern.empty())
    {
        // "folder\" names no file, as on Windows.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    Find* find = new (std::nothrow) Find();
    if (find == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    find->folder = folder;

    // A plain name needs no listing; deliverNext finds out whether it exists. That lookup follows
    // the file system's own case rules, while wildcard matches ignore case.
    if (!hasWildcard(pattern))
        find->names.push_back(pattern);
    else
    {
        // "*.*" matches every name on Windows, with or without a dot.
        if (pattern == "*.*")
            pattern = "*";
        DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
        if (dir == nullptr)
        {
            delete find;
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // Windows lists "." and ".." first in a normal folder, then the rest.
        for (const char* dot : {".", ".."})
            if (fnmatch(pattern.c_str(), dot, FNM_CASEFOLD) == 0)
                find->names.push_back(dot);
        // All matches are collected now and the directory is closed, so an open search holds no
        // descriptor. Files created later do not appear in it.
        while (struct dirent* entry = readdir(dir))
        {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            if (fnmatch(pattern.c_str(), entry->d_name, FNM_CASEFOLD) == 0)
                find->names.push_back(entry->d_name);
        }
        closedir(dir);
    }

    // The first match is delivered here, so FindNextFileA continues with the second. If nothing
    // matched or all matches have vanished, the search is freed and the caller gets no handle to
    // close.
    if (!deliverNext(find, data))
    {
        delete find;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return find;
}

static Find* asFind(HANDLE h)
{
    HandleObject* o = asObject(h);
    return o != nullptr && o->kind == Kind::Find ? static_cast<Find*>(o) : nullptr;
}

BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data)
{
    Find* find = asFind(h);
    if (find == nullptr || data == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!deliverNext(find, data))
    {
        // The normal end of an enumeration: callers tell it from a real failure by this code. The
        // handle remains open until FindClose.
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE h)
{
    Find* find = asFind(h);
    if (find == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete find;
    return TRUE;
}

// ---- Times ----
void kelcompat_set_clock(kelcompat_clock_fn clock) { g_clock.store(clock); }

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) { toFileTime(nowTicks(), ft); }

void WINAPI GetSystemTime(LPSYSTEMTIME st) { ticksToSystemTime(nowTicks(), st); }

void WINAPI GetLocalTime(LPSYSTEMTIME st)
{
    tzset();
    const ULONGLONG ticks = nowTicks();
    // Returns from ticks since 1601 to Unix seconds. localtime_r then applies the offset valid at
    // that very instant.
    const time_t seconds = static_cast<time_t>(ticks / kTicksPerSecond) - static_cast<time_t>(kEpochDifferenceSeconds);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
    {
        ticksToSystemTime(ticks, st);
        return;
    }
    st->wYear = static_cast<WORD>(local.tm_year + 1900);
    st->wMonth = static_cast<WORD>(local.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    st->wDay = static_cast<WORD>(local.tm_mday);
    st->wHour = static_cast<WORD>(local.tm_hour);
    st->wMinute = static_cast<WORD>(local.tm_min);
    // tm_sec may be 60 for a leap second, which SystemTimeToFileTime would refuse.
    st->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    // struct tm has no fraction, so the milliseconds come from the same ticks reading; a second
    // look at the clock could fall into another second.
    st->wMilliseconds = static_cast<WORD>(ticks / kTicksPerMs % 1000);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft)
{
    if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The day of the week is ignored, as on Windows.
    const int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kEpochDifferenceDays;
    // Adds up whole seconds since 1601, in 64 bits from the start. For 1970-01-01 00:00:00, days
    // is 134774 and the sum 11644473600, equal to kEpochDifferenceSeconds.
    const ULONGLONG seconds = static_cast<ULONGLONG>(days) * 86400ULL + st->wHour * 3600ULL + st->wMinute * 60ULL +
                              st->wSecond;
    toFileTime(seconds * kTicksPerSecond + st->wMilliseconds * kTicksPerMs, ft);
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st)
{
    // Times with the top bit set are refused, which also keeps the resulting year within a WORD.
    if (ft == nullptr || st == nullptr || (ft->dwHighDateTime & 0x80000000u) != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ticksToSystemTime(fromFileTime(ft), st);
    return TRUE;
}

// Both directions apply the zone's offset of now, not of the given date, as Windows does.
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local)
{
    if (ft == nullptr || local == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t offset = static_cast<int64_t>(currentUtcOffsetSeconds()) * static_cast<int64_t>(kTicksPerSecond);
    // The offset is signed, so the addition is done in signed 64-bit. One hour east of UTC adds
    // 36000000000 ticks. The input is read before the output is written, so both pointers may name
    // the same FILETIME.
    toFileTime(static_cast<ULONGLONG>(static_cast<int64_t>(fromFileTime(ft)) + offset), local);
    return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft)
{
    if (ft == nullptr || local == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t offset = static_cast<int64_t>(currentUtcOffsetSeconds()) * static_cast<int64_t>(kTicksPerSecond);
    toFileTime(static_cast<ULONGLONG>(static_cast<int64_t>(fromFileTime(local)) - offset), ft);
    return TRUE;
}

LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    // Compares the joined 64-bit values as unsigned, so the high half decides before the low one.
    const ULONGLONG x = fromFileTime(a);
    const ULONGLONG y = fromFileTime(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- Strings ----
void WINAPI OutputDebugStringA(LPCSTR text)
{
    if (text != nullptr)
        fputs(text, stderr);
}

int WINAPI lstrlenA(LPCSTR s) { return s == nullptr ? 0 : static_cast<int>(strlen(s)); }

LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int maxLength)
{
    // maxLength counts the terminator: with 4, "hello" becomes "hel". With no room even for that,
    // dst is left untouched. A null src gives an empty string.
    if (dst == nullptr || maxLength <= 0)
        return dst;
    int i = 0;
    if (src != nullptr)
        for (; i < maxLength - 1 && src[i] != '\0'; ++i)
            dst[i] = src[i];
    dst[i] = '\0';
    return dst;
}

int __cdecl _vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
    return printfMsvcrt(buffer, count, format, args);
}

int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = printfMsvcrt(buffer, count, format, args);
    va_end(args);
    return n;
}

int __cdecl _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int __cdecl _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

char* kelcompat_path_inplace(char* path)
{
    // Works in place because both separators are one byte long, so the length does not change. The
    // same pointer is returned, null included, which lets the call stand inside an expression.
    if (path != nullptr)
        for (char* p = path; *p != '\0'; ++p)
            if (*p == '\\')
                *p = '/';
    return path;
}

}  // extern "C"

std::string kelcompat_path(const char* windowsPath)
{
    // The in-memory copy leaves the caller's text unchanged, and null becomes an empty string.
    // Drive letters and the case of names are not touched.
    std::string result = windowsPath != nullptr ? windowsPath : "";
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result;
}
