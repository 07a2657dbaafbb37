// TLookupList and LookupPair.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TLookupList.h"

namespace {

// Exercises the keyed list through insert, lookup, contains and remove by key, along with the
// cursor calls. Each case that needs a list builds its own, so nothing carries over between cases.
// A refused call is run as a lambda through thrownText, which turns the exception into its text,
// and the order of the stored pairs is read back with pairs. Two key types with unusual equality
// show which key fields count and on which side of the comparison the stored key must stand.
template <class F>
std::string thrownText(F f)
{
    try {
        f();
    } catch (const VunException& e) {
        EXPECT_EQ(0, e.code());
        return e.message();
    }
    // A call that fails to throw yields this marker, so the caller's text comparison fails visibly
    // instead of passing.
    return "<no exception>";
}

// Walks with the list's own cursor and leaves it at the end, so a case that checks the cursor
// position must do so before calling this.
std::vector<std::pair<int, std::string>> pairs(TLookupList<int, std::string>& list)
{
    std::vector<std::pair<int, std::string>> seen;
    for (list.reset(); !list.atEnd(); list.Step())
        seen.emplace_back(list.iterator().key, list.iterator().value);
    return seen;
}

// A key whose equality looks at part of it only, as the entry key of a Louth event
// compares its own fields.
struct Key
{
    std::string id;
    int noise;
    bool operator==(const Key& other) const { return id == other.id; }
};

} // namespace

TEST(LookupPair, EqualityComparesKeysOnly)
{
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // template argument list.
    EXPECT_TRUE((LookupPair<int, int>(1, 2) == LookupPair<int, int>(1, 3)));
    EXPECT_FALSE((LookupPair<int, int>(1, 2) == LookupPair<int, int>(2, 2)));
}

TEST(TLookupList, InsertLookupContains)
{
    TLookupList<int, std::string> list;
    list.insert(7, "seven");
    EXPECT_EQ(1, list.count());
    EXPECT_TRUE(list.contains(7));
    EXPECT_EQ("seven", list.lookup(7));
    const TLookupList<int, std::string>& constList = list;
    EXPECT_EQ("seven", constList.lookup(7));
}

TEST(TLookupList, DuplicateInsertThrowsAndKeepsTheFirstPair)
{
    TLookupList<int, std::string> list;
    list.insert(1, "one");
    list.insert(2, "two");
    list.reset();
    // The cursor now stands on key 2, away from the key the refused insert collides with, so a
    // search that moved it would show below.
    list.Step();
    EXPECT_EQ("insert: key already exists in list", thrownText([&] { list.insert(1, "uno"); }));
    EXPECT_EQ(2, list.count());
    EXPECT_EQ("one", list.lookup(1));
    EXPECT_EQ(2, list.iterator().key); // cursor untouched
}

TEST(TLookupList, MissingKeyThrowsFromLookupAndRemove)
{
    TLookupList<int, std::string> list;
    EXPECT_FALSE(list.contains(3));
    EXPECT_EQ("lookup: key/value LookupPair not found", thrownText([&] { list.lookup(3); }));
    EXPECT_EQ("TList::remove(): value does not exist", thrownText([&] { list.remove(3); }));
    list.insert(1, "one");
    EXPECT_FALSE(list.contains(3));
    EXPECT_EQ("lookup: key/value LookupPair not found", thrownText([&] { list.lookup(3); }));
    EXPECT_EQ("TList::remove(): value does not exist", thrownText([&] { list.remove(3); }));
    EXPECT_EQ(1, list.count());
}

TEST(TLookupList, RemoveByKeyKeepsOrder)
{
    TLookupList<int, std::string> list;
    list.insert(1, "one");
    list.insert(2, "two");
    list.insert(3, "three");
    list.remove(2);
    EXPECT_EQ(2, list.count());
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "one"}, {3, "three"}}), pairs(list));
    EXPECT_FALSE(list.contains(2));
}

TEST(TLookupList, RemoveAtCursorStillAvailable)
{
    TLookupList<int, std::string> list;
    list.insert(1, "one");
    list.insert(2, "two");
    list.reset();
    // Without an argument the pair under the cursor goes and the cursor moves on to the next one,
    // so key 2 can be read without a Step.
    list.remove();
    EXPECT_EQ(2, list.iterator().key);
    EXPECT_EQ(1, list.count());
}

TEST(TLookupList, WritingThroughLookupChangesTheStoredValue)
{
    TLookupList<int, std::string> list;
    list.insert(1, "one");
    list.lookup(1) = "uno";
    EXPECT_EQ("uno", list.lookup(1));
}

TEST(TLookupList, KeysUseTheirOwnEquality)
{
    TLookupList<Key, int> list;
    list.insert(Key{"A", 1}, 10);
    EXPECT_TRUE(list.contains(Key{"A", 99}));
    EXPECT_EQ(10, list.lookup(Key{"A", 2}));
    EXPECT_EQ("insert: key already exists in list", thrownText([&] { list.insert(Key{"A", 3}, 11); }));
    list.remove(Key{"A", 4});
    EXPECT_EQ(0, list.count());
}

// A key equal only with a stored key on its left: every keyed operation must put
// the stored key on the left of the comparison.
struct SidedKey
{
    int id;
    bool stored;
    // With {2, true} stored, stored == wanted holds for {2, false}, while wanted == stored fails
    // because the left side has stored false. Two stored keys are never equal either.
    bool operator==(const SidedKey& other) const { return stored && !other.stored && id == other.id; }
};

TEST(TLookupList, KeyedOperationsCompareTheStoredKeyOnTheLeft)
{
    TLookupList<SidedKey, int> list;
    list.insert(SidedKey{1, true}, 10);
    list.insert(SidedKey{2, true}, 20);
    EXPECT_EQ("insert: key already exists in list",
              thrownText([&] { list.insert(SidedKey{1, false}, 11); }));
    EXPECT_TRUE(list.contains(SidedKey{2, false}));
    EXPECT_EQ(20, list.lookup(SidedKey{2, false}));
    const TLookupList<SidedKey, int>& constList = list;
    EXPECT_EQ(10, constList.lookup(SidedKey{1, false}));
    list.remove(SidedKey{1, false});
    EXPECT_EQ(1, list.count());
    EXPECT_FALSE(list.contains(SidedKey{1, false}));
}

TEST(TLookupList, PointerValuesAreNotDeleted)
{
    int* target = new int(3);
    {
        // The inner scope ends the list before the target is read, which covers both remove and
        // the destructor. The one pointer sits under two keys, so deleting values would also free
        // it twice.
        TLookupList<int, int*> list;
        list.insert(1, target);
        EXPECT_EQ(target, list.lookup(1));
        list.insert(2, target);
        list.remove(1);
    }
    EXPECT_EQ(3, *target);
    delete target;
}
