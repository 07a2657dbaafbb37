#include "KelModuleLock.h"

static volatile LONG g_moduleLocks = 0;

void KelModuleLock() { InterlockedIncrement(&g_moduleLocks); }
void KelModuleUnlock() { InterlockedDecrement(&g_moduleLocks); }
LONG KelModuleLockCount() { return InterlockedCompareExchange(&g_moduleLocks, 0, 0); }
