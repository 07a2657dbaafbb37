// MonitorFakes.h : entries and playlists that count their references, and readings of
// the automation clock.
#pragma once

#include "MonitorTypes.h"

#include <string>

// Stands in for the automation's entry so that a test can set the fields and then watch the
// reference count. The count starts at 1, the test's own reference, so code that pairs its AddRef
// and Release calls leaves refs at 1 again. The getters copy the fields as they are at the time of
// the call, so a test may change status or onAir between two readings. FakePlaylist counts in the
// same way.
struct FakeEntry : IKelAtmnEntry {
    volatile LONG refs = 1;
    std::wstring id, title;
    // A segment of -1 stands for an entry without a segment number; the as-run row then leaves
    // that column empty.
    LONG segment = -1;
    __TR_Status status = Pending;
    __TR_EventType type = PrimaryEvent;
    __TR_TimeCode onAir = {18, 0, 0, 0}, duration = {0, 10, 0, 0};
    __TR_Date date = {2002, 11, 14};

    FakeEntry(const wchar_t* i, const wchar_t* t, LONG seg = -1) : id(i), title(t), segment(seg) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        // As COM asks, a pointer handed out carries its own reference, and a refused interface
        // sets the result to null so that the caller has nothing to release.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IKelAtmnEntry)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
    // The test owns the object: the count is only watched, never frees it.
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&refs); }
    // The string is a fresh BSTR that the caller must free with SysFreeString. Passing the length
    // keeps a null character inside the text, which SysAllocString would cut at.
    HRESULT STDMETHODCALLTYPE GetId(BSTR* b) override { *b = SysAllocStringLen(id.data(), (UINT)id.size()); return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetTitle(BSTR* b) override { *b = SysAllocStringLen(title.data(), (UINT)title.size()); return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* p) override { *p = segment; return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* p) override { *p = status; return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* p) override { *p = type; return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* p) override { *p = onAir; return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* p) override { *p = duration; return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* p) override { *p = date; return KEL_S_OK; }
};

struct FakePlaylist : IKelAtmnPlaylist {
    volatile LONG refs = 1;
    LONG id;
    std::wstring name;
    FakePlaylist(LONG i, const wchar_t* n) : id(i), name(n) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IKelAtmnPlaylist)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&refs); }
    // The id travels in the HRESULT itself, with no out parameter, so it must not be negative or a
    // FAILED check would take it for an error.
    HRESULT STDMETHODCALLTYPE GetId() override { return id; }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* b) override { *b = SysAllocStringLen(name.data(), (UINT)name.size()); return KEL_S_OK; }
    HRESULT STDMETHODCALLTYPE GetAlias(BSTR* b) override { *b = SysAllocString(L""); return KEL_S_OK; }
    // Entries cannot be listed through this fake: the enumerator is null and the call fails, so a
    // test hands its FakeEntry objects over by another way.
    HRESULT STDMETHODCALLTYPE GetEntries(IKelEnumAtmnEntry** pp) override { *pp = nullptr; return KEL_E_NOTIMPL; }
};

// A reading of the automation clock on a day of November 2002 (the 14th unless told).
inline AutomationClock ClockAt(int h, int m, int s, int f = 0, int day = 14)
{
    AutomationClock c;
    c.known = true;
    c.date = {2002, 11, day};
    c.time = {h, m, s, f};
    return c;
}
