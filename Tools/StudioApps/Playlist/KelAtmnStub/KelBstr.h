// KelBstr.h : texts cross the component interfaces as BSTRs, converted from and to
// the module's narrow texts in the system's ANSI code page.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <string>

// A new BSTR holding text (null text gives an empty BSTR); the caller frees it.
inline BSTR KelBstrFromAnsi(const char* text)
{
    if (!text || !*text)
        return SysAllocString(L"");
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return SysAllocString(L"");
    BSTR b = SysAllocStringLen(nullptr, (UINT)(n - 1));
    if (b)
        MultiByteToWideChar(CP_ACP, 0, text, -1, b, n);
    return b;
}

// The narrow text of a BSTR; a null BSTR reads as empty.
inline std::string KelAnsiFromBstr(BSTR b)
{
    if (!b)
        return std::string();
    int len = (int)SysStringLen(b);
    if (len == 0)
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, b, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_ACP, 0, b, len, &out[0], n, nullptr, nullptr);
    return out;
}
