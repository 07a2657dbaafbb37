// MonitorConfig.cpp : the configuration file read with toml++, each key turned into the
// option it stands for.
#include "MonitorConfig.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Turns a TOML configuration file into the command-line options it stands for and merges them with
// the real command line. Reader walks the parsed file, looks each key up in kKeys and appends a
// MonitorConfigArg to the MonitorConfig, while [[channel]] tables become its channels.
// ParseMonitorCommandLine then drops what the command line overrides, puts the remaining file
// options in front of the given ones and parses the two as a single argument list. The combined
// checks come last, once the file's channels are in place.
enum class KeyKind { Text, Flag, Integer, Number, TextList, IntegerList };

// A key is found by table and key together, since names such as "file" and "broker" occur in more
// than one table.
struct KeyRule {
    const char* table;
    const char* key;
    const char* option;
    KeyKind kind;
};

// The file's keys and the options they stand for.
const KeyRule kKeys[] = {
    {"monitor", "client", "--client", KeyKind::Text},
    {"monitor", "lists", "--list", KeyKind::IntegerList},
    {"monitor", "events", "--events", KeyKind::Flag},
    {"monitor", "duration", "--duration", KeyKind::Number},
    {"monitor", "wait", "--wait", KeyKind::Flag},
    {"monitor", "utc", "--utc", KeyKind::Flag},
    {"monitor", "params", "--params", KeyKind::Text},
    {"monitor", "class", "--class", KeyKind::Text},
    {"monitor", "register", "--register", KeyKind::Flag},
    {"monitor", "no_registry", "--no-registry", KeyKind::Flag},
    {"monitor", "dll", "--dll", KeyKind::Text},
    {"http", "listen", "--http", KeyKind::Text},
    {"http", "hosts", "--http-host", KeyKind::TextList},
    {"asrun", "file", "--as-run", KeyKind::Text},
    {"log", "file", "--log", KeyKind::Text},
    {"log", "trace", "--trace", KeyKind::Text},
    {"terminal", "size_file", "--size-file", KeyKind::Text},
    {"mqtt", "broker", "--mqtt", KeyKind::Text},
    {"mqtt", "id", "--mqtt-id", KeyKind::Text},
    {"mqtt", "user", "--mqtt-user", KeyKind::Text},
    {"mqtt", "password_file", "--mqtt-password-file", KeyKind::Text},
    {"mqtt", "keepalive", "--mqtt-keepalive", KeyKind::Integer},
    {"mqtt", "cafile", "--mqtt-cafile", KeyKind::Text},
    {"mqtt", "cert", "--mqtt-cert", KeyKind::Text},
    {"mqtt", "key", "--mqtt-key", KeyKind::Text},
    {"fleet", "broker", "--fleet", KeyKind::Text},
};

const char* KindWords(KeyKind kind)
{
    switch (kind) {
    case KeyKind::Text: return "a string";
    case KeyKind::Flag: return "true or false";
    case KeyKind::Integer: return "an integer";
    case KeyKind::Number: return "a number";
    case KeyKind::TextList: return "a list of strings";
    case KeyKind::IntegerList: return "a list of integers";
    }
    return "a value";
}

// toml++ records where each node began, which lets a message name the line of the very item that
// is wrong.
int LineOf(const toml::node& node)
{
    return static_cast<int>(node.source().begin.line);
}

// Holds references to the caller's name, result and error text, so it must not outlive them. Its
// bool methods return false with m_error set, and the first failure ends the reading.
class Reader {
public:
    Reader(const std::string& name, MonitorConfig& out, std::string& error) : m_name(name), m_out(out), m_error(error) {}

    // Returns false every time, so a caller can set the message and leave in one return statement.
    bool Fail(int line, const std::string& what)
    {
        m_error = m_name + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    // The value of one key checked as its option would be on the command line.
    bool CheckOption(const MonitorConfigArg& a, const std::string& where)
    {
        // The value is parsed into a fresh MonitorOptions that is thrown away. Only this one
        // option is judged, so a conflict with another key can't show up here.
        MonitorOptions scratch;
        std::string why;
        const char* argv[] = {"PlaylistMonitor", a.option.c_str(), a.value.c_str()};
        if (!ParseMonitorArgs(a.hasValue ? 3 : 2, argv, scratch, why))
            return Fail(a.line, where + ": " + why);
        return true;
    }

    bool Integers(const toml::node& node, const std::string& where, std::vector<int>& out)
    {
        const toml::array* list = node.as_array();
        if (!list)
            return Fail(LineOf(node), where + " takes " + KindWords(KeyKind::IntegerList));
        for (const toml::node& item : *list) {
            const auto n = item.value<int64_t>();
            // is_integer() is tested besides the value because toml++ can convert a float such as
            // 2.0 to an integer, and that is to be refused too.
            if (!item.is_integer() || !n || *n < 1 || *n > 16)
                return Fail(LineOf(item), where + " takes list numbers 1 to 16");
            out.push_back(static_cast<int>(*n));
        }
        if (out.empty())
            return Fail(LineOf(node), where + " names no list");
        return true;
    }

    // Checks the node's TOML type first, then the value by its option's own rules, and only then
    // adds the argument. The type test also guarantees that the value<>() dereferenced after it
    // holds something.
    bool Key(const KeyRule& rule, const toml::node& node)
    {
        const std::string where = std::string("'") + rule.key + "' in [" + rule.table + "]";
        MonitorConfigArg a;
        a.option = rule.option;
        a.line = LineOf(node);
        switch (rule.kind) {
        case KeyKind::Text:
            if (!node.is_string())
                return Fail(a.line, where + " takes " + KindWords(rule.kind));
            a.value = *node.value<std::string>();
            return CheckOption(a, where) && Add(a);
        case KeyKind::Flag:
            if (!node.is_boolean())
                return Fail(a.line, where + " takes " + KindWords(rule.kind));
            a.hasValue = false;
            // A false adds nothing, the same as leaving the key out, because the options have no
            // form that takes a value. A true adds the bare option.
            return !*node.value<bool>() || Add(a);
        case KeyKind::Integer:
            if (!node.is_integer())
                return Fail(a.line, where + " takes " + KindWords(rule.kind));
            a.value = std::to_string(*node.value<int64_t>());
            return CheckOption(a, where) && Add(a);
        case KeyKind::Number:
            // Whole and fractional numbers are both taken. 90 becomes "90", while 90.5 becomes
            // "90.500000", which the option's parser reads as the same number.
            if (node.is_integer())
                a.value = std::to_string(*node.value<int64_t>());
            else if (node.is_floating_point())
                a.value = std::to_string(*node.value<double>());
            else
                return Fail(a.line, where + " takes " + KindWords(rule.kind));
            return CheckOption(a, where) && Add(a);
        case KeyKind::TextList: {
            const toml::array* list = node.as_array();
            if (!list)
                return Fail(a.line, where + " takes " + KindWords(rule.kind));
            for (const toml::node& item : *list) {
                // Each item becomes an argument of its own with its own line, so two hosts give
                // --http-host twice. An empty list adds nothing.
                MonitorConfigArg one = a;
                one.line = LineOf(item);
                if (!item.is_string())
                    return Fail(one.line, where + " takes " + KindWords(rule.kind));
                one.value = *item.value<std::string>();
                if (!CheckOption(one, where) || !Add(one))
                    return false;
            }
            return true;
        }
        case KeyKind::IntegerList: {
            std::vector<int> lists;
            if (!Integers(node, where, lists))
                return false;
            // The numbers are joined into one argument: [1, 3] becomes --list "1,3".
            for (int n : lists)
                a.value += (a.value.empty() ? "" : ",") + std::to_string(n);
            return CheckOption(a, where) && Add(a);
        }
        }
        return false;
    }

    // Each key is checked alone in the loop, and the rules between keys follow after it. They
    // can't be tested earlier, as toml++ keeps a table's keys sorted and not in the order of the
    // file.
    bool Channel(const toml::table& table, int line)
    {
        MonitorOptions::ConfigChannel c;
        for (auto&& [key, node] : table) {
            const std::string k(key.str());
            const std::string where = "'" + k + "' in [[channel]]";
            const int at = LineOf(node);
            if (k == "label" || k == "louth" || k == "tarvo") {
                if (!node.is_string())
                    return Fail(at, where + " takes a string");
                const std::string v = *node.value<std::string>();
                if (k == "label") {
                    if (v.empty() || v.size() > 64)
                        return Fail(at, "a channel's label holds 1 to 64 bytes");
                    c.label = v;
                } else {
                    // The channel's address passes the same test as --louth or --tarvo, which also
                    // refuses an empty one. After the loop an empty field therefore means that the
                    // key was not given.
                    MonitorConfigArg a{k == "louth" ? "--louth" : "--tarvo", v, true, at};
                    if (!CheckOption(a, where))
                        return false;
                    (k == "louth" ? c.louth : c.tarvo) = v;
                }
            } else if (k == "lists") {
                if (!Integers(node, where, c.lists))
                    return false;
            } else {
                return Fail(static_cast<int>(key.source().begin.line), "unknown key '" + k + "' in [[channel]]");
            }
        }
        // Equal means both are given or neither is, and both cases are refused.
        if (c.louth.empty() == c.tarvo.empty())
            return Fail(line, "a [[channel]] takes either louth = \"host:port\" or tarvo = \"folder\"");
        if (!c.tarvo.empty() && !c.lists.empty())
            return Fail(line, "'lists' goes with a louth channel");
        // The default is filled in before the search for duplicates, so two unlabelled channels
        // with the same host:port are refused as the same label.
        if (c.label.empty())
            c.label = c.louth.empty() ? "Tarvo" : c.louth;
        for (const auto& other : m_out.channels)
            if (other.label == c.label)
                return Fail(line, "the channel label '" + c.label + "' is given twice");
        // Looking at the first channel is enough: a tarvo channel gets in only when the list is
        // empty, and once it is there nothing can follow it.
        if (!m_out.channels.empty() && (!c.tarvo.empty() || !m_out.channels.front().tarvo.empty()))
            return Fail(line, "a tarvo channel is the monitor's only channel");
        // Tested before the push, so the 64th channel is taken and the 65th refused.
        if (m_out.channels.size() >= kMaxConfigChannels)
            return Fail(line, "more than " + std::to_string(kMaxConfigChannels) + " channels");
        m_out.channels.push_back(std::move(c));
        return true;
    }

    // Stops at the first fault and leaves m_out with what was read until then, so a caller must
    // not use the result after a false.
    bool Read(const toml::table& root)
    {
        for (auto&& [key, node] : root) {
            const std::string name(key.str());
            const int line = static_cast<int>(key.source().begin.line);
            if (name == "channel") {
                const toml::array* tables = node.as_array();
                // An empty array isn't an array of tables to toml++, so channel = [] is refused
                // too. Past this test as_table() can't return null in the loop below.
                if (!tables || !tables->is_array_of_tables())
                    return Fail(line, "channels are [[channel]] tables");
                for (const toml::node& t : *tables)
                    if (!Channel(*t.as_table(), LineOf(t)))
                        return false;
                continue;
            }
            const bool known = std::any_of(std::begin(kKeys), std::end(kKeys),
                                           [&](const KeyRule& r) { return name == r.table; });
            const toml::table* table = node.as_table();
            // [foo] is reported as an unknown table. A plain value at the top level is reported as
            // an unknown key, even when it has a known table's name, as in http = 1.
            if (!known || !table)
                return Fail(line, table ? "unknown table [" + name + "]" : "unknown key '" + name + "'");
            for (auto&& [k, value] : *table) {
                const std::string keyName(k.str());
                const KeyRule* rule = nullptr;
                for (const KeyRule& r : kKeys)
                    if (name == r.table && keyName == r.key)
                        rule = &r;
                if (!rule)
                    return Fail(static_cast<int>(k.source().begin.line),
                                "unknown key '" + keyName + "' in [" + name + "]");
                if (!Key(*rule, value))
                    return false;
            }
        }
        return true;
    }

private:
    static constexpr size_t kMaxConfigChannels = 64;

    // Returns true so that it can end a chain of checks with &&.
    bool Add(const MonitorConfigArg& a)
    {
        m_out.args.push_back(a);
        return true;
    }

    const std::string& m_name;
    MonitorConfig& m_out;
    std::string& m_error;
};

// Options that name what is watched: one given on the command line replaces all of the
// file's channels, and the file's own.
bool NamesChannels(const std::string& option)
{
    // --params, --class and --fleet count as well. With params in the file and --louth on the
    // command line, keeping the file's value would make CheckMonitorOptions refuse the pair.
    return option == "--louth" || option == "--channels" || option == "--tarvo" || option == "--params" ||
           option == "--class" || option == "--fleet";
}

} // namespace

bool ReadMonitorConfigText(const std::string& text, const std::string& name, MonitorConfig& out, std::string& error)
{
    // Starts from an empty result, so nothing from an earlier reading is left in out.
    out = MonitorConfig();
    toml::table root;
    try {
        // toml::parse reports a syntax error by throwing; it is turned into the same NAME:LINE
        // form that Reader gives.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        error = name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    Reader reader(name, out, error);
    return reader.Read(root);
}

// Works in a local MonitorOptions and moves it to out at the end, so with a configuration file a
// failure leaves out as it was.
bool ParseMonitorCommandLine(int argc, const char* const* argv, MonitorOptions& out, std::string& error)
{
    std::vector<std::string> given;
    std::string file;
    // Takes --config and its file name out of the arguments and keeps the rest in order.
    // ParseMonitorArgs doesn't know --config and would refuse it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config") {
            if (i + 1 >= argc || !argv[i + 1][0]) {
                error = "--config needs a file name";
                return false;
            }
            if (!file.empty()) {
                error = "--config is given twice";
                return false;
            }
            file = argv[++i];
            continue;
        }
        given.push_back(arg);
    }
    if (file.empty())
        return ParseMonitorOptions(argc, argv, out, error);

    // Binary mode hands the bytes to the TOML parser as they stand; text mode on Windows would
    // translate line ends and stop at a Ctrl-Z.
    std::ifstream in(file, std::ios::binary);
    std::string text;
    if (in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading through the buffer iterators doesn't set the stream's fail state at the end of the
    // file, so an empty file passes here and only one that can't be opened or read is refused.
    if (!in || in.bad()) {
        error = "cannot read the configuration file " + file;
        return false;
    }
    MonitorConfig config;
    if (!ReadMonitorConfigText(text, file, config, error))
        return false;

    // The options the command line gives, by name, to drop the file's values of them.
    std::set<std::string> overridden;
    bool channelsGiven = false;
    for (const std::string& arg : given)
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            overridden.insert(arg);
            channelsGiven = channelsGiven || NamesChannels(arg);
        }
    // ParseMonitorArgs starts at index 1, so the first place has to be filled even when argc is 0.
    std::vector<std::string> args{argc > 0 ? argv[0] : "PlaylistMonitor"};
    for (const MonitorConfigArg& a : config.args) {
        // Putting the command line last would be enough for options where the last value wins, but
        // --list, --louth and --http-host add to what is there. The file's values must go, or
        // [http] hosts would be joined with a given --http-host.
        if (overridden.count(a.option) || (channelsGiven && NamesChannels(a.option)))
            continue;
        args.push_back(a.option);
        if (a.hasValue)
            args.push_back(a.value);
    }
    args.insert(args.end(), given.begin(), given.end());
    // These pointers refer to the strings in args, so args must not change from here until parsing
    // is done.
    std::vector<const char*> av;
    for (const std::string& a : args)
        av.push_back(a.c_str());
    MonitorOptions o;
    if (!ParseMonitorArgs(static_cast<int>(av.size()), av.data(), o, error))
        return false;
    o.configFile = file;
    // The file's channels count only if the merged options named no class and no parameter file. A
    // class or params key in the file itself therefore also leaves its [[channel]] tables unused.
    if (!channelsGiven && o.cls == MonitorClass::None && o.paramsFile.empty()) {
        o.configChannels = config.channels;
        // The first entry decides for the whole list, because Reader allows a tarvo channel only
        // on its own.
        if (!o.configChannels.empty() && !o.configChannels.front().tarvo.empty()) {
            // A Tarvo channel is the monitor's one system, as --tarvo names it.
            o.cls = MonitorClass::Tarvo;
            o.importPath = o.configChannels.front().tarvo;
        } else if (!o.configChannels.empty()) {
            o.cls = MonitorClass::Louth;
        }
    }
    // Comes after the channels are copied: with only [[channel]] tables in the file, the check
    // would otherwise find nothing to monitor.
    if (!CheckMonitorOptions(o, error))
        return false;
    out = std::move(o);
    return true;
}
