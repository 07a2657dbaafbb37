// Test support: collects every KelErr record while it lives and turns the platform sinks off.
#pragma once

#include "KelErr.h"

#include <mutex>
#include <string>
#include <vector>

class KelErrCapture {
public:
    struct Entry {
        KelErrKind kind;
        int32_t code;
        std::string text;
        std::string file;
        int line;
        unsigned long thread;
    };

    explicit KelErrCapture(bool keepSinks = false) : m_keepSinks(keepSinks) {
        if (!m_keepSinks)
            KelErrSetSinks(false);
        KelErrSetCapture(&KelErrCapture::OnRecord, this);
    }
    ~KelErrCapture() {
        KelErrSetCapture(nullptr, nullptr);
        if (!m_keepSinks)
            KelErrSetSinks(true);
    }
    KelErrCapture(const KelErrCapture&) = delete;
    KelErrCapture& operator=(const KelErrCapture&) = delete;

    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }
    // Texts of the trace lines, in order.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const Entry& e : Entries())
            if (e.kind == KelErrTraceLine)
                out.push_back(e.text);
        return out;
    }
    // Codes of the events, in order.
    std::vector<int32_t> EventCodes() const {
        std::vector<int32_t> out;
        for (const Entry& e : Entries())
            if (e.kind == KelErrEventEntry)
                out.push_back(e.code);
        return out;
    }
    // Number of trace lines whose text equals the given one.
    size_t CountLines(const std::string& text) const {
        size_t n = 0;
        for (const Entry& e : Entries())
            if (e.kind == KelErrTraceLine && e.text == text)
                ++n;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.clear();
    }

private:
    static void OnRecord(void* context, const KelErrRecord& r) {
        KelErrCapture* self = static_cast<KelErrCapture*>(context);
        try {
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_entries.push_back(Entry{r.kind, r.code, r.text, r.file, r.line, r.thread});
        } catch (...) {
            // A capture that cannot grow drops the record rather than throw through the logger.
        }
    }

    bool m_keepSinks;
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};
