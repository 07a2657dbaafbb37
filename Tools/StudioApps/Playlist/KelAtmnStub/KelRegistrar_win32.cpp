// KelRegistrar_win32.cpp : the registry store of the registrar, over the Win32
// registry, and running a REGISTRY resource of a module.
#include "KelRegistrar.h"
#include "KelRegistrarWin32.h"

#include <windows.h>

namespace {

HKEY RootKey(KelRegRoot root)
{
    switch (root)
    {
    case KelRegRoot::ClassesRoot:   return HKEY_CLASSES_ROOT;
    case KelRegRoot::CurrentUser:   return HKEY_CURRENT_USER;
    case KelRegRoot::LocalMachine:  return HKEY_LOCAL_MACHINE;
    case KelRegRoot::Users:         return HKEY_USERS;
    case KelRegRoot::CurrentConfig: return HKEY_CURRENT_CONFIG;
    }
    return HKEY_CLASSES_ROOT;
}

// An open key, closed on every path.
class Key
{
public:
    // Copying is deleted because two copies would close the same handle twice. The predefined
    // roots from RootKey are passed straight to the API and never held here.
    Key() : m_key(nullptr) {}
    ~Key() { if (m_key) RegCloseKey(m_key); }
    // For one open or create call per Key: a second call would overwrite the first handle, which
    // would then never be closed.
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }
private:
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY m_key;
};

// Win32 codes become negative HRESULTs, so ERROR_FILE_NOT_FOUND (2) comes back as 0x80070002.
long Fail(LONG rc) { return rc == ERROR_SUCCESS ? 0 : (long)HRESULT_FROM_WIN32(rc); }

// Depth first, because RegDeleteKeyA refuses a key that still has subkeys. A failure part way
// leaves the subkeys already deleted gone.
LONG DeleteTreeOf(HKEY parent, const std::string& name)
{
    {
        Key key;
        LONG rc = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, key.Out());
        if (rc != ERROR_SUCCESS)
            return rc;
        // Always the first subkey: the list shrinks as each one goes.
        for (;;)
        {
            char sub[256];
            // Reset on each pass, since the call overwrites it with the length of the name found:
            // after "CLSID" it would be 5, and a longer name next would fail with ERROR_MORE_DATA.
            DWORD len = sizeof(sub);
            rc = RegEnumKeyExA(key.Get(), 0, sub, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            if (rc != ERROR_SUCCESS)
                return rc;
            // A failure has to end the loop: the subkey would still be there, and index 0 would
            // return it again without end.
            rc = DeleteTreeOf(key.Get(), sub);
            if (rc != ERROR_SUCCESS)
                return rc;
        }
    }
    // The block above has closed the key by now. Windows keeps a deleted key until its last handle
    // closes, and re-creating it under the same path could fail meanwhile.
    return RegDeleteKeyA(parent, name.c_str());
}

class Win32Store : public KelRegStore
{
public:
    bool KeyExists(KelRegRoot root, const std::string& path) override
    {
        Key key;
        // Also false when the key exists but cannot be opened for reading.
        return RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_READ, key.Out()) == ERROR_SUCCESS;
    }
    long CreateKey(KelRegRoot root, const std::string& path) override
    {
        Key key;
        // An existing key is opened with its contents kept, and missing parents on the path are
        // created.
        return Fail(RegCreateKeyExA(RootKey(root), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_READ | KEY_WRITE, nullptr, key.Out(), nullptr));
    }
    long SetValue(KelRegRoot root, const std::string& path, const KelRegValue& value) override
    {
        Key key;
        // Opens without creating, so the key must exist already.
        LONG rc = RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_SET_VALUE, key.Out());
        if (rc != ERROR_SUCCESS)
            return Fail(rc);
        const char* name = value.name.empty() ? nullptr : value.name.c_str();
        if (value.isNumber)
        {
            DWORD n = value.number;
            return Fail(RegSetValueExA(key.Get(), name, 0, REG_DWORD, (const BYTE*)&n, sizeof(n)));
        }
        // The size includes the closing NUL: "Apartment" is stored as 10 bytes.
        return Fail(RegSetValueExA(key.Get(), name, 0, REG_SZ, (const BYTE*)value.text.c_str(),
                                   (DWORD)value.text.size() + 1));
    }
    long DeleteValue(KelRegRoot root, const std::string& path, const std::string& name) override
    {
        Key key;
        LONG rc = RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_SET_VALUE, key.Out());
        if (rc != ERROR_SUCCESS)
            return Fail(rc);
        return Fail(RegDeleteValueA(key.Get(), name.c_str()));
    }
    long DeleteTree(KelRegRoot root, const std::string& path) override
    {
        return Fail(DeleteTreeOf(RootKey(root), path));
    }
    long DeleteKeyIfEmpty(KelRegRoot root, const std::string& path) override
    {
        {
            Key key;
            LONG rc = RegOpenKeyExA(RootKey(root), path.c_str(), 0, KEY_READ, key.Out());
            if (rc != ERROR_SUCCESS)
                return Fail(rc);
            DWORD subkeys = 0;
            rc = RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS)
                return Fail(rc);
            // Only subkeys keep the key; values left in it are deleted with it.
            if (subkeys)
                return 0;
        }
        return Fail(RegDeleteKeyA(RootKey(root), path.c_str()));
    }
};

} // namespace

HRESULT KelRegRunResource(HINSTANCE module, UINT id, const KelRegReplacements& replacements, bool registering)
{
    HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), "REGISTRY");
    if (!res)
        return HRESULT_FROM_WIN32(GetLastError());
    HGLOBAL data = LoadResource(module, res);
    // Resource data carries no terminator, so the parser needs this length.
    DWORD size = SizeofResource(module, res);
    const char* text = data ? static_cast<const char*>(LockResource(data)) : nullptr;
    if (!text)
        return E_FAIL;
    KelRegScript script;
    // The whole script is parsed before the store is touched, so a malformed one changes nothing
    // in the registry.
    KelRegParseResult parsed = KelRegParse(text, size, replacements, script);
    if (!parsed.ok())
        return DISP_E_EXCEPTION;   // the registrar's answer to a script it cannot read
    Win32Store store;
    return (HRESULT)KelRegRun(script, registering, store);
}
