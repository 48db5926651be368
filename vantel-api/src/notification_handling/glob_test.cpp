#include "vantel-api/src/notification_handling/glob.hpp"

#include <gtest/gtest.h>

#include "vantel-api/src/notification_handling/filters.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::notification_handling {
namespace {

TEST(Glob, CompileErrors) {
  for (const char* bad :
       {"a***", "***", "a**", "**a", "a/**b", "x**/y", "[", "[a", "[]", "[!]", "[!a", "a/[b"}) {
    EXPECT_FALSE(Glob::compile(bad)) << bad;
  }
  for (const char* good :
       {"**", "**/a", "a/**", "a/**/b", "*", "a*b*c", "[]]", "[[]", "[!]]", "[a-]", "x?y", ""}) {
    EXPECT_TRUE(Glob::compile(good)) << good;
  }
}

TEST(Glob, Matching) {
  struct Row {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Row rows[] = {
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**", "a/", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/b", "b", true},
      {"**/b", "x/y/b", true},
      {"**/b", "xb", false},
      {"*", "a/b", true},
      {"a*", "a", true},
      {"a*c", "ab/bc", true},
      {"a?c", "a/c", true},
      {"a?c",
       "a\xc3\xa9"
       "c",
       true},
      {"a??c",
       "a\xc3\xa9"
       "c",
       false},
      {"[]]", "]", true},
      {"[[]", "[", true},
      {"[!a]", "b", true},
      {"[!a]", "a", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!]]", "]", false},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"*.v1", ".v1", true},
  };
  for (const Row& r : rows) {
    auto g = Glob::compile(r.pattern);
    ASSERT_TRUE(g) << r.pattern;
    EXPECT_EQ(g->matches(r.text), r.want) << r.pattern << " on " << r.text;
  }
}

TEST(Glob, ManyStarsStayLinear) {
  std::string pattern;
  for (int i = 0; i < 100; ++i) pattern += "*a";
  pattern += "*b";
  auto g = Glob::compile(pattern);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(std::string(5000, 'a')));
  EXPECT_TRUE(g->matches(std::string(5000, 'a') + "b"));
}

TEST(FilterPattern, Rewrite) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"root.list[0].name", "root/list[[]0[]]/name"},
      {"a[0][1]", "a[[]0[]][1]"},
      {"items[*]", "items[[]*[]]"},
      {"9_a1[0]", "9_a1[[]0[]]"},
      {"a[x\ny]", "a[x\ny]"},
      {"a[x.y]", "a[[]x/y[]]"},
      {"[0]", "[0]"},
      {"a.b.c", "a/b/c"},
  };
  for (const Row& r : rows) EXPECT_EQ(rewrite_filter_pattern(r.in), r.want) << r.in;
  auto g = Glob::compile(rewrite_filter_pattern("root.list[0].name"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches(filter_match_text("root.list[0].name")));
  EXPECT_FALSE(g->matches(filter_match_text("root.list0.name")));
  g = Glob::compile(rewrite_filter_pattern("root.map[*].value"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches(filter_match_text("root.map['k.1'].value")));
}

TEST(FilterTable, FromTheQuery) {
  auto table = build_filter_table(std::nullopt);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  const auto& [key, filter] = *table->begin();
  EXPECT_EQ(key, filter.id);
  EXPECT_EQ(filter.pattern.text(), "**");
  EXPECT_EQ(filter.object_type, "ALL");
  EXPECT_TRUE(filter.name.empty());
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(key[14], '4');
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef-"), std::string::npos);

  for (const char* empty : {"", "other=1", "filters"}) {
    auto t = build_filter_table(std::string_view(empty));
    if (std::string_view(empty) == "filters") {
      ASSERT_FALSE(t);  // present and empty: not JSON
      EXPECT_EQ(t.error().text, "Invalid JSON data");
    } else {
      ASSERT_TRUE(t) << empty;
      EXPECT_TRUE(t->empty()) << empty;
    }
  }
  table = build_filter_table(
      "filters=%5B%7B%22pattern%22%3A%22a.b%5B0%5D%22%2C%22object_type%22%3A%22ENT%22%2C%22id%22%"
      "3A%22abc%22%2C%22name%22%3A%22n%22%7D%2C%7B%22pattern%22%3A%22x+y*%22%7D%2C%7B%22pattern%"
      "22%3A%22****%22%7D%5D&filters={\"pattern\":\"last\"}");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->begin()->second.pattern.text(), "last");

  table = build_filter_table(
      R"(filters=[{"pattern":"a.b[0]","object_type":"ENT","id":"abc","name":"n"},{"pattern":"x+y*"},{"pattern":"c.**"}])");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 3u);
  std::set<std::string> patterns;
  for (const auto& [k, f] : *table) {
    patterns.insert(f.pattern.text());
    EXPECT_NE(f.id, "abc");
    EXPECT_TRUE(f.name.empty());
    EXPECT_EQ(f.object_type, f.pattern.text() == "a/b[[]0[]]" ? "ENT" : "ALL");
  }
  EXPECT_EQ(patterns, (std::set<std::string>{"a/b[[]0[]]", "x y*", "c/**"}));
}

TEST(FilterTable, Refusals) {
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"pattern":"abcd"})";
  many += "]";
  struct Row {
    std::string query;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"filters=", "Invalid JSON data"},
      {"filters={", "Invalid JSON data"},
      {R"(filters={"pattern":"abc"})", "Failed to validate filters"},
      {"filters=[]", "Failed to validate filters"},
      {"filters=" + many, "Failed to validate filters"},
      {R"(filters={"pattern":"abcd","other":1})", "Failed to validate filters"},
      {R"(filters={"pattern":"abcd","object_type":"ent"})", "Failed to validate filters"},
      {R"(filters={"pattern":"abcd","id":"ab"})", "Failed to validate filters"},
      {R"(filters={"object_type":"ALL"})", "Failed to validate filters"},
      {R"(filters=[{"pattern":"good"},{"pattern":"a***"}])", "Invalid filter pattern"},
      {R"(filters={"pattern":"ab**"})", "Invalid filter pattern"},
      {R"(filters={"pattern":"abc[d"})", "Invalid filter pattern"},
  };
  for (const Row& r : rows) {
    util::LogCapture capture;
    auto t = build_filter_table(r.query);
    ASSERT_FALSE(t) << r.query;
    EXPECT_EQ(t.error().text, r.want) << r.query;
    if (r.want == "Failed to validate filters") {
      const auto logged = capture.records("vantel_api::notification_handling");
      ASSERT_FALSE(logged.empty()) << r.query;
      for (const auto& l : logged) {
        EXPECT_EQ(l.level, util::LogLevel::Debug);
        EXPECT_EQ(l.message.rfind("Validation error: ", 0), 0u) << l.message;
      }
    }
  }
}

TEST(FilterTable, FirstMatchingFilterDecides) {
  Subscriptions table;
  auto add = [&](std::string key, const char* pattern, const char* type) {
    table.emplace(key, SubscriptionFilter{*Glob::compile(pattern), type, key, ""});
  };
  add("1", "n/v1/a", "ENT");
  add("2", "**", "PROP");
  const CuUpdateExtended entity{"n.v1.a", ObjectType::EntitySingleton, NotificationType::Update};
  const CuUpdateExtended prop{"n.v1.a", ObjectType::PropertySingleton, NotificationType::Update};
  const CuUpdateExtended other{"n.v1.b", ObjectType::PropertySingleton, NotificationType::Update};
  const CuUpdateExtended none{"n.v1.b", ObjectType::None, NotificationType::Update};
  EXPECT_TRUE(filters_pass(table, entity));
  EXPECT_FALSE(filters_pass(table, prop));  // "2" would let it through, but "1" decides
  EXPECT_TRUE(filters_pass(table, other));
  EXPECT_FALSE(filters_pass(table, none));
  add("0", "**", "ALL");
  EXPECT_TRUE(filters_pass(table, none));
  EXPECT_FALSE(filters_pass(Subscriptions{}, entity));
}

}  // namespace
}  // namespace vantel_api::notification_handling
