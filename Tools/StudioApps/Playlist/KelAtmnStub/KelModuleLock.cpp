#include "KelModuleLock.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

volatile LONG g_moduleLocks = 0;

// Threads held until they end, each with one module lock.
std::mutex g_heldLock;
std::vector<HANDLE> g_held;

void ReleaseEndedThreads()
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    for (size_t i = 0; i < g_held.size();)
    {
        HANDLE thread = g_held[i];
        if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0)
        {
            ++i;
            continue;
        }
        CloseHandle(thread);
        g_held[i] = g_held.back();
        g_held.pop_back();
        KelModuleUnlock();
    }
}

} // namespace

void KelModuleLock() { InterlockedIncrement(&g_moduleLocks); }
void KelModuleUnlock() { InterlockedDecrement(&g_moduleLocks); }

LONG KelModuleLockCount()
{
    ReleaseEndedThreads();
    return InterlockedCompareExchange(&g_moduleLocks, 0, 0);
}

void KelModuleHoldUntilEnded(HANDLE thread)
{
    if (!thread)
        return;
    KelModuleLock();
    std::lock_guard<std::mutex> guard(g_heldLock);
    try
    {
        g_held.push_back(thread);
    }
    catch (const std::bad_alloc&)
    {
        // Nowhere to watch the thread from: its lock stays for good, so the module
        // is never unloaded under it.
        CloseHandle(thread);
    }
}
