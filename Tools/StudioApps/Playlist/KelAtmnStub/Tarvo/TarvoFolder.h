// TarvoFolder.h : choosing the day's schedule file in the import folder.
//
// The search is an interface so that tests can deliver the folder's entries in
// any order (with or without "." and ".." first); the product searches with
// Win32 FindFirstFileA / FindNextFileA.
#pragma once

#include <windows.h>

#include "KelText.h"

struct TarvoFolderEntry
{
    String name;
    DWORD attributes;
    FILETIME lastWrite;  // UTC, as the search reports it
};

class TarvoFolderSearch
{
public:
    virtual ~TarvoFolderSearch() {}
    // Opens the search on a pattern and delivers its first entry; false when it cannot be opened.
    virtual bool First(const String& pattern, TarvoFolderEntry& entry) = 0;
    virtual bool Next(TarvoFolderEntry& entry) = 0;
    virtual void Close() = 0;
};

// A new Win32 search; the caller deletes it.
TarvoFolderSearch* TarvoNewWin32Search();

// Chooses the first file, in the order the search delivers entries, written at
// or after localMidnight (local file time); directories are passed over.  Every
// entry is examined, the first one too: a folder at the root of a drive has no
// "." to open its search, and where "." does come first it is a directory and
// is passed over anyway, so the choice is the same.  On success name and
// localWrite (the file's last-write time in local time) are set.
bool TarvoChooseFile(TarvoFolderSearch& search, const String& folder, const FILETIME& localMidnight,
                     String& name, FILETIME& localWrite);

// The last-write time of one file in local time; false when it is not found.
bool TarvoFileLocalWriteTime(TarvoFolderSearch& search, const String& path, FILETIME& localWrite);

// Today's local midnight as the clock gives it, as a local file time (no zone conversion).
class TarvoClock;
FILETIME TarvoLocalMidnight(const TarvoClock& clock);
