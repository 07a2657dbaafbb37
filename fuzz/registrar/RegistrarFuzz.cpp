// fuzz_registrar: the registry script parser over arbitrary bytes.  It must give a
// result for every input without reading outside it, and what it accepts must run
// against a registry store and parse again the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KelRegistrar.h"

namespace {

// A store that accepts everything and counts, so the runner walks every parsed tree.
class NullStore : public KelRegStore
{
public:
    size_t calls = 0;
    bool KeyExists(KelRegRoot, const std::string&) override { return (++calls & 1) != 0; }
    long CreateKey(KelRegRoot, const std::string&) override { ++calls; return 0; }
    long SetValue(KelRegRoot, const std::string&, const KelRegValue&) override { ++calls; return 0; }
    long DeleteValue(KelRegRoot, const std::string&, const std::string&) override { ++calls; return 0; }
    long DeleteTree(KelRegRoot, const std::string&) override { ++calls; return 0; }
    long DeleteKeyIfEmpty(KelRegRoot, const std::string&) override { ++calls; return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the replacement value, so quotes and percent signs in it
    // are exercised too.
    static const char* const values[] = { "C:\\PROGRA~1\\KELATM~1.DLL", "C:\\It''s\\K.dll", "%%", "", "'" };
    KelRegReplacements replacements = { { "MODULE", values[size ? data[0] % 5 : 0] } };

    KelRegScript script;
    KelRegParseResult r = KelRegParse(reinterpret_cast<const char*>(data), size, replacements, script);
    if (r.ok())
    {
        NullStore store;
        KelRegRun(script, true, store);
        KelRegRun(script, false, store);
    }
    else if (!script.roots.empty() || r.message.empty() || r.line < 1)
    {
        __builtin_trap();   // a refusal must leave nothing behind and say why
    }

    // The same bytes parse the same way again: no hidden state.
    KelRegScript again;
    if (KelRegParse(reinterpret_cast<const char*>(data), size, replacements, again).status != r.status)
        __builtin_trap();
    return 0;
}
