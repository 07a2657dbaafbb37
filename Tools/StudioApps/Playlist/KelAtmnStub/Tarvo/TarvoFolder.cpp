/*
 * Finds schedule files through a folder search and measures their age in local time. A caller
 * takes midnight from the clock, then passes it with a search to the chooser, which walks the
 * entries until one qualifies; a later check looks up that single path again. Both lookups close
 * the search they opened, so one search object can serve repeated calls.
 */
#include "TarvoFolder.h"

#include "TarvoClock.h"

namespace
{
class Win32Search : public TarvoFolderSearch
{
public:
    Win32Search() : m_handle(INVALID_HANDLE_VALUE) {}
    ~Win32Search() override { Close(); }

    bool First(const String& pattern, TarvoFolderEntry& entry) override
    {
        // A search used again would otherwise lose its earlier handle, which would never be
        // closed.
        Close();
        WIN32_FIND_DATAA data;
        m_handle = FindFirstFileA(pattern, &data);
        if (m_handle == INVALID_HANDLE_VALUE)
            return false;
        Fill(data, entry);
        return true;
    }
    bool Next(TarvoFolderEntry& entry) override
    {
        if (m_handle == INVALID_HANDLE_VALUE)
            return false;
        WIN32_FIND_DATAA data;
        if (!FindNextFileA(m_handle, &data))
            return false;
        Fill(data, entry);
        return true;
    }
    void Close() override
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            FindClose(m_handle);
        // Resetting the handle lets the destructor close again harmlessly and makes Next return
        // false after a Close.
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    static void Fill(const WIN32_FIND_DATAA& data, TarvoFolderEntry& entry)
    {
        entry.name = data.cFileName;
        entry.attributes = data.dwFileAttributes;
        entry.lastWrite = data.ftLastWriteTime;
    }
    HANDLE m_handle;
};
}

TarvoFolderSearch* TarvoNewWin32Search()
{
    return new Win32Search();
}

bool TarvoChooseFile(TarvoFolderSearch& search, const String& folder, const FILETIME& localMidnight,
                     String& name, FILETIME& localWrite)
{
    TarvoFolderEntry entry;
    bool more = search.First(folder + "\\*", entry);
    if (!more)
        return false;
    bool chosen = false;
    for (; more; more = search.Next(entry))
    {
        FILETIME local;
        if (!FileTimeToLocalFileTime(&entry.lastWrite, &local))
            continue;
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        // Both sides are local file times. A file written at 23:59:59 yesterday compares as -1 and
        // is skipped; one written exactly at 00:00:00 today compares as 0 and is accepted.
        if (CompareFileTime(&local, &localMidnight) < 0)
            continue;
        name = entry.name;
        localWrite = local;
        chosen = true;
        break;
    }
    search.Close();
    return chosen;
}

bool TarvoFileLocalWriteTime(TarvoFolderSearch& search, const String& path, FILETIME& localWrite)
{
    TarvoFolderEntry entry;
    if (!search.First(path, entry))
        return false;
    // A folder of that name is not a schedule file.
    bool ok = !(entry.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
              FileTimeToLocalFileTime(&entry.lastWrite, &localWrite) != FALSE;
    search.Close();
    return ok;
}

FILETIME TarvoLocalMidnight(const TarvoClock& clock)
{
    SYSTEMTIME local;
    clock.LocalNow(&local);
    // Only the time of day is cleared: 14:35:20.250 becomes 00:00:00.000 on the same date.
    local.wHour = 0;
    local.wMinute = 0;
    local.wSecond = 0;
    local.wMilliseconds = 0;
    FILETIME midnight = {0, 0};
    SystemTimeToFileTime(&local, &midnight);
    return midnight;
}
