/* mmsystem.h : the multimedia timer's resolution calls of the Win32 subset.  Waits here
 * are exact whatever the resolution, so these only check their argument. */
#ifndef KELCOMPAT_MMSYSTEM_H
#define KELCOMPAT_MMSYSTEM_H

#include <windows.h>

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

KELCOMPAT_BEGIN_C

/* TIMERR_NOERROR for a period of 1 ms or more, TIMERR_NOCANDO for 0. */
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);

KELCOMPAT_END_C

#endif
