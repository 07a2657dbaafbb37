// TList, its walkers and VunException.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TList.h"

namespace {

// Reads the list through its own cursor.
template <class T>
std::vector<T> walk(TList<T>& list)
{
    std::vector<T> seen;
    for (list.reset(); !list.atEnd(); list.Step())
        seen.push_back(list.iterator());
    return seen;
}

// Reads the list backwards through the previous links, checking the chain both ways.
class CheckedList : public TList<std::string>
{
public:
    std::vector<std::string> backwards() const
    {
        std::vector<std::string> seen;
        for (const Node* n = m_tail; n; n = n->prev)
            seen.insert(seen.begin(), n->element);
        return seen;
    }
    bool emptyLinks() const { return m_head == nullptr && m_tail == nullptr; }
};

template <class F>
std::string thrownText(F f)
{
    try {
        f();
    } catch (const VunException& e) {
        EXPECT_EQ(0, e.code());
        return e.message();
    }
    return "<no exception>";
}

const char* const kRemoveText = "TList::remove(): value does not exist";
const char* const kStepText = "TList::Step(): No more entries.  Unable to step.";
const char* const kIteratorText = "TList::iterator(): the interator is null.";

} // namespace

TEST(VunException, NullTextReportsVoidAndCopiesKeepTextAndCode)
{
    VunException none(nullptr);
    EXPECT_STREQ("*VOID*", none.message());
    EXPECT_EQ(0, none.code());

    VunException copyOfNone(none);
    EXPECT_STREQ("*VOID*", copyOfNone.message());

    std::string text = "some failure";
    VunException* original = new VunException(text.c_str());
    text[0] = 'X'; // the exception holds its own copy
    VunException copy(*original);
    delete original; // the copy does not share storage with the original
    EXPECT_STREQ("some failure", copy.message());
    EXPECT_EQ(0, copy.code());
}

TEST(TList, EmptyListRefusesCursorOperationsWithTheirTexts)
{
    TList<int> list;
    EXPECT_EQ(0, list.count());
    EXPECT_TRUE(list.atEnd());
    list.reset();
    EXPECT_TRUE(list.atEnd());
    EXPECT_EQ(kStepText, thrownText([&] { list.Step(); }));
    EXPECT_EQ(kIteratorText, thrownText([&] { list.iterator(); }));
    EXPECT_EQ(kRemoveText, thrownText([&] { list.remove(); }));
    EXPECT_EQ(kRemoveText, thrownText([&] { list.remove(7); }));
    EXPECT_EQ(0, list.count());
}

TEST(TList, WalkReadsInOrderAndStepPastTheEndThrows)
{
    TList<std::string> list;
    list.append("a");
    list.append("b");
    list.append("c");
    EXPECT_EQ(3, list.count());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), walk(list));
    EXPECT_TRUE(list.atEnd()); // the Step from c is not an error
    EXPECT_EQ(kStepText, thrownText([&] { list.Step(); }));
    EXPECT_EQ(kIteratorText, thrownText([&] { list.iterator(); }));
}

TEST(TList, WritingThroughIteratorChangesTheElement)
{
    TList<int> list;
    list.append(1);
    list.reset();
    list.iterator() = 42;
    EXPECT_EQ(std::vector<int>{42}, walk(list));
}

TEST(TList, AppendDuringWalkIsSeenByTheRestOfTheWalk)
{
    TList<int> list;
    list.append(1);
    std::vector<int> seen;
    for (list.reset(); !list.atEnd(); list.Step()) {
        seen.push_back(list.iterator());
        if (list.iterator() < 3)
            list.append(list.iterator() + 1);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
}

TEST(TList, RemoveAtCursorMovesCursorOn)
{
    CheckedList list;
    list.append("a");
    list.append("b");
    list.append("c");
    list.reset();
    list.Step(); // on b
    list.remove();
    EXPECT_EQ(2, list.count());
    ASSERT_FALSE(list.atEnd());
    EXPECT_EQ("c", list.iterator());
    list.remove(); // the tail: cursor on no node
    EXPECT_TRUE(list.atEnd());
    EXPECT_EQ(kRemoveText, thrownText([&] { list.remove(); }));
    EXPECT_EQ(std::vector<std::string>{"a"}, walk(list));
    EXPECT_EQ(std::vector<std::string>{"a"}, list.backwards());
}

TEST(TList, RemovingEveryElementWhileWalking)
{
    CheckedList list;
    for (const char* s : {"a", "b", "c"})
        list.append(s);
    std::vector<std::string> removed;
    list.reset();
    while (!list.atEnd()) {
        removed.push_back(list.iterator());
        list.remove();
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), removed);
    EXPECT_EQ(0, list.count());
    EXPECT_TRUE(list.emptyLinks());
}

// Removal by value in each position; the chain must stay intact both ways.
TEST(TList, RemoveByValueInEveryPosition)
{
    struct Case {
        std::vector<std::string> before;
        std::string value;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {{"a"}, "a", {}},                      // only node
        {{"a", "b", "c"}, "a", {"b", "c"}},    // head
        {{"a", "b", "c"}, "c", {"a", "b"}},    // tail
        {{"a", "b", "c"}, "b", {"a", "c"}},    // inner node
        {{"a", "b", "a"}, "a", {"b", "a"}},    // only the first equal element
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CheckedList list;
        for (const std::string& s : c.before)
            list.append(s);
        list.remove(c.value);
        EXPECT_EQ(static_cast<int>(c.after.size()), list.count());
        EXPECT_EQ(c.after, walk(list));
        EXPECT_EQ(c.after, list.backwards());
        EXPECT_EQ(c.after.empty(), list.emptyLinks());
    }
}

TEST(TList, RemoveAbsentValueThrowsAndChangesNothing)
{
    CheckedList list;
    list.append("a");
    list.append("b");
    list.reset();
    list.Step();
    EXPECT_EQ(kRemoveText, thrownText([&] { list.remove(std::string("z")); }));
    EXPECT_EQ(2, list.count());
    EXPECT_EQ("b", list.iterator()); // cursor untouched
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), list.backwards());
}

TEST(TList, RemovingTheOnlyElementThenAppendingMakesItHeadAndTail)
{
    CheckedList list;
    list.append("a");
    list.remove(std::string("a"));
    EXPECT_TRUE(list.emptyLinks());
    list.append("b");
    EXPECT_EQ(std::vector<std::string>{"b"}, walk(list));
    EXPECT_EQ(std::vector<std::string>{"b"}, list.backwards());
}

// Settled choice: removing by value the node under the cursor leaves the cursor on
// no node; removing another node leaves the cursor where it was.
TEST(TList, RemoveByValueAndTheCursor)
{
    TList<int> list;
    for (int i = 1; i <= 3; ++i)
        list.append(i);
    list.reset();
    list.Step(); // on 2
    list.remove(1);
    ASSERT_FALSE(list.atEnd());
    EXPECT_EQ(2, list.iterator());
    list.remove(2);
    EXPECT_TRUE(list.atEnd());
    EXPECT_EQ(kIteratorText, thrownText([&] { list.iterator(); }));
    EXPECT_EQ(std::vector<int>{3}, walk(list));
}

// An equality that holds only with a stored element on its left: remove by value
// must compare element == value, not the other way round.
struct Sided
{
    int id;
    bool stored;
    bool operator==(const Sided& other) const { return stored && !other.stored && id == other.id; }
};

TEST(TList, RemoveByValueComparesTheElementOnTheLeft)
{
    TList<Sided> list;
    list.append(Sided{1, true});
    list.append(Sided{2, true});
    list.remove(Sided{2, false});
    EXPECT_EQ(1, list.count());
    list.reset();
    EXPECT_EQ(1, list.iterator().id);
}

TEST(TList, PointerElementsAreNotDeleted)
{
    int* owned = new int(5);
    {
        TList<int*> list;
        list.append(owned);
        list.append(owned);
        list.remove(owned);
    }
    EXPECT_EQ(5, *owned); // still alive: the list never touched the pointee
    delete owned;
}

template <class Walker, class List>
void checkWalker(List& list, const char* stepText, const char* iteratorText)
{
    Walker empty(list);
    EXPECT_TRUE(empty.atEnd());
    EXPECT_EQ(stepText, thrownText([&] { empty.Step(); }));
    EXPECT_EQ(iteratorText, thrownText([&] { empty.iterator(); }));
}

TEST(TListWalkers, EmptyListWalkersThrowTheirOwnTexts)
{
    TList<int> list;
    checkWalker<TList<int>::Iterator>(list,
        "TList::Iterator::Step(): No more entries.  Unable to step.",
        "TList::Iterator::iterator(): the interator is null.");
    const TList<int>& constList = list;
    checkWalker<TList<int>::ConstIterator>(constList,
        "TList::ConstIterator::Step(): No more entries.  Unable to step.",
        "TList::ConstIterator::iterator(): the interator is null.");
}

TEST(TListWalkers, WalkersLeaveTheListCursorAlone)
{
    TList<int> list;
    for (int i = 1; i <= 3; ++i)
        list.append(i);
    list.reset();
    list.Step(); // on 2

    std::vector<int> seen;
    for (TList<int>::Iterator it(list); !it.atEnd(); it.Step()) {
        seen.push_back(it.iterator());
        it.iterator() *= 10; // writes through to the element
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);

    seen.clear();
    const TList<int>& constList = list;
    TList<int>::ConstIterator cit(constList);
    for (; !cit.atEnd(); cit.Step())
        seen.push_back(cit.iterator());
    EXPECT_EQ((std::vector<int>{10, 20, 30}), seen);
    EXPECT_EQ("TList::ConstIterator::Step(): No more entries.  Unable to step.",
              thrownText([&] { cit.Step(); }));

    EXPECT_EQ(20, list.iterator());
    EXPECT_EQ(3, list.count());
}

// Splice moves the other list's nodes to the end, in order, with both link chains
// whole; the other list is left empty and usable.
TEST(TList, SpliceMovesEveryNodeToTheEnd)
{
    typedef std::vector<std::string> V;
    struct Case { V into; V from; V after; };
    const Case cases[] = {
        {{"a", "b"}, {"c", "d"}, {"a", "b", "c", "d"}},
        {{}, {"c"}, {"c"}},
        {{"a"}, {}, {"a"}},
        {{}, {}, {}},
    };
    for (const Case& c : cases)
    {
        CheckedList into, from;
        for (const std::string& s : c.into)
            into.append(s);
        for (const std::string& s : c.from)
            from.append(s);
        from.reset();
        into.splice(from);
        EXPECT_EQ(c.after, walk(into));
        EXPECT_EQ(c.after, into.backwards());
        EXPECT_EQ((int32_t)c.after.size(), into.count());
        EXPECT_TRUE(from.emptyLinks());
        EXPECT_EQ(0, from.count());
        EXPECT_TRUE(from.atEnd());
        from.append("z");
        EXPECT_EQ(V{"z"}, walk(from));
        into.append("e");
        EXPECT_EQ("e", into.backwards().back());
    }
    CheckedList self;
    self.append("a");
    self.splice(self);
    EXPECT_EQ(V{"a"}, walk(self));
}

// moveFirst takes the first matching node from any place and puts it at the end of the
// other list with both link chains whole; findFirst finds without moving.  A moved node
// that was under the cursor leaves the cursor on no node, as removal does.
TEST(TList, MoveFirstAndFindFirst)
{
    typedef std::vector<std::string> V;
    struct Case { V from; std::string wanted; V fromAfter; V intoAfter; };
    const Case cases[] = {
        {{"a", "b", "c"}, "a", {"b", "c"}, {"x", "a"}},
        {{"a", "b", "c"}, "b", {"a", "c"}, {"x", "b"}},
        {{"a", "b", "c"}, "c", {"a", "b"}, {"x", "c"}},
        {{"b", "a", "b"}, "b", {"a", "b"}, {"x", "b"}},   // the first of equal ones
        {{"a"}, "a", {}, {"x", "a"}},
        {{"a", "b"}, "z", {"a", "b"}, {"x"}},             // none: nothing moves
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.wanted);
        CheckedList from, into;
        for (const std::string& s : c.from)
            from.append(s);
        into.append("x");
        auto is = [&](const std::string& s) { return s == c.wanted; };
        std::string* found = from.findFirst(is);
        EXPECT_EQ(c.fromAfter.size() != c.from.size(), found != nullptr);
        std::string* moved = from.moveFirst(is, into);
        EXPECT_EQ(found, moved);   // the same node, now in the other list
        EXPECT_EQ(c.fromAfter, walk(from));
        EXPECT_EQ(c.fromAfter, from.backwards());
        EXPECT_EQ((int32_t)c.fromAfter.size(), from.count());
        EXPECT_EQ(c.intoAfter, walk(into));
        EXPECT_EQ(c.intoAfter, into.backwards());
        EXPECT_EQ((int32_t)c.intoAfter.size(), into.count());
    }

    CheckedList list, other;
    list.append("a");
    list.append("b");
    list.reset();
    list.Step();   // cursor on "b"
    list.moveFirst([](const std::string& s) { return s == "b"; }, other);
    EXPECT_TRUE(list.atEnd());
    EXPECT_EQ(std::vector<std::string>{"a"}, walk(list));

    int visited = 0;
    other.forEach([&](std::string& s) { s += "!"; ++visited; });
    EXPECT_EQ(1, visited);
    EXPECT_EQ(std::vector<std::string>{"b!"}, walk(other));
    other.clear();
    EXPECT_TRUE(other.emptyLinks());
    EXPECT_EQ(0, other.count());
    other.append("c");
    EXPECT_EQ(std::vector<std::string>{"c"}, walk(other));
}
