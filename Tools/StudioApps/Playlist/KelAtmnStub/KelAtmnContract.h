// KelAtmnContract.h : the component contract in C++.
//
// Interfaces, records, enumerations and result codes of the KELATMNSTUBLib type
// library (Resources/KelAtmnStub.idl), plus the host's IKelAtmnEventSink, which is
// not in the type library.  The slot order here is what the module is compiled
// against; the type library test checks that it matches the IDL method by method.
#pragma once

// The full <windows.h> declares an enumerator Unknown (winioctl.h) that would clash
// with __TR_Status; the build defines WIN32_LEAN_AND_MEAN everywhere.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

// ---- Result codes: callers test the sign only. ----
#define KEL_S_OK             ((HRESULT)0x0E000000L)
#define KEL_E_NOTIMPL        ((HRESULT)0x8E000D00L)
#define KEL_E_LOUTH_CONNECT  ((HRESULT)0xCE030E00L)
#define KEL_E_LOUTH_STATUS   ((HRESULT)0xCE030E01L)
// IKelEnumAtmnPlaylist::Next past the last playlist: negative, so that a caller's
// loop that tests only the sign ends there.
#define KEL_E_ENUM_END       ((HRESULT)0x8E000D01L)

// ---- Records (4-byte alignment) ----
#pragma pack(push, 4)
typedef struct __TR_Date
{
    int m_nYear;
    int m_nMonth;
    int m_nDay;
} __TR_Date;

typedef struct __TR_TimeCode
{
    LONG m_lHour;
    LONG m_lMinute;
    LONG m_lSecond;
    LONG m_lFrame;
} __TR_TimeCode;
#pragma pack(pop)

typedef enum __TR_Status
{
    Unknown    = 0,
    Done       = 1,
    Running    = 2,
    Prerolled  = 3,
    Postrolled = 4,
    Standby    = 5,
    NotPlayed  = 6,
    Skipped    = 7,
    Pending    = 8
} __TR_Status;

typedef enum __TR_EventType
{
    PrimaryEvent   = 0,
    SecondaryEvent = 1
} __TR_EventType;

// Change codes passed to IKelAtmnEventSink.
enum KelAtmnChange
{
    EntryAdded     = 1,
    EntryChanged   = 2,
    EntryRemoved   = 3,
    PlaylistClosed = 4
};

static_assert(sizeof(__TR_Date) == 12, "__TR_Date is 12 bytes");
static_assert(sizeof(__TR_TimeCode) == 16, "__TR_TimeCode is 16 bytes");
static_assert(sizeof(__TR_Status) == 4, "__TR_Status is 32-bit");

// ---- Identifiers (KelAtmnGuids.cpp) ----
extern "C" const IID LIBID_KELATMNSTUBLib;
extern "C" const IID IID_ILouth;
extern "C" const IID IID_ITarvo;
extern "C" const IID IID_IKelEventSource;
extern "C" const IID IID_IKelEventSink;
extern "C" const IID IID_IKelAtmn;
extern "C" const IID IID_IKelEnumAtmnPlaylist;
extern "C" const IID IID_IKelAtmnPlaylist;
extern "C" const IID IID_IKelEnumAtmnEntry;
extern "C" const IID IID_IKelAtmnEntry;
extern "C" const IID IID_IKelAtmnEventSink;
extern "C" const IID IID_IKelLouthReadings;
extern "C" const CLSID CLSID_Louth;
extern "C" const CLSID CLSID_Tarvo;
// Names a KelAtmnObject itself; the module's own, not in the type library.
extern "C" const IID IID_KelAtmnObject;

struct IKelAtmnEntry;
struct IKelAtmnPlaylist;
struct IKelEnumAtmnEntry;
struct IKelEnumAtmnPlaylist;
struct IKelEventSink;

// ---- Interfaces, methods in slot order after the three IUnknown slots ----

struct ILouth : public IUnknown
{
};

// Declared dual in the type library; the Tarvo object gives it only IUnknown.
struct ITarvo : public IUnknown
{
};

struct IKelEventSink : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Fire_Connect() = 0;
    virtual HRESULT STDMETHODCALLTYPE Fire_Disconnect() = 0;
    virtual HRESULT STDMETHODCALLTYPE Fire_Error(LONG lErrorCode) = 0;
};

struct IKelEventSource : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE AdviseSink(IKelEventSink* pSink) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(IKelEventSink* pSink) = 0;
};

struct IKelAtmnEntry : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetId(BSTR* bstrId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTitle(BSTR* bstrTitle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* pSegNum) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* pTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* pTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* pDate) = 0;
};

struct IKelEnumAtmnEntry : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Clone(IKelEnumAtmnEntry** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cEntries, IKelAtmnEntry** ppAtmnEntries, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cEntries) = 0;
};

struct IKelAtmnPlaylist : public IUnknown
{
    // Its result value is the playlist's numeric id, not a result code.
    virtual HRESULT STDMETHODCALLTYPE GetId() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAlias(BSTR* alias) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEntries(IKelEnumAtmnEntry** ppEnum) = 0;
};

struct IKelEnumAtmnPlaylist : public IUnknown
{
    // Declared with a playlist out pointer, not an enumerator; kept as declared.
    virtual HRESULT STDMETHODCALLTYPE Clone(IKelAtmnPlaylist** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cEntries, IKelAtmnPlaylist** ppAtmnPlaylist, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cEntries) = 0;
};

struct IKelAtmn : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Connect(BSTR xmlParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsConnected() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSystemTime(__TR_Date* pDate, __TR_TimeCode* pTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPlaylist(IKelEnumAtmnPlaylist** ppEnumPlaylist) = 0;
};

// How the Louth object's readings of the automation system come, for a host that would
// tell a system whose replies are malformed from one that is quiet or gone.  Only the
// Louth object has it (QueryInterface); Tarvo answers E_NOINTERFACE.  Times are
// GetTickCount values of the process; 0 means "never" (a reading made at tick 0 is
// dated 1).  Each value is read whole, not all together: a reading may land between
// two of them.  KEL_S_OK; E_POINTER (nothing written) when a pointer is null;
// KEL_E_LOUTH_CONNECT with every value 0 before the first Connect and after Disconnect.
struct IKelLouthReadings : public IUnknown
{
    // Event readings: the lists whose last event buffer came malformed (records running
    // past the bytes received, so the reading was dropped), bit n - 1 for list n; when
    // the earliest of those malformed runs began (0 when no bit is set); and when an
    // event buffer was last applied whole (0: none yet).
    virtual HRESULT STDMETHODCALLTYPE GetEventReadings(ULONG* pMalformedLists, ULONG* pMalformedSince,
                                                       ULONG* pLastWhole) = 0;
    // Status readings since Connect: how many came whole, how many came malformed (a
    // reply of the wrong size), and when the last malformed one came (0: none).  The
    // counts wrap at 2^32.
    virtual HRESULT STDMETHODCALLTYPE GetStatusReadings(ULONG* pWholeCount, ULONG* pMalformedCount,
                                                        ULONG* pLastMalformed) = 0;
};

// The host's event interface; every change is reported through it.  Results are ignored.
struct IKelAtmnEventSink : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG change) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* playlist, LONG change) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist* playlist, LONG reserved) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* playlist, IKelAtmnEntry* entry, LONG segment) = 0;
};
