// The registrar: parsing of registry scripts (the module's own and malformed ones)
// and the register / remove rules, run against an in-memory registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "KelRegistrar.h"

namespace {

// Opened as binary so that line ends reach the parser unchanged. A file that cannot be opened
// gives an empty string, which parses as a valid script with no roots, so a caller has to check
// for that or for its effects.
std::string ReadResource(const char* name)
{
    std::ifstream in(std::string(KEL_RES_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Passes the length along with the pointer, so the parser need not rely on a closing zero. The
// default replacements define MODULE alone; any other %name% in a script is unknown unless the
// test passes its own table.
KelRegParseResult Parse(const std::string& text, KelRegScript& script,
                        const KelRegReplacements& r = { { "MODULE", "C:\\KELATM~1\\KELATM~1.DLL" } })
{
    return KelRegParse(text.data(), text.size(), r, script);
}

// The registry as a map from key path to its values ("" is the default value).
class MemoryStore : public KelRegStore
{
public:
    // A key without values is an entry with an empty inner map. Names compare case-sensitively
    // here, unlike in the real registry, so scripts and expectations must agree on case.
    std::map<std::string, std::map<std::string, std::string>> keys;
    int failCreateAfter = -1;   // CreateKey fails once this many have succeeded
    bool failDeletes = false;
    int creates = 0;

    // Only ClassesRoot gets a name of its own; keys under any other root share the prefix OTHER.
    static std::string Full(KelRegRoot root, const std::string& path)
    {
        return std::string(root == KelRegRoot::ClassesRoot ? "HKCR" : "OTHER") + "\\" + path;
    }
    bool KeyExists(KelRegRoot root, const std::string& path) override { return keys.count(Full(root, path)) != 0; }
    long CreateKey(KelRegRoot root, const std::string& path) override
    {
        // Negative means no failure. With 2, the first two calls succeed and each later one
        // returns 5 without touching the map.
        if (failCreateAfter >= 0 && creates >= failCreateAfter)
            return 5;
        ++creates;
        std::string full = Full(root, path);
        // Parents come into being with their child, as in the registry.
        for (size_t p = full.find('\\'); p != std::string::npos; p = full.find('\\', p + 1))
            keys[full.substr(0, p)];
        keys[full];
        return 0;
    }
    long SetValue(KelRegRoot root, const std::string& path, const KelRegValue& v) override
    {
        auto it = keys.find(Full(root, path));
        // A value cannot create its key: without an earlier CreateKey this returns 2, so a wrong
        // order in the registrar would show up.
        if (it == keys.end())
            return 2;
        // Numbers are kept as decimal text with a prefix, 42 becoming dword:42, so a number and a
        // string with the same digits stay apart.
        it->second[v.name] = v.isNumber ? "dword:" + std::to_string(v.number) : v.text;
        return 0;
    }
    long DeleteValue(KelRegRoot root, const std::string& path, const std::string& name) override
    {
        auto it = keys.find(Full(root, path));
        if (failDeletes || it == keys.end() || !it->second.erase(name))
            return 2;
        return 0;
    }
    long DeleteTree(KelRegRoot root, const std::string& path) override
    {
        if (failDeletes)
            return 5;
        std::string full = Full(root, path);
        // The backslash added to the prefix keeps siblings out: deleting HKCR\A removes HKCR\A\B
        // but not HKCR\AB. A missing tree counts as success.
        for (auto it = keys.begin(); it != keys.end();)
            if (it->first == full || it->first.compare(0, full.size() + 1, full + "\\") == 0)
                it = keys.erase(it);
            else
                ++it;
        return 0;
    }
    long DeleteKeyIfEmpty(KelRegRoot root, const std::string& path) override
    {
        if (failDeletes)
            return 5;
        std::string full = Full(root, path);
        // Looks for subkeys only. If one exists the key stays and the call still succeeds; a key
        // with values but no subkeys is erased together with its values.
        for (const auto& k : keys)
            if (k.first.compare(0, full.size() + 1, full + "\\") == 0)
                return 0;
        keys.erase(full);
        return 0;
    }
    // Gives marker texts for a missing key or value, so a failed comparison says which of the two
    // is absent. It uses find because indexing would add the key it is asked about.
    std::string Value(const std::string& key, const std::string& name = "") const
    {
        auto it = keys.find("HKCR\\" + key);
        if (it == keys.end())
            return "<no key>";
        auto v = it->second.find(name);
        return v == it->second.end() ? "<no value>" : v->second;
    }
};

const char* kLouth = "{45202864-6A64-46E8-B04C-4058F7D69B0E}";
const char* kTarvo = "{9C3AA5C4-9AA3-43C1-BECD-4DF3CD0518B6}";
const char* kLib = "{8A4B4C87-D9BB-4B9A-9DAF-CD4F5744F74D}";

struct ClassNames
{
    const char* rgs;
    const char* clsid;
    const char* cls;
    const char* progId;
    const char* indep;
    bool programmable;
};
const ClassNames kClasses[] = {
    { "Louth.rgs", kLouth, "Louth Class", "KelAtmnStub.Louth.1", "KelAtmnStub.Louth", false },
    { "Tarvo.rgs", kTarvo, "Tarvo Class", "KelAtmnStub.Tarvo.1", "KelAtmnStub.Tarvo", true },
};

// Every key and value one class's script must leave, and nothing else.
std::map<std::string, std::map<std::string, std::string>> Expected(const ClassNames& c, const std::string& module)
{
    std::string key = std::string("HKCR\\CLSID\\") + c.clsid;
    // HKCR and HKCR\CLSID are listed without values because MemoryStore creates parents along with
    // their children.
    std::map<std::string, std::map<std::string, std::string>> e = {
        { "HKCR", {} },
        { std::string("HKCR\\") + c.progId, { { "", c.cls } } },
        { std::string("HKCR\\") + c.progId + "\\CLSID", { { "", c.clsid } } },
        { std::string("HKCR\\") + c.indep, { { "", c.cls } } },
        { std::string("HKCR\\") + c.indep + "\\CLSID", { { "", c.clsid } } },
        { std::string("HKCR\\") + c.indep + "\\CurVer", { { "", c.progId } } },
        { "HKCR\\CLSID", {} },
        { key, { { "", c.cls } } },
        { key + "\\ProgID", { { "", c.progId } } },
        { key + "\\VersionIndependentProgID", { { "", c.indep } } },
        { key + "\\InprocServer32", { { "", module }, { "ThreadingModel", "Apartment" } } },
        { key + "\\TypeLib", { { "", kLib } } },
    };
    if (c.programmable)
        e[key + "\\Programmable"];
    return e;
}

} // namespace

TEST(RegistrarScripts, EachClassWritesExactlyItsKeysOnceAndRemovesAllButClsid)
{
    for (const auto& c : kClasses)
    {
        SCOPED_TRACE(c.rgs);
        std::string text = ReadResource(c.rgs);
        // An empty script would parse without error, so a missing resource file has to be caught
        // here.
        ASSERT_FALSE(text.empty());
        KelRegScript script;
        KelRegParseResult r = Parse(text, script);
        ASSERT_TRUE(r.ok()) << r.message << " at line " << r.line;

        MemoryStore store;
        ASSERT_EQ(0, KelRegRun(script, true, store));
        // Compares the whole map, so an extra key or value fails the test just as a missing one
        // does.
        EXPECT_EQ(Expected(c, "C:\\KELATM~1\\KELATM~1.DLL"), store.keys);

        // A stale subkey under the class key goes with the next registration.
        store.keys[std::string("HKCR\\CLSID\\") + c.clsid + "\\Stale"];
        // Registering over an existing registration must give the same result as on an empty
        // registry, with the stale subkey gone.
        ASSERT_EQ(0, KelRegRun(script, true, store));
        EXPECT_EQ(Expected(c, "C:\\KELATM~1\\KELATM~1.DLL"), store.keys);

        // Another class's key under CLSID survives removal, and so does CLSID.
        store.keys["HKCR\\CLSID\\{OTHER}"]["" ] = "other";
        ASSERT_EQ(0, KelRegRun(script, false, store));
        std::map<std::string, std::map<std::string, std::string>> left = {
            { "HKCR", {} }, { "HKCR\\CLSID", {} }, { "HKCR\\CLSID\\{OTHER}", { { "", "other" } } }
        };
        EXPECT_EQ(left, store.keys);

        store.keys.erase("HKCR\\CLSID\\{OTHER}");
        // CLSID now has no subkeys, yet it must outlive this removal too. Keys that are already
        // gone must not turn the result into an error.
        ASSERT_EQ(0, KelRegRun(script, false, store));   // removal twice: nothing to do
        EXPECT_EQ(1u, store.keys.count("HKCR\\CLSID"));
    }
}

TEST(RegistrarScripts, ModuleReplacementWithQuotesDoubledReadsBackAsThePath)
{
    const std::string path = "C:\\Bob's Files\\KELATM~1.DLL";
    // The parser folds a doubled quote back into one, so Bob''s in the script is stored as Bob's.
    EXPECT_EQ("C:\\Bob''s Files\\KELATM~1.DLL", KelRegQuoteValue(path));
    KelRegScript script;
    KelRegParseResult r = Parse(ReadResource("Louth.rgs"), script, { { "MODULE", KelRegQuoteValue(path) } });
    ASSERT_TRUE(r.ok()) << r.message;
    MemoryStore store;
    ASSERT_EQ(0, KelRegRun(script, true, store));
    EXPECT_EQ(path, store.Value(std::string("CLSID\\") + kLouth + "\\InprocServer32"));

    // Unquoted, the path's quote would end the text early: refused, not misread.
    r = Parse(ReadResource("Louth.rgs"), script, { { "MODULE", path } });
    EXPECT_FALSE(r.ok());
    // The script still held the roots of the successful parse above, so this also shows that a
    // failed parse clears what was there.
    EXPECT_TRUE(script.roots.empty());
}

TEST(RegistrarParse, FormsOfTheGrammar)
{
    // Each line tries variants of one form: a root in lower case with a CRLF line end, a quoted
    // keyword used as a name, doubled quote and percent signs, quoted and bare value names,
    // decimal and hexadecimal numbers, a deletion, nested keys and a second root.
    const std::string text =
        "hkey_classes_root {\r\n"
        "  'NoRemove' = s 'a key named like a keyword'\n"
        "  A = s 'it''s 100%%' { val N = d 42 val 'H' = d 0xFFFFFFFF val S = s '' }\n"
        "  Delete Old\n"
        "  B { C { D = s '%Name%' } }\n"
        "}\n"
        "HKLM { X }";
    KelRegScript s;
    // The table says NAME and the script %Name%, so replacement names must match whatever their
    // case.
    KelRegParseResult r = Parse(text, s, { { "NAME", "replaced" } });
    ASSERT_TRUE(r.ok()) << r.message << " line " << r.line;
    ASSERT_EQ(2u, s.roots.size());
    EXPECT_EQ(KelRegRoot::ClassesRoot, s.roots[0].root);
    EXPECT_EQ(KelRegRoot::LocalMachine, s.roots[1].root);
    const auto& keys = s.roots[0].keys;
    ASSERT_EQ(4u, keys.size());
    EXPECT_EQ("NoRemove", keys[0].name);
    // Quoting made NoRemove a plain name, so it must not have been taken as a flag for the entry
    // after it.
    EXPECT_EQ(KelRegFlag::None, keys[0].flag);
    EXPECT_EQ("it's 100%", keys[1].defaultValue.text);
    ASSERT_EQ(3u, keys[1].values.size());
    EXPECT_TRUE(keys[1].values[0].isNumber);
    EXPECT_EQ(42u, keys[1].values[0].number);
    // The largest number that fits in 32 bits; the table of malformed scripts refuses the next
    // one, 0x100000000.
    EXPECT_EQ(0xFFFFFFFFu, keys[1].values[1].number);
    EXPECT_EQ("S", keys[1].values[2].name);
    EXPECT_EQ("", keys[1].values[2].text);
    EXPECT_EQ(KelRegFlag::Delete, keys[2].flag);
    EXPECT_FALSE(keys[2].hasDefault);
    EXPECT_EQ("replaced", keys[3].subkeys[0].subkeys[0].defaultValue.text);

    MemoryStore store;
    store.keys["HKCR\\Old\\Child"];
    store.keys["HKCR\\Old"];
    // Delete acts while registering: Old must go together with its child, although the script
    // names only Old.
    ASSERT_EQ(0, KelRegRun(s, true, store));
    EXPECT_EQ(0u, store.keys.count("HKCR\\Old"));
    EXPECT_EQ(0u, store.keys.count("HKCR\\Old\\Child"));
    EXPECT_EQ("dword:42", store.Value("A", "N"));
}

TEST(RegistrarParse, BracedNamesAreNamesLoneBracesAreBodies)
{
    KelRegScript s;
    // Braces appear in both roles: {ABC-1} and {D} are key names, while {} after the value and { }
    // after {D} are empty bodies. Reading a name as a body would change the count of two keys
    // below.
    ASSERT_TRUE(Parse("HKCR { {ABC-1} = s 'x' {} NoRemove {D}{ } }", s).ok());
    const auto& keys = s.roots[0].keys;
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ("{ABC-1}", keys[0].name);
    EXPECT_TRUE(keys[0].subkeys.empty());
    EXPECT_EQ("{D}", keys[1].name);
    EXPECT_EQ(KelRegFlag::NoRemove, keys[1].flag);
    EXPECT_EQ(KelRegStatus::UnexpectedToken, Parse("HKCR { {ABC", s).status);   // a body where a name belongs
}

TEST(RegistrarParse, MalformedScriptsAreRefusedWithACodeAndLine)
{
    struct Case { const char* text; KelRegStatus status; int line; };
    const Case cases[] = {
        { "HKCR {", KelRegStatus::UnexpectedEnd, 1 },
        { "HKCR { A = s 'open", KelRegStatus::UnterminatedString, 1 },
        { "HKCR { A = s '%MODULE' }", KelRegStatus::UnterminatedReplacement, 1 },
        { "HKCR { A = s '%NOPE%' }", KelRegStatus::UnknownReplacement, 1 },
        { "HKXX { }", KelRegStatus::UnknownRoot, 1 },
        { "HKCR { A = b '00' }", KelRegStatus::BadValueType, 1 },
        { "HKCR { val A = d 12x }", KelRegStatus::UnexpectedToken, 1 },   // val under a root
        { "HKCR { K { val A = d 12x } }", KelRegStatus::BadNumber, 1 },
        { "HKCR { K { val A = d 0x100000000 } }", KelRegStatus::BadNumber, 1 },
        { "HKCR { K { val A = d 0x } }", KelRegStatus::BadNumber, 1 },
        { "HKCR {\n\n ForceRemove }", KelRegStatus::UnexpectedToken, 3 },
        { "HKCR { '' }", KelRegStatus::EmptyName, 1 },
        { "HKCR { K { val '' = s 'x' } }", KelRegStatus::EmptyName, 1 },
        { "HKCR { A\\B }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { = }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { A = }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { A = s }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { K { val A s 'x' } }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { K { val A = s 'x' { } } }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR A", KelRegStatus::UnexpectedToken, 1 },
        { "{ }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { A } }", KelRegStatus::UnexpectedToken, 1 },
        { "HKCR { A = s", KelRegStatus::UnexpectedEnd, 1 },
        { "HKCR { NoRemove", KelRegStatus::UnexpectedEnd, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        KelRegScript s;
        // Puts a root in beforehand; without it the check for an empty script would pass even if
        // the parser never cleared it.
        s.roots.resize(1);   // a failed parse leaves nothing behind
        KelRegParseResult r = Parse(c.text, s);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.line, r.line);
        EXPECT_FALSE(r.message.empty());
        EXPECT_TRUE(s.roots.empty());
    }
}

TEST(RegistrarParse, DeepNestingAndBytesPastTheLengthAreNotRead)
{
    // The braces are never closed, so reading to the end would give a different status. TooDeep
    // shows that the parser stops at a depth limit, which also keeps a recursive descent from
    // using up the stack.
    std::string deep = "HKCR {";
    for (int i = 0; i < 100000; ++i)
        deep += " K {";
    KelRegScript s;
    EXPECT_EQ(KelRegStatus::TooDeep, Parse(deep, s).status);

    // The length ends the script inside a quoted text; what follows it in memory
    // (the closing quote) must not be seen.
    const char text[] = "HKCR { A = s 'abc' }";
    // Sixteen bytes end just after the letters ab inside the quotes; the c and the closing quote
    // lie beyond the length.
    EXPECT_EQ(KelRegStatus::UnterminatedString, KelRegParse(text, 16, {}, s).status);
    EXPECT_TRUE(KelRegParse(nullptr, 0, {}, s).ok());   // empty: no roots, nothing to do
    const char nul[] = "HKCR { A\0B }";
    // Subtracting 1 drops the literal's own closing zero but keeps the one after A, which must be
    // refused as a character and not taken as the end of the script.
    EXPECT_EQ(KelRegStatus::UnexpectedToken, KelRegParse(nul, sizeof(nul) - 1, {}, s).status);
}

TEST(RegistrarRun, RegistrationStopsAtTheFirstFailureRemovalGoesOn)
{
    KelRegScript script;
    ASSERT_TRUE(Parse(ReadResource("Tarvo.rgs"), script).ok());
    MemoryStore failing;
    failing.failCreateAfter = 2;
    // The third CreateKey returns 5, and that same code must come back from the run. The counter
    // goes up on success only, so 2 means that the first two keys were made.
    EXPECT_EQ(5, KelRegRun(script, true, failing));
    EXPECT_EQ(2, failing.creates);

    MemoryStore store;
    ASSERT_EQ(0, KelRegRun(script, true, store));
    // Switched on only after registration, which deletes too when it clears a stale class key.
    // During removal every delete fails and the run still returns 0.
    store.failDeletes = true;
    EXPECT_EQ(0, KelRegRun(script, false, store));
}
