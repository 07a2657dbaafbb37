// The imported XML document library.
//
// Parse turns the text into a read-only element tree; nodes are small values that share the tree,
// so they stay valid after the CXMLDoc that made them is gone. Only elements and their attributes
// are kept (text, comments and processing instructions are not). A text that is empty, not well
// formed, has a document type declaration, or nests elements deeper than KelXmlMaxDepth gives a
// null root; every lookup on a null node gives a null node, an empty value or 0 children.
//
// Backends: MSXML 3 in the Windows build, pugixml natively. Neither resolves entities declared in a
// DTD nor reads any external resource. Texts are narrow, in code page 1252 (the system's ANSI code
// page); natively the backend converts to and from UTF-8 around pugixml.
#pragma once

#include "KelText.h"

#include <memory>
#include <type_traits>

enum { KelXmlMaxDepth = 256 };

struct KelXmlTree;  // the parsed elements, shared by the nodes

// A source of XML text.
class CXMLSrc {
public:
    virtual ~CXMLSrc();
    virtual String GetText() const = 0;
};

// A source over a text held in memory.
class CMemXMLSrc : public CXMLSrc {
public:
    CMemXMLSrc();
    explicit CMemXMLSrc(const String& text);
    void SetMemPtr(String text);
    String GetText() const override;

private:
    String m_text;
};

class CBaseNode {
public:
    CBaseNode();
    virtual ~CBaseNode();
    bool IsNull() const;

protected:
    CBaseNode(const std::shared_ptr<const KelXmlTree>& tree, long element);
    std::shared_ptr<const KelXmlTree> m_tree;
    long m_element;  // index of the element in the tree; -1 for a null node
};

class CAttributeNode : public CBaseNode {
public:
    CAttributeNode();  // null
    String GetName() const;
    // The value; "" for a missing attribute.
    String GetValue() const;

private:
    friend class CElementNode;
    CAttributeNode(const std::shared_ptr<const KelXmlTree>& tree, long element, long attribute);
    long m_attribute;  // -1 when missing (the node is then null)
};

class CElementNode : public CBaseNode {
public:
    CElementNode();

    // The first child element of that name (case-sensitive); null when there is none.
    CElementNode operator()(const char* name) const;
    // The child element at that 0-based index; null when out of range (negative included).
    template <class I, class = typename std::enable_if<std::is_integral<I>::value>::type>
    CElementNode operator()(I index) const {
        return ChildAt(index < 0 ? -1LL : static_cast<long long>(index));
    }
    // The number of child elements.
    unsigned GetChildrenCount() const;
    // The next element at the same level; null after the last (and for the root).
    CElementNode GetNextSibling() const;
    // The attribute of that name; a null attribute (empty value) when missing.
    CAttributeNode operator[](const char* name) const;
    // The element's name; "" for a null node.
    String GetName() const;

private:
    friend class CXMLDoc;
    CElementNode(const std::shared_ptr<const KelXmlTree>& tree, long element);
    CElementNode ChildAt(long long index) const;
};

class CXMLDoc {
public:
    CXMLDoc();
    ~CXMLDoc();
    // Parses the whole text, replacing what an earlier parse gave; false (null root) on failure.
    bool Parse(CXMLSrc& source);
    CElementNode GetRootElement() const;

private:
    std::shared_ptr<const KelXmlTree> m_tree;
};
