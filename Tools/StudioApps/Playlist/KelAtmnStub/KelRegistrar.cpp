// KelRegistrar.cpp : registry script parser and runner (platform-neutral).
#include "KelRegistrar.h"

#include <cstring>

namespace {

// Folds only the ASCII letters, by hand, so the result does not depend on the locale. The lengths
// must match first, so a prefix is never taken for the whole name.
bool EqualNoCase(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
    {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = (char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = (char)(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// These end a word even without a space: `a=s` reads as the three tokens a, = and s. A quote ends
// a word too, but is tested separately.
bool IsPunct(char c) { return c == '{' || c == '}' || c == '='; }

// Lines count from 1: in "a\nb" offset 2 has one line break before it and gives 2. An offset past
// the end gives the last line.
int LineAt(const std::string& text, size_t pos)
{
    int line = 1;
    for (size_t i = 0; i < pos && i < text.size(); ++i)
        if (text[i] == '\n')
            ++line;
    return line;
}

// The text has a meaning for Word and Quoted only. Bad says that Next has already recorded the
// error, so callers just return. pos is the offset of the token's first character, kept for error
// lines.
struct Token
{
    enum Kind { End, Open, Close, Equals, Word, Quoted, Bad } kind = End;
    std::string text;
    size_t pos = 0;
};

// A recursive-descent parser that looks at most one token ahead. An error is stored in m_result,
// and the methods below Run pass it up by returning false.
class Parser
{
public:
    explicit Parser(const std::string& text) : m_text(text), m_pos(0) {}

    // Reads root blocks until the text ends; an empty script succeeds with no roots. After a
    // failure script may already hold earlier blocks, which is why KelRegParse passes a temporary.
    KelRegParseResult Run(KelRegScript& script)
    {
        for (;;)
        {
            Token t = Next();
            if (t.kind == Token::End)
                break;
            if (t.kind == Token::Bad)
                return m_result;
            if (t.kind != Token::Word)
                return Fail(KelRegStatus::UnexpectedToken, t.pos, "expected a root key name");
            KelRegRootKey root;
            if (!RootFromName(t.text, root.root))
                return Fail(KelRegStatus::UnknownRoot, t.pos, "unknown root key '" + t.text + "'");
            Token open = Next();
            if (open.kind == Token::Bad)
                return m_result;
            if (open.kind != Token::Open)
                return Fail(open.kind == Token::End ? KelRegStatus::UnexpectedEnd : KelRegStatus::UnexpectedToken,
                            open.pos, "expected '{' after the root key");
            // Depth 1 marks the body directly under a root, where ParseBody refuses named values.
            if (!ParseBody(root.keys, 1))
                return m_result;
            script.roots.push_back(std::move(root));
        }
        return m_result;
    }

private:
    static bool RootFromName(const std::string& n, KelRegRoot& root)
    {
        static const struct { const char* name; KelRegRoot root; } roots[] = {
            { "HKCR", KelRegRoot::ClassesRoot },   { "HKEY_CLASSES_ROOT", KelRegRoot::ClassesRoot },
            { "HKCU", KelRegRoot::CurrentUser },   { "HKEY_CURRENT_USER", KelRegRoot::CurrentUser },
            { "HKLM", KelRegRoot::LocalMachine },  { "HKEY_LOCAL_MACHINE", KelRegRoot::LocalMachine },
            { "HKU", KelRegRoot::Users },          { "HKEY_USERS", KelRegRoot::Users },
            { "HKCC", KelRegRoot::CurrentConfig }, { "HKEY_CURRENT_CONFIG", KelRegRoot::CurrentConfig },
        };
        for (const auto& r : roots)
            if (EqualNoCase(n, r.name))
            {
                root = r.root;
                return true;
            }
        return false;
    }

    // Only the first failure is kept; a later call changes nothing. The bool methods write
    // `Fail(...), false` to record the error and return false in one statement.
    KelRegParseResult Fail(KelRegStatus status, size_t pos, const std::string& message)
    {
        if (m_result.ok())
        {
            m_result.status = status;
            m_result.line = LineAt(m_text, pos);
            m_result.message = message;
        }
        return m_result;
    }

    Token Next()
    {
        // m_pos already stands behind the peeked token, so it is handed out without reading.
        if (m_peeked)
        {
            m_peeked = false;
            return m_peek;
        }
        Token t;
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos]))
            ++m_pos;
        t.pos = m_pos;
        // The kind is still End here and m_pos stays put, so further calls keep giving End.
        if (m_pos >= m_text.size())
            return t;
        char c = m_text[m_pos];
        if (c == '{')
        {
            // "{...}" with nothing but name characters inside is a name (a class
            // identifier); a lone '{' opens a key's body.
            size_t j = m_pos + 1;
            while (j < m_text.size() && !IsSpace(m_text[j]) && !IsPunct(m_text[j]) && m_text[j] != '\'')
                ++j;
            // `{AB-1}` becomes one Word with its braces kept, while `{ AB-1 }` gives Open, Word
            // and Close, and `{}` gives Open and Close. A body that holds one bare key name
            // therefore needs a space after its opening brace.
            if (j > m_pos + 1 && j < m_text.size() && m_text[j] == '}')
            {
                t.text.assign(m_text, m_pos, j + 1 - m_pos);
                m_pos = j + 1;
                t.kind = Token::Word;
                return t;
            }
        }
        if (c == '{' || c == '}' || c == '=')
        {
            t.kind = c == '{' ? Token::Open : c == '}' ? Token::Close : Token::Equals;
            ++m_pos;
            return t;
        }
        if (c == '\'')
        {
            ++m_pos;
            for (;;)
            {
                if (m_pos >= m_text.size())
                {
                    // The error points at the opening quote, as the scan has run on to the end of
                    // the script.
                    Fail(KelRegStatus::UnterminatedString, t.pos, "a quoted text has no closing quote");
                    t.kind = Token::Bad;
                    return t;
                }
                char q = m_text[m_pos++];
                if (q == '\'')
                {
                    // A doubled quote stands for one quote: 'it''s' gives it's. A bare '' is an
                    // empty text, allowed as a string value but not as a name.
                    if (m_pos < m_text.size() && m_text[m_pos] == '\'')
                    {
                        t.text += '\'';
                        ++m_pos;
                        continue;
                    }
                    break;
                }
                t.text += q;
            }
            t.kind = Token::Quoted;
            return t;
        }
        // The character here is no space, punctuation or quote, so at least one is taken: a Word
        // is never empty and the parser always moves on.
        while (m_pos < m_text.size() && !IsSpace(m_text[m_pos]) && !IsPunct(m_text[m_pos]) && m_text[m_pos] != '\'')
            t.text += m_text[m_pos++];
        t.kind = Token::Word;
        return t;
    }

    // Reads ahead without consuming: the following Next returns this same token. A lexical error
    // is recorded already at the peek.
    Token Peek()
    {
        if (!m_peeked)
        {
            m_peek = Next();
            m_peeked = true;
        }
        return m_peek;
    }

    // `= type value`, the '=' already read.
    bool ParseValue(KelRegValue& value)
    {
        Token type = Next();
        if (type.kind == Token::Bad)
            return false;
        if (type.kind == Token::End)
            return Fail(KelRegStatus::UnexpectedEnd, type.pos, "the script ends before a value type"), false;
        if (type.kind != Token::Word)
            return Fail(KelRegStatus::UnexpectedToken, type.pos, "expected a value type"), false;
        // `s` marks a text and `d` a 32-bit number, in either case of letter.
        bool isText = EqualNoCase(type.text, "s");
        bool isNumber = EqualNoCase(type.text, "d");
        if (!isText && !isNumber)
            return Fail(KelRegStatus::BadValueType, type.pos, "unsupported value type '" + type.text + "'"), false;
        Token v = Next();
        if (v.kind == Token::Bad)
            return false;
        if (v.kind == Token::End)
            return Fail(KelRegStatus::UnexpectedEnd, v.pos, "the script ends before a value"), false;
        // Both forms serve both types, so `s abc` needs no quotes and `d '16'` is still read as a
        // number.
        if (v.kind != Token::Quoted && v.kind != Token::Word)
            return Fail(KelRegStatus::UnexpectedToken, v.pos, "expected a value"), false;
        value.isNumber = isNumber;
        if (isText)
        {
            value.text = v.text;
            return true;
        }
        return ParseNumber(v, value.number);
    }

    // Takes decimal digits, or hexadecimal ones after 0x, and writes out only on success. For 0x1F
    // the digits give 1, then 1 * 16 + 15 = 31. Signs are refused.
    bool ParseNumber(const Token& v, uint32_t& out)
    {
        const std::string& s = v.text;
        size_t i = 0;
        unsigned base = 10;
        // A lone 0x is too short for the prefix, stays decimal and fails at the x.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        {
            base = 16;
            i = 2;
        }
        // Only an empty quoted text gets here, since a prefix is accepted only with a digit
        // position behind it.
        if (i >= s.size())
            return Fail(KelRegStatus::BadNumber, v.pos, "'" + s + "' is not a number"), false;
        uint64_t n = 0;
        for (; i < s.size(); ++i)
        {
            char c = s[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = (unsigned)(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = (unsigned)(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = (unsigned)(c - 'A' + 10);
            else
                return Fail(KelRegStatus::BadNumber, v.pos, "'" + s + "' is not a number"), false;
            n = n * base + d;
            // Tested after each digit, so n is below 2^32 before the next step and the 64-bit
            // product cannot overflow, however long the text. 4294967295 passes and 4294967296
            // fails.
            if (n > 0xFFFFFFFFull)
                return Fail(KelRegStatus::BadNumber, v.pos, "'" + s + "' does not fit in 32 bits"), false;
        }
        out = (uint32_t)n;
        return true;
    }

    // Keys up to the closing brace, the opening one already read.
    bool ParseBody(std::vector<KelRegKey>& keys, int depth)
    {
        // Bounds the recursion here and later in RunKey, which goes one call deeper for each
        // nested key.
        if (depth > KelRegMaxDepth)
            return Fail(KelRegStatus::TooDeep, m_pos, "keys nested too deep"), false;
        for (;;)
        {
            Token t = Next();
            switch (t.kind)
            {
            case Token::Bad:
                return false;
            case Token::End:
                return Fail(KelRegStatus::UnexpectedEnd, t.pos, "the script ends before a closing '}'"), false;
            case Token::Close:
                return true;
            case Token::Open:
            case Token::Equals:
                return Fail(KelRegStatus::UnexpectedToken, t.pos, "expected a key name"), false;
            default:
                break;
            }
            // Only the bare word introduces a named value; a key of that name is written quoted,
            // as 'val'.
            if (t.kind == Token::Word && EqualNoCase(t.text, "val"))
            {
                // SplitValues runs on a key's own list, never on a root's, so a value filed here
                // would reach RunKey as a key without a name.
                if (depth == 1)
                    return Fail(KelRegStatus::UnexpectedToken, t.pos, "a named value directly under a root key"), false;
                if (!ParseNamedValue(keys, t))
                    return false;
                continue;
            }
            KelRegKey key;
            // Flags must be bare words as well, so 'Delete' in quotes is an ordinary key name.
            if (t.kind == Token::Word)
            {
                if (EqualNoCase(t.text, "NoRemove"))
                    key.flag = KelRegFlag::NoRemove;
                else if (EqualNoCase(t.text, "ForceRemove"))
                    key.flag = KelRegFlag::ForceRemove;
                else if (EqualNoCase(t.text, "Delete"))
                    key.flag = KelRegFlag::Delete;
            }
            if (key.flag != KelRegFlag::None)
            {
                // Whatever follows the flag is the name and is not tested for keywords again:
                // `NoRemove Delete` is a key called Delete with the NoRemove flag.
                t = Next();
                if (t.kind == Token::Bad)
                    return false;
                if (t.kind == Token::End)
                    return Fail(KelRegStatus::UnexpectedEnd, t.pos, "the script ends before a key name"), false;
                if (t.kind != Token::Word && t.kind != Token::Quoted)
                    return Fail(KelRegStatus::UnexpectedToken, t.pos, "expected a key name after its flag"), false;
            }
            // The empty name is reserved for the entries of ParseNamedValue; SplitValues would
            // take such a key for a value and drop its subkeys.
            if (t.text.empty())
                return Fail(KelRegStatus::EmptyName, t.pos, "a key has an empty name"), false;
            // RunKey joins names with this character, so a name holding one would stand for
            // several levels, of which removal would handle only the last.
            if (t.text.find('\\') != std::string::npos)
                return Fail(KelRegStatus::UnexpectedToken, t.pos, "a key name holds a '\\'"), false;
            key.name = t.text;
            // Only a peek, because the token may already start the next key: `A B` is two sibling
            // keys, with neither value nor body.
            Token n = Peek();
            if (n.kind == Token::Bad)
                return false;
            if (n.kind == Token::Equals)
            {
                Next();
                key.hasDefault = true;
                if (!ParseValue(key.defaultValue))
                    return false;
                n = Peek();
                if (n.kind == Token::Bad)
                    return false;
            }
            // A default value and a body may both be given, the value first: `Name = s 'x' { ...
            // }`.
            if (n.kind == Token::Open)
            {
                Next();
                if (!ParseBody(key.subkeys, depth + 1))
                    return false;
                // Named values of this key were filed as pseudo-entries; move them.
                SplitValues(key);
            }
            keys.push_back(std::move(key));
        }
    }

    // `val name = type value`, the `val` already read.  Filed in the parent's list as a
    // key with no name whose default is the value; SplitValues moves it.
    bool ParseNamedValue(std::vector<KelRegKey>& keys, const Token&)
    {
        Token name = Next();
        if (name.kind == Token::Bad)
            return false;
        if (name.kind == Token::End)
            return Fail(KelRegStatus::UnexpectedEnd, name.pos, "the script ends before a value name"), false;
        if (name.kind != Token::Word && name.kind != Token::Quoted)
            return Fail(KelRegStatus::UnexpectedToken, name.pos, "expected a value name after 'val'"), false;
        if (name.text.empty())
            return Fail(KelRegStatus::EmptyName, name.pos, "a named value has an empty name"), false;
        Token eq = Next();
        if (eq.kind == Token::Bad)
            return false;
        if (eq.kind != Token::Equals)
            return Fail(eq.kind == Token::End ? KelRegStatus::UnexpectedEnd : KelRegStatus::UnexpectedToken, eq.pos,
                        "expected '=' after the value name"), false;
        KelRegKey holder;
        holder.hasDefault = true;
        if (!ParseValue(holder.defaultValue))
            return false;
        // Only the value gets the name; the holder's own stays empty, which is the mark
        // SplitValues looks for.
        holder.defaultValue.name = name.text;
        keys.push_back(std::move(holder));
        return true;
    }

    // Sorts one level of entries into values and real subkeys, keeping the order within each.
    // Deeper levels were split when their own bodies ended. `A { val x = s '1' B }` leaves A with
    // the value x and the subkey B.
    static void SplitValues(KelRegKey& key)
    {
        std::vector<KelRegKey> subkeys;
        for (auto& k : key.subkeys)
        {
            if (k.name.empty())
                key.values.push_back(std::move(k.defaultValue));
            else
                subkeys.push_back(std::move(k));
        }
        key.subkeys.swap(subkeys);
    }

    // A reference, so the text must outlive the parser.
    const std::string& m_text;
    size_t m_pos;
    bool m_peeked = false;
    Token m_peek;
    KelRegParseResult m_result;
};

// Copies the script to out, with %NAME% replaced by its value and %% by one percent sign. It is a
// single pass, so percent signs inside a value are not expanded. Quotes in a value do reach the
// parser, hence KelRegQuoteValue.
KelRegParseResult Replace(const char* text, size_t length, const KelRegReplacements& replacements, std::string& out)
{
    KelRegParseResult r;
    int line = 1;
    for (size_t i = 0; i < length; ++i)
    {
        char c = text[i];
        if (c == '\n')
            ++line;
        if (c == '\0')
        {
            // Names and values become C strings: a NUL would cut one short silently.
            r.status = KelRegStatus::UnexpectedToken;
            r.line = line;
            r.message = "a NUL byte in the script";
            return r;
        }
        if (c != '%')
        {
            out += c;
        }
        else
        {
            size_t end = i + 1;
            // A name may not cross a line break, so a missing closing sign is reported on its own
            // line instead of pairing with a later one.
            while (end < length && text[end] != '%' && text[end] != '\n')
                ++end;
            if (end >= length || text[end] != '%')
            {
                r.status = KelRegStatus::UnterminatedReplacement;
                r.line = line;
                r.message = "a '%' has no closing '%'";
                return r;
            }
            std::string name(text + i + 1, end - i - 1);
            if (name.empty())
            {
                out += '%';
            }
            else
            {
                const std::string* value = nullptr;
                // Names match in any case of letter, and the first match wins.
                for (const auto& p : replacements)
                    if (EqualNoCase(name, p.first.c_str()))
                    {
                        value = &p.second;
                        break;
                    }
                if (!value)
                {
                    r.status = KelRegStatus::UnknownReplacement;
                    r.line = line;
                    r.message = "no value for '%" + name + "%'";
                    return r;
                }
                out += *value;
            }
            // Stands on the closing sign, which the loop's increment then passes: in "%A%b" i goes
            // from 0 to 2, and the next round reads b at 3.
            i = end;
        }
        // The limit applies to the expanded text, so long values count, and it is tested on each
        // round to stop growth early.
        if (out.size() > KelRegMaxScript)
        {
            r.status = KelRegStatus::TooLarge;
            r.line = line;
            r.message = "the script is too large";
            return r;
        }
    }
    return r;
}

} // namespace

// Expands the replacements, then parses the result. On failure script is left empty, never half
// filled. A null text counts as an empty script and succeeds.
KelRegParseResult KelRegParse(const char* text, size_t length, const KelRegReplacements& replacements,
                              KelRegScript& script)
{
    script.roots.clear();
    std::string replaced;
    if (!text)
        length = 0;
    KelRegParseResult r = Replace(text, length, replacements, replaced);
    if (!r.ok())
        return r;
    Parser parser(replaced);
    KelRegScript parsed;
    r = parser.Run(parsed);
    if (r.ok())
        script = std::move(parsed);
    return r;
}

// Doubles each quote so that the value can stand inside a quoted text, where Next turns the pair
// back into one: it's becomes it''s. The surrounding quotes are the script's to write.
std::string KelRegQuoteValue(const std::string& value)
{
    std::string out;
    for (char c : value)
    {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

namespace {

// Applies one key and everything below it. Registering returns the first error code at once and
// leaves what was already written; removal carries on past errors and returns 0.
long RunKey(const KelRegKey& key, KelRegRoot root, const std::string& parent, bool registering, KelRegStore& store)
{
    std::string path = parent.empty() ? key.name : parent + "\\" + key.name;
    if (registering)
    {
        // When registering, this flag only removes: the entry's own values and subkeys are not
        // written.
        if (key.flag == KelRegFlag::Delete)
        {
            if (store.KeyExists(root, path))
                return store.DeleteTree(root, path);
            return 0;
        }
        // The old tree goes first, so that nothing from an earlier registration survives beside
        // the new entries.
        if (key.flag == KelRegFlag::ForceRemove && store.KeyExists(root, path))
        {
            if (long rc = store.DeleteTree(root, path))
                return rc;
        }
        if (long rc = store.CreateKey(root, path))
            return rc;
        if (key.hasDefault)
        {
            // The default value is the one with an empty name. The key is const, so a copy is
            // cleared.
            KelRegValue v = key.defaultValue;
            v.name.clear();
            if (long rc = store.SetValue(root, path, v))
                return rc;
        }
        for (const auto& v : key.values)
            if (long rc = store.SetValue(root, path, v))
                return rc;
        for (const auto& sub : key.subkeys)
            if (long rc = RunKey(sub, root, path, true, store))
                return rc;
        return 0;
    }

    // Removal: failures are passed over; a key that is not there needs nothing.
    if (!store.KeyExists(root, path))
        return 0;
    // The whole tree goes, including entries that the script does not list.
    if (key.flag == KelRegFlag::ForceRemove || key.flag == KelRegFlag::Delete)
    {
        store.DeleteTree(root, path);
        return 0;
    }
    // Subkeys go before their parent, which could otherwise not be empty at the last step.
    for (const auto& sub : key.subkeys)
        RunKey(sub, root, path, false, store);
    // Tested after the subkeys, so those are still removed while this key and its own values stay,
    // as suits a key shared with other programs.
    if (key.flag == KelRegFlag::NoRemove)
        return 0;
    for (const auto& v : key.values)
        store.DeleteValue(root, path, v.name);
    store.DeleteKeyIfEmpty(root, path);
    return 0;
}

} // namespace

// Runs the keys in script order in both directions. Registering stops at the first error without
// undoing earlier keys; removal visits every top-level key and returns 0.
long KelRegRun(const KelRegScript& script, bool registering, KelRegStore& store)
{
    for (const auto& root : script.roots)
        for (const auto& key : root.keys)
        {
            long rc = RunKey(key, root.root, std::string(), registering, store);
            if (rc && registering)
                return rc;
        }
    return 0;
}
