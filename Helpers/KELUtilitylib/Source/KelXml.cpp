// The XML node classes over the shared element tree; the parsing itself is in the backends.
#include "KelXml.h"
#include "KelXmlTree.h"

#include <cstring>
#include <new>

namespace {

// True when the prolog holds a document type declaration. Parameter documents never need one, and
// refusing it keeps both backends away from entity expansion and external fetches altogether.
bool HasDoctype(const char* p, const char* end) {
    // Each pass skips one blank run, byte order mark, comment or processing instruction, and
    // anything else ends the prolog. For `<?xml version="1.0"?><!-- a --><!DOCTYPE r>`, the loop
    // passes the first two items and stops at `<!D`, so the answer is true; for `<r>` it is false.
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
        // The casts matter where char is signed: 0xEF would otherwise read as a negative number
        // and not match.
        if (end - p >= 3 && (unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB &&
            (unsigned char)p[2] == 0xBF) {
            p += 3;
            continue;
        }
        // Comments must be tried before the final test, because they begin with "<!" too. The
        // search starts after all four opening characters, so the dashes of `<!-->` are not taken
        // as its end.
        if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            const char* q = p + 4;
            while (end - q >= 3 && std::memcmp(q, "-->", 3) != 0)
                ++q;
            if (end - q < 3)
                return false;  // unterminated comment: the backend refuses it anyway
            p = q + 3;
            continue;
        }
        // The XML declaration has the same `<?...?>` shape, so it is skipped here as well.
        if (end - p >= 2 && p[0] == '<' && p[1] == '?') {
            const char* q = p + 2;
            while (end - q >= 2 && !(q[0] == '?' && q[1] == '>'))
                ++q;
            if (end - q < 2)
                return false;
            p = q + 2;
            continue;
        }
        break;
    }
    // Any "<!" here that is not a comment is a declaration (DOCTYPE, or not well formed at all).
    return end - p >= 2 && p[0] == '<' && p[1] == '!';
}

// Returns true for zero length, which lets Parse turn away empty and all-white text with one test.
bool IsBlank(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n')
            return false;
    return true;
}

}  // namespace

// ---- sources ----

CXMLSrc::~CXMLSrc() {}

CMemXMLSrc::CMemXMLSrc() {}
CMemXMLSrc::CMemXMLSrc(const String& text) : m_text(text) {}
void CMemXMLSrc::SetMemPtr(String text) {
    m_text = std::move(text);
}
String CMemXMLSrc::GetText() const {
    return m_text;
}

// ---- document ----

CXMLDoc::CXMLDoc() {}
CXMLDoc::~CXMLDoc() {}

bool CXMLDoc::Parse(CXMLSrc& source) {
    // Dropping the old tree first means a failed parse leaves an empty document, not the previous
    // content. Nodes handed out earlier share ownership of their tree and stay readable.
    m_tree.reset();
    try {
        // The local copy keeps the bytes behind s alive until the backend has finished.
        String text = source.GetText();
        const std::string& s = text.str();
        if (IsBlank(s.data(), s.size()) || HasDoctype(s.data(), s.data() + s.size()))
            return false;
        // Built aside and published after success, so a tree half filled by a failing backend is
        // not seen. The test for no elements backs GetRootElement, which uses index 0 unchecked.
        auto tree = std::make_shared<KelXmlTree>();
        if (!KelXmlBuildTree(s.data(), s.size(), *tree) || tree->elements.empty())
            return false;
        m_tree = std::move(tree);
        return true;
    } catch (...) {
        // Out of memory or a backend fault: the document stays empty, as for bad text.
        m_tree.reset();
        return false;
    }
}

CElementNode CXMLDoc::GetRootElement() const {
    return m_tree ? CElementNode(m_tree, 0) : CElementNode();
}

// ---- nodes ----

CBaseNode::CBaseNode() : m_element(-1) {}
// Tree and index become null together: a negative index drops the tree, and a missing tree forces
// the index to -1. Callers can therefore pass a "none" index straight through.
CBaseNode::CBaseNode(const std::shared_ptr<const KelXmlTree>& tree, long element)
    : m_tree(element >= 0 ? tree : nullptr), m_element(tree && element >= 0 ? element : -1) {}
CBaseNode::~CBaseNode() {}

bool CBaseNode::IsNull() const {
    return !m_tree || m_element < 0;
}

CElementNode::CElementNode() {}
CElementNode::CElementNode(const std::shared_ptr<const KelXmlTree>& tree, long element)
    : CBaseNode(tree, element) {}

// Finds the first direct child with exactly this name, case included. A miss gives a null node, on
// which the next lookup gives null again, so chained calls need one IsNull check at the end.
CElementNode CElementNode::operator()(const char* name) const {
    if (IsNull() || !name)
        return CElementNode();
    for (long child : m_tree->elements[(size_t)m_element].children)
        if (m_tree->elements[(size_t)child].name == name)
            return CElementNode(m_tree, child);
    return CElementNode();
}

CElementNode CElementNode::ChildAt(long long index) const {
    if (IsNull() || index < 0)
        return CElementNode();
    const auto& children = m_tree->elements[(size_t)m_element].children;
    // Compared at full width before the cast to size_t, so a huge index cannot wrap round to a
    // valid one.
    if ((unsigned long long)index >= children.size())
        return CElementNode();
    return CElementNode(m_tree, children[(size_t)index]);
}

unsigned CElementNode::GetChildrenCount() const {
    return IsNull() ? 0u : (unsigned)m_tree->elements[(size_t)m_element].children.size();
}

CElementNode CElementNode::GetNextSibling() const {
    if (IsNull())
        return CElementNode();
    // The last sibling, like the document element, stores -1, which the constructor turns into a
    // null node.
    return CElementNode(m_tree, m_tree->elements[(size_t)m_element].nextSibling);
}

CAttributeNode CElementNode::operator[](const char* name) const {
    if (IsNull() || !name)
        return CAttributeNode();
    const auto& attributes = m_tree->elements[(size_t)m_element].attributes;
    // The attribute node keeps the element's index and this position, not a pointer to the text.
    for (size_t i = 0; i < attributes.size(); ++i)
        if (attributes[i].name == name)
            return CAttributeNode(m_tree, m_element, (long)i);
    return CAttributeNode();
}

String CElementNode::GetName() const {
    return IsNull() ? String() : String(m_tree->elements[(size_t)m_element].name);
}

CAttributeNode::CAttributeNode() : m_attribute(-1) {}
// A negative attribute index makes the base null as well, so IsNull covers both indexes and the
// getters need no check of their own.
CAttributeNode::CAttributeNode(const std::shared_ptr<const KelXmlTree>& tree, long element,
                               long attribute)
    : CBaseNode(tree, attribute >= 0 ? element : -1), m_attribute(attribute) {}

String CAttributeNode::GetName() const {
    if (IsNull())
        return String();
    return String(m_tree->elements[(size_t)m_element].attributes[(size_t)m_attribute].name);
}

// A missing attribute and one with an empty value both give ""; IsNull tells them apart.
String CAttributeNode::GetValue() const {
    if (IsNull())
        return String();
    return String(m_tree->elements[(size_t)m_element].attributes[(size_t)m_attribute].value);
}
