// Parses arbitrary text as a parameter document and walks everything the module could look up.
#include "KelXml.h"

#include <cstddef>
#include <cstdint>

namespace {

unsigned Walk(const CElementNode& node, int depth) {
    unsigned seen = 0;
    if (node.IsNull() || depth > KelXmlMaxDepth + 1)
        return seen;
    seen += (unsigned)node.GetName().Length();
    seen += (unsigned)node["name"].GetValue().Length() + (unsigned)node["value"].GetValue().Length();
    seen += node("Params").GetChildrenCount();
    unsigned count = node.GetChildrenCount();
    for (unsigned i = 0; i <= count; ++i)  // one past the end must give a null node
        seen += Walk(node(i), depth + 1);
    seen += node.GetNextSibling().IsNull() ? 0 : 1;
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMemXMLSrc src;
    src.SetMemPtr(String(reinterpret_cast<const char*>(data), size));
    CXMLDoc doc;
    doc.Parse(src);
    volatile unsigned sink = Walk(doc.GetRootElement(), 0);
    (void)sink;
    return 0;
}
