// TLookupList.h : key/value list with unique keys over TList.
//
// Every keyed operation is a linear scan in insertion order.  When V is a pointer,
// what it designates is never deleted here: the owner does that first.
#pragma once

#include "TList.h"

template <class K, class V>
struct LookupPair
{
    K key;
    V value;

    LookupPair(const K& k, const V& v) : key(k), value(v) {}

    // Pairs are equal when their keys are; values are never compared.
    bool operator==(const LookupPair& other) const { return key == other.key; }
};

template <class K, class V>
class TLookupList : public TList<LookupPair<K, V> >
{
    typedef TList<LookupPair<K, V> > Base;

public:
    typedef LookupPair<K, V> Pair;

    TLookupList() {}
    virtual ~TLookupList() {}

    // remove() at the cursor stays available beside remove by key.
    using Base::remove;

    // Adds the pair at the end; a key already present throws and changes nothing.
    void insert(const K& key, const V& value)
    {
        for (typename Base::Iterator it(*this); !it.atEnd(); it.Step()) {
            if (it.iterator().key == key)
                throw VunException("insert: key already exists in list");
        }
        this->append(Pair(key, value));
    }

    // The value stored with key; writing through the reference changes it.
    V& lookup(const K& key)
    {
        for (typename Base::Iterator it(*this); !it.atEnd(); it.Step()) {
            if (it.iterator().key == key)
                return it.iterator().value;
        }
        throw VunException("lookup: key/value LookupPair not found");
    }

    const V& lookup(const K& key) const
    {
        for (typename Base::ConstIterator it(*this); !it.atEnd(); it.Step()) {
            if (it.iterator().key == key)
                return it.iterator().value;
        }
        throw VunException("lookup: key/value LookupPair not found");
    }

    // Removes the pair with key; as for TList's remove by value, a pair under the
    // cursor leaves the cursor on no node.
    void remove(const K& key)
    {
        try {
            Base::remove(Pair(key, V()));
        } catch (const VunException&) {
            throw VunException("TList::remove(): value does not exist");
        }
    }

    bool contains(const K& key) const
    {
        for (typename Base::ConstIterator it(*this); !it.atEnd(); it.Step()) {
            if (it.iterator().key == key)
                return true;
        }
        return false;
    }
};
