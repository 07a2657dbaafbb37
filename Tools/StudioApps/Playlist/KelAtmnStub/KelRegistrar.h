// KelRegistrar.h : the registrar that runs the module's registry scripts.
//
// A script names registry keys in braces under a root key:
//
//   HKCR
//   {
//       KelAtmnStub.Louth = s 'Louth Class'
//       {
//           CurVer = s 'KelAtmnStub.Louth.1'
//       }
//       NoRemove CLSID
//       {
//           ForceRemove {45202864-...} = s 'Louth Class'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//               'TypeLib' = s '{...}'
//           }
//       }
//   }
//
// `name = s 'text'` sets the key's default value, `val name = s 'text'` a named value
// (`d` takes a number instead: decimal, or hex with 0x).  A key may carry a flag:
// NoRemove (removal leaves the key itself), ForceRemove (registration deletes and
// re-creates it; removal deletes it with everything beneath), Delete (registration
// deletes it).  Quoted names are never keywords; inside quotes '' is one quote.
// %NAME% is replaced by the caller's value for NAME before the script is read; %% is
// one %.  Keywords and root names are matched without regard to case.
//
// KelRegParse is a pure function over a buffer and its length: it never reads outside
// it and refuses anything malformed with a code, a line number and a text.
// KelRegRun walks a parsed script against a KelRegStore, the registry seen as paths,
// so that its rules are testable without a registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class KelRegStatus
{
    Ok = 0,
    UnknownReplacement,   // %NAME% with no value given
    UnterminatedReplacement,
    UnterminatedString,
    UnexpectedEnd,        // the script ends inside a key's braces or a value
    UnexpectedToken,
    UnknownRoot,
    BadValueType,         // a type letter other than s or d
    BadNumber,
    TooDeep,              // nesting past KelRegMaxDepth
    EmptyName,
    TooLarge              // more than KelRegMaxScript bytes after replacement
};

const int KelRegMaxDepth = 32;
const size_t KelRegMaxScript = 1u << 20;

enum class KelRegRoot
{
    ClassesRoot,
    CurrentUser,
    LocalMachine,
    Users,
    CurrentConfig
};

enum class KelRegFlag
{
    None,
    NoRemove,
    ForceRemove,
    Delete
};

struct KelRegValue
{
    std::string name;     // empty: the key's default value
    bool isNumber = false;
    std::string text;     // type s
    uint32_t number = 0;  // type d
};

struct KelRegKey
{
    std::string name;
    KelRegFlag flag = KelRegFlag::None;
    bool hasDefault = false;
    KelRegValue defaultValue;
    std::vector<KelRegValue> values;   // from `val`
    std::vector<KelRegKey> subkeys;
};

struct KelRegRootKey
{
    KelRegRoot root = KelRegRoot::ClassesRoot;
    std::vector<KelRegKey> keys;
};

struct KelRegScript
{
    std::vector<KelRegRootKey> roots;
};

struct KelRegParseResult
{
    KelRegStatus status = KelRegStatus::Ok;
    int line = 0;          // 1-based line of the replaced text where reading stopped
    std::string message;   // empty when Ok
    bool ok() const { return status == KelRegStatus::Ok; }
};

typedef std::vector<std::pair<std::string, std::string>> KelRegReplacements;

// Parses `length` bytes at `text` (no terminator needed; a NUL byte inside is refused).  On failure `script` is left empty.
KelRegParseResult KelRegParse(const char* text, size_t length, const KelRegReplacements& replacements,
                              KelRegScript& script);

// A value for a replacement that stands inside quotes: single quotes doubled.
std::string KelRegQuoteValue(const std::string& value);

// The registry as the runner sees it.  Paths are below the root, parts joined by '\'.
// Each call returns 0 on success or a failure code (an HRESULT on Windows).
class KelRegStore
{
public:
    virtual ~KelRegStore() {}
    virtual bool KeyExists(KelRegRoot root, const std::string& path) = 0;
    virtual long CreateKey(KelRegRoot root, const std::string& path) = 0;
    virtual long SetValue(KelRegRoot root, const std::string& path, const KelRegValue& value) = 0;
    virtual long DeleteValue(KelRegRoot root, const std::string& path, const std::string& name) = 0;
    // The key with every subkey and value beneath it.
    virtual long DeleteTree(KelRegRoot root, const std::string& path) = 0;
    // The key only if it has no subkeys left; 0 when it stays because of them.
    virtual long DeleteKeyIfEmpty(KelRegRoot root, const std::string& path) = 0;
};

// Registration stops at the first failure and returns it; removal goes on past
// failures and returns 0.
long KelRegRun(const KelRegScript& script, bool registering, KelRegStore& store);
