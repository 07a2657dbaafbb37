// Windows XML backend: MSXML 3 (Msxml2.DOMDocument.3.0), synchronous, no validation, no external
// resources, DTDs prohibited. The DOM is copied into the shared tree and released at once, so no
// COM object outlives the call (and COM may be initialised only for the call).
#include "KelXml.h"
#include "KelXmlTree.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <msxml2.h>

#include <string>

namespace {

// MinGW's libuuid lacks this interface's identifier.
const IID kIID_IXMLDOMDocument2 = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// Sole owner of one COM reference. Copying is disabled because two owners would release the same
// reference twice.
template <class T>
class ComPtr {
public:
    ComPtr() : p(nullptr) {}
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    void Reset() {
        if (p)
            p->Release();
        p = nullptr;
    }
    // For calls that store an owned reference through the pointer; the one held before is released
    // first, or it would leak.
    T** Out() {
        Reset();
        return &p;
    }
    T* operator->() const { return p; }
    // Lends the pointer without adding a reference, so the result must not outlive this object.
    T* Get() const { return p; }
    T* p;
};

// Owns one BSTR and frees it on destruction; SysFreeString accepts null, so an unset one needs no
// check.
class Bstr {
public:
    explicit Bstr(BSTR b = nullptr) : b(b) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR* Out() {
        SysFreeString(b);
        // Cleared so that a call that fails without storing anything leaves null, not a freed
        // string that the destructor would free again.
        b = nullptr;
        return &b;
    }
    BSTR b;
};

// Initialises COM on this thread for the call when the caller has not, and balances it.
class ComScope {
public:
    ComScope() {
        // Fails with RPC_E_CHANGED_MODE when the thread already runs COM in the other threading
        // model. COM is usable then, but this call took no count, so the destructor must not give
        // one back.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_balance = SUCCEEDED(hr);  // S_OK and S_FALSE both need a CoUninitialize
    }
    ~ComScope() {
        if (m_balance)
            CoUninitialize();
    }

private:
    bool m_balance;
};

// Measures first, then converts into a string of that size. Gives null when the length does not
// fit an int or memory runs out, and an empty BSTR for length 0, which MultiByteToWideChar itself
// would reject as an error.
BSTR ToBstr(const char* text, size_t length) {
    if (length > 0x7FFFFFFF)
        return nullptr;
    int n = length ? MultiByteToWideChar(CP_ACP, 0, text, (int)length, nullptr, 0) : 0;
    BSTR b = SysAllocStringLen(nullptr, (UINT)n);
    if (b && n)
        MultiByteToWideChar(CP_ACP, 0, text, (int)length, b, n);
    return b;
}

std::string ToNarrow(BSTR b) {
    if (!b)
        return std::string();
    // Uses the length stored with the BSTR, so an embedded zero character does not cut the text
    // short.
    int wlen = (int)SysStringLen(b);
    if (wlen == 0)
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, b, wlen, nullptr, 0, nullptr, nullptr);
    std::string out((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, b, wlen, &out[0], n, nullptr, nullptr);
    return out;
}

void SetBoolProperty(IXMLDOMDocument2* doc, const wchar_t* name, bool value) {
    Bstr n(SysAllocString(name));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool is mapped explicitly. A VT_BOOL variant owns nothing
    // and needs no VariantClear.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    doc->setProperty(n.b, v);  // an older MSXML without the property still parses without fetching
}

// Adds the element, then recurses into its child elements; the depth limit also bounds the stack.
// For `<r><a><c/></a><b/></r>` the indexes are r 0, a 1, c 2, b 3, and adding b sets a's
// nextSibling to 3. On false the tree may be partly filled, and the caller must discard it.
bool CopyElement(IXMLDOMNode* node, long parent, int depth, KelXmlTree& tree) {
    if (depth > KelXmlMaxDepth)
        return false;
    Bstr name;
    if (FAILED(node->get_nodeName(name.Out())))
        return false;
    // Kept as an index, not a reference: adding descendants can reallocate the elements vector.
    long index = tree.Add(parent, ToNarrow(name.b));

    ComPtr<IXMLDOMNamedNodeMap> attributes;
    if (SUCCEEDED(node->get_attributes(attributes.Out())) && attributes.Get()) {
        long count = 0;
        attributes->get_length(&count);
        for (long i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> attribute;
            if (FAILED(attributes->get_item(i, attribute.Out())) || !attribute.Get())
                continue;
            Bstr aname;
            Bstr avalue;
            attribute->get_nodeName(aname.Out());
            attribute->get_text(avalue.Out());
            tree.elements[(size_t)index].attributes.push_back(
                KelXmlTree::Attribute{ToNarrow(aname.b), ToNarrow(avalue.b)});
        }
    }

    ComPtr<IXMLDOMNode> child;
    node->get_firstChild(child.Out());
    while (child.Get()) {
        // The preset type means a node whose type cannot be read is skipped, just as text and
        // comments are.
        DOMNodeType type = NODE_INVALID;
        child->get_nodeType(&type);
        if (type == NODE_ELEMENT && !CopyElement(child.Get(), index, depth + 1, tree))
            return false;
        ComPtr<IXMLDOMNode> next;
        child->get_nextSibling(next.Out());
        // The next sibling has to be fetched before its predecessor is released. The reference
        // then moves from next to child, and clearing next.p keeps next's destructor from
        // releasing it.
        child.Reset();
        child.p = next.p;
        next.p = nullptr;
    }
    return true;
}

bool Build(const char* text, size_t length, KelXmlTree& tree) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &clsid)))
        return false;
    ComPtr<IXMLDOMDocument2> doc;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kIID_IXMLDOMDocument2,
                                reinterpret_cast<void**>(doc.Out()))) ||
        !doc.Get())
        return false;
    // Synchronous loading makes loadXML return with the document finished. These settings must
    // precede loadXML to affect the parse.
    doc->put_async(VARIANT_FALSE);
    doc->put_validateOnParse(VARIANT_FALSE);
    doc->put_resolveExternals(VARIANT_FALSE);
    SetBoolProperty(doc.Get(), L"ProhibitDTD", true);

    Bstr source(ToBstr(text, length));
    if (!source.b)
        return false;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // Text that is not well formed gives S_FALSE, which FAILED does not catch, so the loaded flag
    // must be tested too.
    if (FAILED(doc->loadXML(source.b, &loaded)) || loaded != VARIANT_TRUE)
        return false;
    ComPtr<IXMLDOMElement> root;
    if (FAILED(doc->get_documentElement(root.Out())) || !root.Get())
        return false;
    return CopyElement(root.Get(), -1, 1, tree);
}

}  // namespace

bool KelXmlBuildTree(const char* text, size_t length, KelXmlTree& tree) {
    try {
        // Declared outside Build so that every interface pointer held there is released before
        // CoUninitialize runs, also when an exception unwinds.
        ComScope com;
        return Build(text, length, tree);
    } catch (...) {
        return false;
    }
}
