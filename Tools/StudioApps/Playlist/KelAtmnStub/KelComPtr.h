// KelComPtr.h : one owned reference to a component interface. The module cannot use ATL, so
// this is our CComPtr: wherever a reference is held across more than one statement, an owner
// releases it on every path out, early returns and thrown VunExceptions included.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <utility>

template <class T>
class KelComPtr
{
public:
    KelComPtr() : m_p(nullptr) {}
    // Shares p: takes a reference of its own.
    explicit KelComPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    KelComPtr(const KelComPtr& other) : KelComPtr(other.m_p) {}
    KelComPtr(KelComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~KelComPtr() { Reset(); }

    KelComPtr& operator=(const KelComPtr& other)
    {
        KelComPtr(other).Swap(*this);
        return *this;
    }
    KelComPtr& operator=(KelComPtr&& other) noexcept
    {
        KelComPtr(std::move(other)).Swap(*this);
        return *this;
    }

    // Takes over a reference the caller already holds (a creation reference, an out
    // parameter filled by someone else), without adding one.
    static KelComPtr Adopt(T* p)
    {
        KelComPtr owner;
        owner.m_p = p;
        return owner;
    }

    // The interface iid of source, or an empty owner and the failure; a query that claims
    // success but hands back nothing is E_NOINTERFACE.
    template <class U>
    static HRESULT Query(U* source, REFIID iid, KelComPtr& out)
    {
        out.Reset();
        if (!source)
            return E_POINTER;
        HRESULT hr = source->QueryInterface(iid, reinterpret_cast<void**>(out.Put()));
        if (hr < 0)
        {
            out.Reset();   // a faulty QueryInterface may leave something behind
            return hr;
        }
        return out.m_p ? hr : E_NOINTERFACE;
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // For an out parameter: the held reference (if any) is released first.
    T** Put()
    {
        Reset();
        return &m_p;
    }

    // Hands the reference to the caller, who must release it.
    T* Detach()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

    void Reset()
    {
        T* p = m_p;
        m_p = nullptr;   // cleared first: a Release that re-enters sees no stale owner
        if (p)
            p->Release();
    }

    void Swap(KelComPtr& other) noexcept
    {
        T* p = m_p;
        m_p = other.m_p;
        other.m_p = p;
    }

private:
    T* m_p;
};
