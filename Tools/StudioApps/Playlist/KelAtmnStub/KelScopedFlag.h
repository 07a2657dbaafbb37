// KelScopedFlag.h : a flag raised for the length of a scope and put back as it was,
// whichever way the scope ends (a teardown that calls out marks itself so).
#pragma once

class KelScopedFlag
{
public:
    explicit KelScopedFlag(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~KelScopedFlag() { m_flag = m_was; }
    KelScopedFlag(const KelScopedFlag&) = delete;
    KelScopedFlag& operator=(const KelScopedFlag&) = delete;

private:
    bool& m_flag;
    const bool m_was;
};
