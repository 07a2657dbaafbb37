// CompatInternal.h : what the files of Win32Compat share and windows.h does not show.
//
// Handles are heap objects of our own with a kind tag; CloseHandle and the
// waits check the tag so a stale or foreign handle fails with
// ERROR_INVALID_HANDLE rather than being misread.
#ifndef KELCOMPAT_INTERNAL_H
#define KELCOMPAT_INTERNAL_H

#include <windows.h>

#include <ctime>

namespace kelcompat {

// ---------------------------------------------------------------------------
// Handle objects
enum class Kind : uint32_t
{
    Event = 0x4B455654,   // "KEVT"
    Thread = 0x4B544852,  // "KTHR"
    Find = 0x4B464E44,    // "KFND"
    Timer = 0x4B544D52,   // "KTMR"
    Dead = 0xDEADDEAD
};

struct HandleObject
{
    Kind kind;
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject() { kind = Kind::Dead; }
};

inline HandleObject* asObject(HANDLE h)
{
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return nullptr;
    HandleObject* o = static_cast<HandleObject*>(h);
    if (o->kind != Kind::Event && o->kind != Kind::Thread && o->kind != Kind::Find && o->kind != Kind::Timer)
        return nullptr;
    return o;
}

// FILETIME ticks (100 ns since 1601-01-01); defined in CompatTime.cpp.
void toFileTime(ULONGLONG ticks, FILETIME* ft);
ULONGLONG ticksFromTimespec(const timespec& ts);

}  // namespace kelcompat

#endif
