// The element tree that both XML backends fill and the node classes read.
#pragma once

#include <string>
#include <vector>

struct KelXmlTree {
    struct Attribute {
        std::string name;
        std::string value;
    };
    struct Element {
        std::string name;
        long parent = -1;
        long nextSibling = -1;
        std::vector<long> children;
        std::vector<Attribute> attributes;
    };
    std::vector<Element> elements;  // elements[0] is the document element

    // Appends an element under parent (-1 for the document element); returns its index.
    long Add(long parent, std::string name) {
        long index = (long)elements.size();
        elements.emplace_back();
        Element& e = elements.back();
        e.name = std::move(name);
        e.parent = parent;
        if (parent >= 0) {
            Element& p = elements[(size_t)parent];
            if (!p.children.empty())
                elements[(size_t)p.children.back()].nextSibling = index;
            p.children.push_back(index);
        }
        return index;
    }
};

// Fills tree from a complete, non-empty text that has no document type declaration. False when the
// text is not well formed, has no document element, or nests deeper than KelXmlMaxDepth. Must not
// throw out (the caller catches, but backends should return false).
bool KelXmlBuildTree(const char* text, size_t length, KelXmlTree& tree);
