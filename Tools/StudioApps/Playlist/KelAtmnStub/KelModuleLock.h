// KelModuleLock.h : the module lock count.  Every live object of the module (the two
// classes, their playlists, entries and enumerators, held class objects and
// LockServer locks) holds one, so DllCanUnloadNow never lets the module go while a
// client can still call into it.
#pragma once
#include <windows.h>

void KelModuleLock();
void KelModuleUnlock();
LONG KelModuleLockCount();
