// KelModuleLock.h : the module lock count.  Every live object of the module (the two
// classes, their playlists, entries and enumerators, held class objects and
// LockServer locks) holds one, so DllCanUnloadNow never lets the module go while a
// client can still call into it.
#pragma once
#include <windows.h>

void KelModuleLock();
void KelModuleUnlock();
// The count, after giving back the locks of held threads that have ended.
LONG KelModuleLockCount();

// A worker that destroyed its own object (the host's last Release came inside one of
// its notifications) still returns through module code after the object and its
// lock have gone.  Its thread handle is kept here, with a module lock of its own,
// until the thread has ended; the handle then belongs to the module, which closes it.
void KelModuleHoldUntilEnded(HANDLE thread);
