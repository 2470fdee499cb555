// Building maps from parsed heads: fields that lie in one buffer (copied as one span) and fields
// that do not (copied one by one) must give the same map, whatever the map held before.
#include "engine/http/header_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::http {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items items_of(const HeaderMap& m) {
  Items out;
  m.for_each([&](std::string_view n, std::string_view v, bool) { out.emplace_back(n, v); });
  return out;
}

// The fields as a head parser hands them out: views into one "name: value\r\n" buffer. Fields
// listed in `skip` are left out of the views (a parser drops repeated Content-Length fields).
struct Head {
  std::string text;
  std::vector<Field> fields;
  Head(const Items& items, std::vector<std::size_t> skip = {}) {
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (const auto& [n, v] : items) {
      at.emplace_back(text.size(), text.size() + n.size() + 2);
      text += n + ": " + v + "\r\n";
    }
    text.shrink_to_fit();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      fields.push_back(Field{std::string_view(text).substr(at[i].first, items[i].first.size()),
                             std::string_view(text).substr(at[i].second, items[i].second.size())});
    }
  }
};

TEST(HeaderMapFold, OneBufferAndSeparateFieldsGiveTheSameMap) {
  const Items names = {{"Host", "x"},           {"ACCEPT", "a"},         {"accept", "b"},
                       {"X-Empty", ""},         {"Content-Length", "5"}, {"Content-Length", "5"},
                       {"A-Very-Long-Field-Name-Over-Sixteen", "v"},     {"te", "trailers"},
                       {"Accept", "c"},         {"ab", "1"},             {"AB", "2"}};
  const Items expected = {{"host", "x"}, {"accept", "a"}, {"accept", "b"}, {"accept", "c"},
                          {"x-empty", ""}, {"content-length", "5"},
                          {"a-very-long-field-name-over-sixteen", "v"}, {"te", "trailers"},
                          {"ab", "1"}, {"ab", "2"}};
  const Head head(names, {5});
  std::vector<Field> separate;
  std::vector<std::string> storage;
  storage.reserve(2 * head.fields.size());
  for (const Field& f : head.fields) {
    storage.emplace_back(f.name);
    storage.emplace_back(f.value);
    separate.push_back(Field{storage[storage.size() - 2], storage.back()});
  }
  const std::vector<Field>* lists[] = {&head.fields, &separate};
  for (const std::vector<Field>* fields : lists) {
    HeaderMap m;
    ASSERT_TRUE(m.add_folding(*fields));
    EXPECT_EQ(items_of(m), expected);
    EXPECT_EQ(m.first("ab"), "1");
    EXPECT_EQ(m.count_of("accept"), 3u);
    // Changes afterwards see the same contents.
    HeaderMap copy = m;
    ASSERT_TRUE(copy.set("accept", "z"));
    EXPECT_TRUE(copy.erase("host"));
    EXPECT_EQ(copy.count_of("accept"), 1u);
    EXPECT_EQ(copy.first("te"), "trailers");
  }
}

TEST(HeaderMapFold, AddsToMapsThatAlreadyHoldNamesWithAndWithoutAnIndex) {
  for (std::size_t before : {0u, 3u, 11u, 12u, 40u}) {
    HeaderMap m;
    for (std::size_t i = 0; i < before; ++i) ASSERT_TRUE(m.add("h" + std::to_string(i), "old"));
    Items items;
    for (std::size_t i = 0; i < 20; ++i) items.emplace_back("H" + std::to_string(i % 15), std::to_string(i));
    const Head head(items);
    ASSERT_TRUE(m.add_folding(head.fields));
    EXPECT_EQ(m.size(), before + 20) << before;
    for (std::size_t i = 0; i < 15; ++i) {
      const std::string name = "h" + std::to_string(i);
      std::vector<std::string> values;
      m.for_each_value_of(name, [&](std::string_view v) { values.emplace_back(v); });
      std::vector<std::string> want;
      if (i < before) want.push_back("old");
      want.push_back(std::to_string(i));
      if (i < 5) want.push_back(std::to_string(i + 15));
      EXPECT_EQ(values, want) << before << " " << name;
    }
  }
}

}  // namespace
}  // namespace kestrun::http
