// TList.h : ordered, doubly linked list holding its elements by copy.
//
// The list carries its own cursor (reset / atEnd / iterator / Step / remove()), and
// two walkers, Iterator and ConstIterator, walk it without touching that cursor.
// Misuse throws VunException by value and leaves the list unchanged.  When T is a
// pointer the list never deletes or releases what it designates: its owner does.
#pragma once

#include <cstdint>

#include "VunException.h"

template <class T>
class TList
{
protected:
    struct Node
    {
        T element;
        Node* next;
        Node* prev;

        Node(const T& value, Node* previous) : element(value), next(nullptr), prev(previous) {}
    };

public:
    class Iterator
    {
    public:
        explicit Iterator(TList& list) : m_list(list), m_current(list.m_head) {}
        virtual ~Iterator() {}

        bool atEnd() const { return m_current == nullptr; }

        void Step()
        {
            if (!m_current)
                throw VunException("TList::Iterator::Step(): No more entries.  Unable to step.");
            m_current = m_current->next;
        }

        T& iterator()
        {
            if (!m_current)
                throw VunException("TList::Iterator::iterator(): the interator is null.");
            return m_current->element;
        }

    private:
        TList& m_list;
        Node* m_current;
    };

    class ConstIterator
    {
    public:
        explicit ConstIterator(const TList& list) : m_list(list), m_current(list.m_head) {}
        virtual ~ConstIterator() {}

        bool atEnd() const { return m_current == nullptr; }

        void Step()
        {
            if (!m_current)
                throw VunException("TList::ConstIterator::Step(): No more entries.  Unable to step.");
            m_current = m_current->next;
        }

        const T& iterator() const
        {
            if (!m_current)
                throw VunException("TList::ConstIterator::iterator(): the interator is null.");
            return m_current->element;
        }

    private:
        const TList& m_list;
        const Node* m_current;
    };

    TList() : m_head(nullptr), m_tail(nullptr), m_cursor(nullptr), m_count(0) {}

    // Whole-list copies are not needed; forbidding them keeps node ownership single.
    TList(const TList&) = delete;
    TList& operator=(const TList&) = delete;

    virtual ~TList() { clear(); }

    // Adds a copy after the tail; the cursor stays, so a walk in progress sees it.
    void append(const T& value)
    {
        Node* node = new Node(value, m_tail);
        if (m_tail)
            m_tail->next = node;
        else
            m_head = node;
        m_tail = node;
        ++m_count;
    }

    // Removes the first element equal to value (element == value).
    // If that node is the one under the cursor, the cursor is left on no node, so a
    // walk in progress ends instead of following a freed node.
    void remove(const T& value)
    {
        Node* node = m_head;
        while (node && !(node->element == value))
            node = node->next;
        if (!node)
            throw VunException("TList::remove(): value does not exist");
        if (node == m_cursor)
            m_cursor = nullptr;
        unlink(node);
        delete node;
    }

    // Removes the element under the cursor and moves the cursor to the next node.
    void remove()
    {
        Node* node = m_cursor;
        if (!node)
            throw VunException("TList::remove(): value does not exist");
        m_cursor = node->next;
        unlink(node);
        delete node;
    }

    // Moves every node of other, in order, to the end of this list: nothing is copied
    // or allocated, so it cannot fail.  other is left empty, its cursor on no node.
    void splice(TList& other)
    {
        if (&other == this || !other.m_head)
            return;
        other.m_head->prev = m_tail;
        if (m_tail)
            m_tail->next = other.m_head;
        else
            m_head = other.m_head;
        m_tail = other.m_tail;
        m_count += other.m_count;
        other.m_head = other.m_tail = other.m_cursor = nullptr;
        other.m_count = 0;
    }

    // Calls visit(element) for every element in order; the cursor stays.
    template <class Visit>
    void forEach(Visit visit)
    {
        for (Node* node = m_head; node; node = node->next)
            visit(node->element);
    }

    // The first element for which match(element) is true, or null; the cursor stays.
    template <class Match>
    T* findFirst(Match match)
    {
        for (Node* node = m_head; node; node = node->next)
            if (match(node->element))
                return &node->element;
        return nullptr;
    }

    // Moves the node of the first element for which match(element) is true to the end
    // of to, without copying or allocating; returns the element (now in to), or null
    // when none matches.  A node under this list's cursor leaves the cursor on no node.
    template <class Match>
    T* moveFirst(Match match, TList& to)
    {
        Node* node = m_head;
        while (node && !match(node->element))
            node = node->next;
        if (!node || &to == this)
            return node ? &node->element : nullptr;
        if (node == m_cursor)
            m_cursor = nullptr;
        unlink(node);
        node->prev = to.m_tail;
        if (to.m_tail)
            to.m_tail->next = node;
        else
            to.m_head = node;
        to.m_tail = node;
        ++to.m_count;
        return &node->element;
    }

    // Removes every element.
    void clear()
    {
        Node* node = m_head;
        while (node) {
            Node* next = node->next;
            delete node;
            node = next;
        }
        m_head = m_tail = m_cursor = nullptr;
        m_count = 0;
    }

    void reset() { m_cursor = m_head; }

    bool atEnd() const { return m_cursor == nullptr; }

    // Stepping from the tail puts the cursor on no node; stepping again throws.
    void Step()
    {
        if (!m_cursor)
            throw VunException("TList::Step(): No more entries.  Unable to step.");
        m_cursor = m_cursor->next;
    }

    T& iterator()
    {
        if (!m_cursor)
            throw VunException("TList::iterator(): the interator is null.");
        return m_cursor->element;
    }

    int32_t count() const { return m_count; }

protected:
    void unlink(Node* node)
    {
        if (node->prev)
            node->prev->next = node->next;
        else
            m_head = node->next;
        if (node->next)
            node->next->prev = node->prev;
        else
            m_tail = node->prev;
        node->next = node->prev = nullptr;
        --m_count;
    }

    Node* m_head;
    Node* m_tail;
    Node* m_cursor;
    int32_t m_count;
};
