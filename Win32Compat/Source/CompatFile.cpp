// CompatFile.cpp : file searches (FindFirstFileA and the rest) and the mapping of
// Windows paths onto POSIX ones.
#include "CompatInternal.h"

#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

using namespace kelcompat;

namespace {

// A file search, its matches listed when it opens.
struct Find : HandleObject
{
    std::string folder;  // with a trailing '/', or empty for the current folder
    std::vector<std::string> names;
    size_t next = 0;
    Find() : HandleObject(Kind::Find) {}
};

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

void fillFindData(const std::string& name, const struct stat& st, WIN32_FIND_DATAA* data)
{
    memset(data, 0, sizeof *data);
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    data->dwFileAttributes = attributes;
    // Linux keeps no birth time in struct stat: the status-change time stands in.
    toFileTime(ticksFromTimespec(st.st_ctim), &data->ftCreationTime);
    toFileTime(ticksFromTimespec(st.st_atim), &data->ftLastAccessTime);
    toFileTime(ticksFromTimespec(st.st_mtim), &data->ftLastWriteTime);
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    const size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
    memcpy(data->cFileName, name.data(), n);
    data->cFileName[n] = '\0';
}

// Delivers the next entry of a search that still exists; false when none is left.
bool deliverNext(Find* find, WIN32_FIND_DATAA* data)
{
    while (find->next < find->names.size())
    {
        const std::string& name = find->names[find->next++];
        const std::string full = (find->folder.empty() ? std::string("./") : find->folder) + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0)
            continue;  // vanished since the search opened
        fillFindData(name, st, data);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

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
        while (struct dirent* entry = readdir(dir))
        {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            if (fnmatch(pattern.c_str(), entry->d_name, FNM_CASEFOLD) == 0)
                find->names.push_back(entry->d_name);
        }
        closedir(dir);
    }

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

char* kelcompat_path_inplace(char* path)
{
    if (path != nullptr)
        for (char* p = path; *p != '\0'; ++p)
            if (*p == '\\')
                *p = '/';
    return path;
}

}  // extern "C"

std::string kelcompat_path(const char* windowsPath)
{
    std::string result = windowsPath != nullptr ? windowsPath : "";
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result;
}
