/*
 * Checks HeaderMap through its public calls: values of a repeated name are grouped after its first
 * entry, set and erase move entries in fixed ways, equality compares each name's value list but
 * not entry order, and the map refuses new names past kMaxNames. items_of flattens a map in
 * for_each order, so each test compares the whole visible order at once.
 */
#include "engine/http/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun::http {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items items_of(const HeaderMap& m) {
  Items out;
  m.for_each([&](std::string_view n, std::string_view v, bool) { out.emplace_back(n, v); });
  return out;
}

TEST(HeaderMap, GroupsValuesUnderTheFirstInsertion) {
  HeaderMap m;
  ASSERT_TRUE(m.add("a", "1"));
  ASSERT_TRUE(m.add("b", "2"));
  ASSERT_TRUE(m.add("a", "3"));
  // Both values of "a" come out before "b", although "b" was added between them.
  EXPECT_EQ(items_of(m), (Items{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.name_count(), 2u);
  EXPECT_EQ(m.first("a"), "1");
  EXPECT_FALSE(m.first("c").has_value());
}

TEST(HeaderMap, FoldingFastPathLowercasesNamesAndMerges) {
  std::vector<Field> fields = {{"Host", "x"}, {"ACCEPT", "a"}, {"accept", "b"}, {"X-Empty", ""}};
  HeaderMap m;
  ASSERT_TRUE(m.add_folding(fields));
  EXPECT_EQ(items_of(m), (Items{{"host", "x"}, {"accept", "a"}, {"accept", "b"}, {"x-empty", ""}}));
}

TEST(HeaderMap, SetKeepsPositionEraseMovesLastEntry) {
  HeaderMap m;
  for (auto [n, v] : Items{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}}) ASSERT_TRUE(m.add(n, v));
  ASSERT_TRUE(m.set("a", "9"));
  EXPECT_EQ(items_of(m), (Items{{"a", "9"}, {"b", "2"}, {"c", "4"}}));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  // Erasing "a", which sat first, moves the last entry "c" into its slot, so the order becomes c,
  // b.
  EXPECT_EQ(items_of(m), (Items{{"c", "4"}, {"b", "2"}}));
  EXPECT_EQ(m.size(), 2u);
}

TEST(HeaderMap, EqualityIgnoresEntryOrderButNotValueOrder) {
  HeaderMap a, b, c;
  ASSERT_TRUE(a.add("x", "1") && a.add("y", "2") && a.add("x", "3"));
  ASSERT_TRUE(b.add("y", "2") && b.add("x", "1") && b.add("x", "3"));
  ASSERT_TRUE(c.add("y", "2") && c.add("x", "3") && c.add("x", "1"));
  EXPECT_TRUE(a == b);
  // c holds the same pairs as a but lists x's values as 3 then 1, so the maps differ.
  EXPECT_FALSE(a == c);
  ASSERT_TRUE(b.add("z", ""));
  EXPECT_FALSE(a == b);
}

// Crosses the linear-scan threshold, grows the index, erases, and compacts the arena on churn.
TEST(HeaderMap, IndexedLookupsSurviveGrowthEraseAndCompaction) {
  HeaderMap m;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(m.add("n" + std::to_string(i), std::string(100, 'v')));
  for (int i = 0; i < 500; i += 2) ASSERT_TRUE(m.erase("n" + std::to_string(i)));
  // The last of fifty rounds writes "49" to each of the 250 odd names, which the loop below
  // expects.
  for (int round = 0; round < 50; ++round)
    for (int i = 1; i < 500; i += 2) ASSERT_TRUE(m.set("n" + std::to_string(i), std::to_string(round)));
  EXPECT_EQ(m.size(), 250u);
  for (int i = 0; i < 500; ++i) {
    auto v = m.first("n" + std::to_string(i));
    if (i % 2 == 0) EXPECT_FALSE(v.has_value()) << i;
    else EXPECT_EQ(v, "49") << i;
  }
}

TEST(HeaderMap, RefusesNamesBeyondTheIndexLimitLeavingTheMapUnchanged) {
  HeaderMap m;
  std::size_t i = 0;
  while (m.add("h" + std::to_string(i), "v")) ++i;
  EXPECT_EQ(i, HeaderMap::kMaxNames);
  EXPECT_EQ(m.size(), HeaderMap::kMaxNames);
  EXPECT_FALSE(m.contains("h" + std::to_string(i)));
  EXPECT_TRUE(m.add("h0", "more"));  // existing names still take values
  std::vector<Field> one = {{"NEW", "x"}};
  // A batch holding one new name fails too, and that name, lowercased as "new", is not added.
  EXPECT_FALSE(m.add_folding(one));
  EXPECT_FALSE(m.contains("new"));
}

}  // namespace
}  // namespace kestrun::http
