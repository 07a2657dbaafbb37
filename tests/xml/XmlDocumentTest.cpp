// One table of cases for the XML document classes; the same source runs over MSXML 3 in the
// Windows build and over pugixml natively.
#include "KelXml.h"
#include "KelXmlTree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#endif

namespace {

// The result of Parse is not looked at: a failed parse shows up as a null root, which the tests
// check. The source is local and gone on return, so the returned node must not depend on it.
CElementNode ParseRoot(CXMLDoc& doc, const String& text) {
    CMemXMLSrc src;
    src.SetMemPtr(text);
    doc.Parse(src);
    return doc.GetRootElement();
}

// depth elements "d", each inside the one before.
std::string Nested(int depth) {
    // Nested(2) gives "<d><d></d></d>"; the innermost element is empty.
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<d>";
    for (int i = 0; i < depth; ++i)
        s += "</d>";
    return s;
}

// The third child of Playlists has the same attributes as a List, so only its element name sets it
// apart. "Play List1" is also a prefix of "Play List12", which keeps the two entries close but
// distinct.
const char* kLouth =
    "<?xml version=\"1.0\"?>\n"
    "<Connection>\n"
    "  <Params>\n"
    "    <Param name=\"server\" value=\"LOUTH1\"/>\n"
    "    <Param name=\"client\" value=\"Studio A\"/>\n"
    "  </Params>\n"
    "  <Playlists>\n"
    "    <List name=\"Play List1\" active=\"true\"/>\n"
    "    <!-- a comment between elements is not a child -->\n"
    "    <List name=\"Play List12\" active=\"false\"/>\n"
    "    text between elements is not a child either\n"
    "    <Other name=\"Play List5\" active=\"true\"></Other>\n"
    "  </Playlists>\n"
    "</Connection>\n";

TEST(XmlDocument, LouthParameters) {
    CXMLDoc doc;
    CElementNode root = ParseRoot(doc, kLouth);
    ASSERT_FALSE(root.IsNull());
    EXPECT_STREQ("Connection", root.GetName());
    EXPECT_EQ(2u, root.GetChildrenCount());

    // A string argument picks a child by element name, a number picks it by position.
    CElementNode params = root("Params");
    ASSERT_FALSE(params.IsNull());
    ASSERT_EQ(2u, params.GetChildrenCount());
    EXPECT_STREQ("server", params(0u)["name"].GetValue());
    // A literal 0 could also convert to a null name pointer; this line and the unsigned form above
    // must both be taken as an index.
    EXPECT_STREQ("LOUTH1", params(0)["value"].GetValue());
    EXPECT_STREQ("client", params(1)["name"].GetValue());
    EXPECT_STREQ("Studio A", params(1)["value"].GetValue());
    // An index past the end or below zero gives a null node, so callers may probe without checking
    // the count.
    EXPECT_TRUE(params(2).IsNull());
    EXPECT_TRUE(params(-1).IsNull());

    CElementNode lists = root("Playlists");
    // Two List elements and one Other; the whitespace, the comment and the loose text do not count
    // or shift the indexes.
    ASSERT_EQ(3u, lists.GetChildrenCount());
    for (unsigned i = 0; i < lists.GetChildrenCount(); ++i)
        EXPECT_FALSE(lists(i)["name"].IsNull()) << i;
    EXPECT_STREQ("Play List12", lists(1)["name"].GetValue());
    EXPECT_STREQ("false", lists(1)["active"].GetValue());
    EXPECT_STREQ("Other", lists(2).GetName());
    EXPECT_EQ(0, lists(2)["active"].GetValue().Compare("true"));
}

// Built to mislead a careless search: Params occurs inside Params, one importPath is nested in
// Group ahead of the right one, and another follows it.
const char* kTarvo =
    "<Params>"
    "<Params>"
    "<Param name=\"port\" value=\"1\"/>"
    "<Group><Param name=\"importPath\" value=\"C:\\nested\"/></Group>"
    "<Param name=\"other\" value=\"2\"/>"
    "<Param name=\"importPath\" value=\"C:\\Schedules\\In\"/>"
    "<Param name=\"importPath\" value=\"later\"/>"
    "</Params>"
    "</Params>";

TEST(XmlDocument, TarvoSiblings) {
    CXMLDoc doc;
    CElementNode root = ParseRoot(doc, kTarvo);
    // The name is looked up among the children, so root("Params") is the inner element, and the
    // first matching Param is the one for port.
    CElementNode param = root("Params")("Param");
    ASSERT_FALSE(param.IsNull());
    EXPECT_STREQ("port", param["name"].GetValue());

    // The walk the object makes: the Group element is a sibling, the Param inside it is not.
    std::vector<std::string> seen;
    // Group has no name attribute, and its null attribute yields an empty value, hence "Group:" in
    // the expected list.
    for (CElementNode p = param; !p.IsNull(); p = p.GetNextSibling())
        seen.push_back(std::string(p.GetName()) + ":" + p["name"].GetValue().c_str());
    EXPECT_EQ((std::vector<std::string>{"Param:port", "Group:", "Param:other", "Param:importPath",
                                        "Param:importPath"}),
              seen);

    // Starts as a null node; had the loop found nothing, its value would be empty and the
    // comparison below would fail without a crash.
    CElementNode found;
    for (CElementNode p = param; !p.IsNull(); p = p.GetNextSibling())
        if (p["name"].GetValue().Compare("importPath") == 0) {
            // The first match ends the walk, so the sibling with the value "later" is not reached,
            // and the nested one is no sibling at all.
            found = p;
            break;
        }
    EXPECT_STREQ("C:\\Schedules\\In", found["value"].GetValue());
    EXPECT_TRUE(root.GetNextSibling().IsNull());
}

// Null nodes can be chained: each lookup on one gives another null node, and names and values read
// as empty strings. Callers can therefore write a whole path and test only its end.
TEST(XmlDocument, MissingElementsAndAttributesAreNull) {
    CXMLDoc doc;
    CElementNode root = ParseRoot(doc, "<r><a x=\"1\"/></r>");
    ASSERT_FALSE(root.IsNull());
    EXPECT_TRUE(root("Params").IsNull());
    EXPECT_TRUE(root("A").IsNull());  // names are case-sensitive
    EXPECT_TRUE(root(nullptr).IsNull());
    CElementNode none = root("Params")("Param");
    EXPECT_TRUE(none.IsNull());
    EXPECT_EQ(0u, none.GetChildrenCount());
    EXPECT_TRUE(none(0).IsNull());
    EXPECT_TRUE(none.GetNextSibling().IsNull());
    EXPECT_TRUE(none["name"].IsNull());
    EXPECT_STREQ("", none["name"].GetValue());
    EXPECT_STREQ("", none.GetName());

    CAttributeNode missing = root("a")["y"];
    EXPECT_TRUE(missing.IsNull());
    EXPECT_STREQ("", missing.GetValue());
    EXPECT_TRUE(root("a")[nullptr].IsNull());
    EXPECT_FALSE(root("a")["x"].IsNull());
    EXPECT_STREQ("x", root("a")["x"].GetName());
    EXPECT_TRUE(root("a").GetNextSibling().IsNull());

    // Default construction gives the same null state as a failed lookup.
    CElementNode defaultNode;
    CAttributeNode defaultAttribute;
    EXPECT_TRUE(defaultNode.IsNull());
    EXPECT_TRUE(defaultAttribute.IsNull());
    EXPECT_STREQ("", defaultAttribute.GetValue());
}

// Texts that give a null root, whatever the backend.
TEST(XmlDocument, BadTextGivesANullRoot) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"blanks", " \r\n\t "},
        {"plain text", "server=LOUTH1"},
        {"declaration only", "<?xml version=\"1.0\"?>"},
        {"comment only", "<!-- nothing -->"},
        {"unclosed", "<Params><Param name=\"server\">"},
        {"mismatched", "<a><b></a></b>"},
        {"unquoted attribute", "<a x=1/>"},
        {"unterminated attribute", "<a x=\"1/>"},
        {"bad name", "<1a/>"},
        {"truncated", "<Connection><Params><Par"},
        {"nul inside", std::string("<a>\0</a>", 8)},
        {"internal entity", "<!DOCTYPE r [<!ENTITY e \"x\">]><r v=\"&e;\"/>"},
        {"doctype after comment", "<!-- c --><!DOCTYPE r><r/>"},
        {"too deep", Nested(KelXmlMaxDepth + 1)},
    };
    for (const auto& c : cases) {
        CXMLDoc doc;
        // The length is passed explicitly so the text with a NUL keeps all 8 bytes; taken as a C
        // string it would end after "<a>" and test an unclosed element instead.
        CElementNode root = ParseRoot(doc, String(c.text.data(), c.text.size()));
        EXPECT_TRUE(root.IsNull()) << c.name;
        EXPECT_EQ(0u, root.GetChildrenCount()) << c.name;
        // A whole path from the null root must stay harmless, since callers may look up parameters
        // without testing the root first.
        EXPECT_TRUE(root("Params")(0)["name"].IsNull()) << c.name;
        EXPECT_STREQ("", root("Params")(0)["name"].GetValue()) << c.name;
    }
}

TEST(XmlDocument, NullTextFromANullBstr) {
    CXMLDoc doc;
    // The cast picks the const char* constructor; null text must behave like empty text.
    CElementNode root = ParseRoot(doc, String(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(root.IsNull());
}

TEST(XmlDocument, ModerateNestingIsKept) {
    CXMLDoc doc;
    // The temporary string lives until the end of this statement, which is after the parse has
    // finished.
    CElementNode n = ParseRoot(doc, Nested(100).c_str());
    int depth = 0;
    // Each step goes to the child d; the innermost element has none, so the null node ends the
    // loop after 100 counts.
    for (; !n.IsNull(); n = n("d"))
        ++depth;
    EXPECT_EQ(100, depth);
}

// A DOCTYPE declaring an external entity that names a real file: its marker text must never
// appear, whether the document is refused or the entity left unexpanded.
class ExternalEntity : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = (std::filesystem::temp_directory_path() / "kel_xml_external_entity.txt").string();
        // The unnamed stream is destroyed at the end of the statement, so the file is written and
        // closed before any parse could open it.
        std::ofstream(m_path, std::ios::binary) << kMarker;
        // The entity is referenced both in an attribute value and in element text, the two places
        // where a parser could expand it.
        m_text = "<?xml version=\"1.0\"?>\n"
                 "<!DOCTYPE Connection [\n"
                 "  <!ENTITY ext SYSTEM \"" + m_path + "\">\n"
                 "]>\n"
                 "<Connection><Params><Param name=\"server\" value=\"&ext;\"/>&ext;</Params>"
                 "</Connection>";
    }
    void TearDown() override { std::remove(m_path.c_str()); }

    static void ExpectNoMarker(const KelXmlTree& tree) {
        for (const auto& e : tree.elements) {
            EXPECT_EQ(std::string::npos, e.name.find(kMarker));
            for (const auto& a : e.attributes)
                EXPECT_EQ(std::string::npos, a.value.find(kMarker)) << a.value;
        }
    }

    static constexpr const char* kMarker = "KEL-MARKER-7f3a";
    std::string m_path;
    std::string m_text;
};

TEST_F(ExternalEntity, DocumentIsRefused) {
    CXMLDoc doc;
    CElementNode root = ParseRoot(doc, m_text.c_str());
    EXPECT_TRUE(root.IsNull());
    // Read through the null root as well, so the marker is looked for even if the check above has
    // failed.
    EXPECT_EQ(std::string::npos,
              std::string(root("Params")("Param")["value"].GetValue()).find(kMarker));
}

// Beneath the document's own DOCTYPE refusal, the backend itself must not read the file either.
TEST_F(ExternalEntity, BackendNeverReadsTheFile) {
    KelXmlTree tree;
    // Called directly, without CXMLDoc. Either result is accepted; a tree is searched for the
    // marker only if one was built.
    bool parsed = KelXmlBuildTree(m_text.data(), m_text.size(), tree);
    if (parsed)
        ExpectNoMarker(tree);
    // The test passes both ways, so the log records which way this backend went.
    std::printf("backend: %s\n", parsed ? "parsed, entity left unexpanded" : "refused the DTD");
}

TEST(XmlDocument, Code1252CharactersInValues) {
    const struct {
        const char* name;
        const char* xml;
        // Expected bytes are in code page 1252: &#8364; is the euro sign, byte 0x80, and &#x2122;
        // the trade mark sign, byte 0x99. In the last case a lone 0xE4 is not valid UTF-8, yet
        // must come through as that one byte despite the declaration.
        const char* value;
    } cases[] = {
        {"raw bytes", "<r v=\"Caf\xE9 \x80 \xDF\xFC\"/>", "Caf\xE9 \x80 \xDF\xFC"},
        {"character references", "<r v=\"&#233;&#8364;&#x2122;\"/>", "\xE9\x80\x99"},
        {"predefined entities", "<r v=\"&lt;&amp;&gt;&quot;&apos;\"/>", "<&>\"'"},
        {"encoding declaration is not trusted", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r v=\"\xE4\"/>",
         "\xE4"},
    };
    for (const auto& c : cases) {
        CXMLDoc doc;
        CElementNode root = ParseRoot(doc, c.xml);
        ASSERT_FALSE(root.IsNull()) << c.name;
        EXPECT_STREQ(c.value, root["v"].GetValue()) << c.name;
    }
    CXMLDoc doc;
    // The literal is split because a hex escape takes every hex digit that follows, and the d
    // would become part of it.
    EXPECT_STREQ("Sch\xE4" "dule", ParseRoot(doc, "<Sch\xE4" "dule/>").GetName());
}

TEST(XmlDocument, NodesAreValuesThatOutliveTheDocument) {
    CElementNode params;
    {
        CXMLDoc doc;
        // The document and the root it handed out are both gone at the closing brace; only params
        // is left to keep the data alive.
        params = ParseRoot(doc, kLouth)("Params");
    }
    ASSERT_FALSE(params.IsNull());
    CElementNode copy = params;
    CElementNode server = copy(0);
    // Clearing the parent's handle must not affect server, which was taken from it.
    copy = CElementNode();
    EXPECT_TRUE(copy.IsNull());
    EXPECT_STREQ("LOUTH1", server["value"].GetValue());
    CAttributeNode value = server["value"];
    // The same one level down: an attribute has to stay readable after its element's handle is
    // cleared.
    server = CElementNode();
    EXPECT_STREQ("LOUTH1", value.GetValue());
}

TEST(XmlDocument, ParseReplacesTheEarlierDocument) {
    CXMLDoc doc;
    CMemXMLSrc src(kLouth);
    EXPECT_TRUE(doc.Parse(src));
    CElementNode old = doc.GetRootElement();
    src.SetMemPtr("<Other/>");
    EXPECT_TRUE(doc.Parse(src));
    EXPECT_STREQ("Other", doc.GetRootElement().GetName());
    EXPECT_STREQ("Connection", old.GetName());  // nodes already handed out keep their tree
    src.SetMemPtr("<broken");
    // A failed parse does not fall back on the previous document: the root becomes null.
    EXPECT_FALSE(doc.Parse(src));
    EXPECT_TRUE(doc.GetRootElement().IsNull());
}

// Parse makes sure COM is usable for the call on a thread the caller never initialised, and leaves
// an initialised thread as it found it.
TEST(XmlDocument, ParsesOnAnyThread) {
    std::string name;
    std::thread t([&] {
        CXMLDoc doc;
        // Copied into a std::string, because the document and its nodes end with the thread.
        name = ParseRoot(doc, kLouth).GetName().c_str();
#ifdef _WIN32
        // Still uninitialised: a fresh initialisation must report S_OK, not S_FALSE.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(S_OK, hr);
        // In the multithreaded apartment now: Parse works there too and leaves it initialised.
        CXMLDoc doc2;
        EXPECT_STREQ("Connection", ParseRoot(doc2, kLouth).GetName());
        // S_FALSE means the apartment was still initialised after Parse. It also counts as a
        // successful initialisation, so it needs its own CoUninitialize, which is why two follow.
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
        CoUninitialize();
#endif
    });
    // Joining first makes the read of name below free of a race and keeps the captured reference
    // valid for the thread's whole life.
    t.join();
    EXPECT_EQ("Connection", name);
}

}  // namespace
