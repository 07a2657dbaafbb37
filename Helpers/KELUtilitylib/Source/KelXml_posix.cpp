// Native XML backend: pugixml. pugixml never loads external entities or DTDs; the text is handed
// over as UTF-8 converted from code page 1252 and the names and values come back in 1252, so both
// builds read the same bytes.
#include "KelXml.h"
#include "KelXmlTree.h"

#include <pugixml.hpp>

#include <vector>

namespace {

// Unicode code points of 0x80-0x9F in code page 1252; the five unassigned bytes map to the C1
// control of the same value, as the Windows conversion does.
const unsigned short kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

std::string From1252(const char* text, size_t length) {
    std::string out;
    out.reserve(length + length / 4);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80 && c < 0xA0)
            AppendUtf8(out, kHigh1252[c - 0x80]);
        else
            AppendUtf8(out, c);
    }
    return out;
}

char To1252(unsigned cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return (char)cp;
    for (unsigned i = 0; i < 32; ++i)
        if (kHigh1252[i] == cp)
            return (char)(0x80 + i);
    return '?';  // not in the code page, as the Windows conversion's default character
}

std::string ToNarrow(const char* utf8) {
    std::string out;
    const unsigned char* p = (const unsigned char*)utf8;
    while (*p) {
        unsigned c = *p;
        unsigned cp;
        int more;
        if (c < 0x80) { cp = c; more = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; more = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; more = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; more = 3; }
        else { out += '?'; ++p; continue; }
        ++p;
        bool ok = true;
        for (int i = 0; i < more; ++i) {
            if ((*p & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (*p & 0x3F);
            ++p;
        }
        out += ok ? To1252(cp) : '?';
    }
    return out;
}

}  // namespace

bool KelXmlBuildTree(const char* text, size_t length, KelXmlTree& tree) {
    try {
        std::string utf8 = From1252(text, length);
        pugi::xml_document doc;
        pugi::xml_parse_result result =
            doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
        if (!result)
            return false;
        pugi::xml_node root = doc.document_element();
        if (!root)
            return false;

        // Depth-first without recursion, so hostile nesting cannot exhaust the stack.
        struct Pending {
            pugi::xml_node node;
            long parent;
            int depth;
        };
        std::vector<Pending> stack;
        stack.push_back(Pending{root, -1, 1});
        while (!stack.empty()) {
            Pending p = stack.back();
            stack.pop_back();
            if (p.depth > KelXmlMaxDepth)
                return false;
            long index = tree.Add(p.parent, ToNarrow(p.node.name()));
            for (pugi::xml_attribute a = p.node.first_attribute(); a; a = a.next_attribute())
                tree.elements[(size_t)index].attributes.push_back(
                    KelXmlTree::Attribute{ToNarrow(a.name()), ToNarrow(a.value())});
            // Pushed last child first, so children are added in document order.
            std::vector<pugi::xml_node> kids;
            for (pugi::xml_node c = p.node.first_child(); c; c = c.next_sibling())
                if (c.type() == pugi::node_element)
                    kids.push_back(c);
            for (size_t i = kids.size(); i-- > 0;)
                stack.push_back(Pending{kids[i], index, p.depth + 1});
        }
        return true;
    } catch (...) {
        return false;
    }
}
