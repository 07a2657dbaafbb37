// TarvoImport.h : the 100,000-line schedule import through an advised Tarvo object,
// shared by bench_tarvo (natively) and tarvo_import_time (the Windows build, under Wine).
//
// The day's file holds 100,000 lines: the first 99,950 of them over by the clock (20:00
// local), the last 50 ahead, so one Load from the start reads every line and keeps a
// chunk of 50.  The clock gives local time and the UTC that the platform makes of it,
// so the lines fall the same way in any zone.  The host's sink reads each added entry's
// fields, as a host does.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "KelAtmnContract.h"
#include "KelBstr.h"
#include "KelComFrame.h"
#include "KelErr.h"
#include "Tarvo.h"
#include "TarvoFolder.h"

namespace tarvoimport
{
const int kLines = 100000;
const int kAhead = 50;

// 20:00 local on 2026-01-15; UTC by the current bias, as the object converts.
class ZoneClock : public TarvoClock
{
public:
    ZoneClock()
    {
        SYSTEMTIME local = {};
        local.wYear = 2026;
        local.wMonth = 1;
        local.wDay = 15;
        local.wHour = 20;
        m_local = local;
        FILETIME lf, uf;
        SystemTimeToFileTime(&local, &lf);
        LocalFileTimeToFileTime(&lf, &uf);
        FileTimeToSystemTime(&uf, &m_utc);
    }
    void UtcNow(SYSTEMTIME* now) const override { *now = m_utc; }
    void LocalNow(SYSTEMTIME* now) const override { *now = m_local; }
    SYSTEMTIME m_local, m_utc;
};

class OneFile : public TarvoFolderSearch
{
public:
    bool First(const String&, TarvoFolderEntry& e) override
    {
        e.name = "day.txt";
        e.attributes = FILE_ATTRIBUTE_ARCHIVE;
        e.lastWrite = when;   // written today, so it is the day's file
        return true;
    }
    bool Next(TarvoFolderEntry&) override { return false; }
    void Close() override {}
    FILETIME when = {};
};

// A host's sink: reads identifier, on-air time, status and segment of every entry it
// is told of, and counts the notices.
class HostSink : public IKelEventSink, public IKelAtmnEventSink
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKelEventSink))
            *ppv = static_cast<IKelEventSink*>(this);
        else if (IsEqualIID(iid, IID_IKelAtmnEventSink))
            *ppv = static_cast<IKelAtmnEventSink*>(this);
        else
            return E_NOINTERFACE;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Fire_Connect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Disconnect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Error(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG change) override
    {
        if (change == EntryAdded)
        {
            ++added;
            Read(e);
        }
        else if (change == EntryRemoved)
            ++removed;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { return S_OK; }

    long added = 0, removed = 0;
    long fieldSum = 0;   // what the host read, so the reads are not optimised away

private:
    void Read(IKelAtmnEntry* e)
    {
        BSTR id = nullptr;
        if (e->GetId(&id) >= 0 && id)
        {
            fieldSum += (long)SysStringLen(id);
            SysFreeString(id);
        }
        __TR_TimeCode t = {};
        __TR_Status status = Pending;
        LONG segment = 0;
        e->GetOnAirTimeCode(&t);
        e->GetStatus(&status);
        e->GetSegmentNumber(&segment);
        fieldSum += t.m_lHour + t.m_lMinute + (long)status + segment;
    }
};

// The day's file in a folder of its own, and an advised object over it whose worker
// waits (the import is driven by Load here).
class Import
{
public:
    // dir: an existing, empty folder of the caller's.
    bool Open(const std::string& dir, std::string& error)
    {
        KelErrSetSinks(false);
        m_path = dir + "/day.txt";
        FILE* f = std::fopen(m_path.c_str(), "wb");
        if (!f)
        {
            error = "cannot write " + m_path;
            return false;
        }
        for (int i = 0; i < kLines; ++i)
        {
            // Over: one every 0.7 s from midnight, to 19:26; ahead: one a minute from 20:30.
            const int t = i < kLines - kAhead ? i * 7 / 10 : 20 * 3600 + 1800 + 60 * (i - (kLines - kAhead));
            std::fprintf(f, "%d P %02d:%02d:%02d SEG%02d 00:05 Item Number %d\n", 1000 + i, t / 3600, t / 60 % 60,
                         t % 60, i % 100, i);
        }
        m_size = std::ftell(f);
        std::fclose(f);
        SystemTimeToFileTime(&m_clock.m_utc, &m_search.when);
        m_obj = new KelComObject<Tarvo>();
        m_obj->AddRef();
        m_obj->SetClock(&m_clock);
        m_obj->SetFolderSearch(&m_search);
        m_obj->SetWaitInterval(INFINITE);
        const std::string xml = "<T><Params><Param name=\"importPath\" value=\"" + dir + "\"/></Params></T>";
        BSTR b = KelBstrFromAnsi(xml.c_str());
        HRESULT hr = m_obj->Connect(b);
        SysFreeString(b);
        if (FAILED(hr) || FAILED(m_obj->AdviseSink(&sink)))
        {
            error = "Connect or AdviseSink failed";
            return false;
        }
        return true;
    }
    ~Import()
    {
        if (m_obj)
        {
            m_obj->Disconnect();
            m_obj->Release();
        }
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    // Back to the file's start with an empty playlist (the host told of the removals).
    void Restart() { m_obj->Restart(); }
    // One load from the start; true when it read to the end of the file and added the 50 ahead.
    bool LoadAll()
    {
        const long before = sink.added;
        m_obj->Load();
        return sink.added - before == kAhead && m_obj->Playlist()->EntryCount() == kAhead &&
               m_obj->ReadPosition() == m_size;
    }

    HostSink sink;

private:
    std::string m_path;
    long m_size = 0;
    ZoneClock m_clock;
    OneFile m_search;
    KelComObject<Tarvo>* m_obj = nullptr;
};

} // namespace tarvoimport
