#include "vantel-api/src/notification_handling/glob.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "vantel-api/src/notification_handling/filters.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/utf8.hpp"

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

// The dialect as its description words it, matched by plain recursion over (pattern position,
// text position), each pair decided once: "?" one character, "*" any run, "**" followed by "/"
// no component at all or a run of components each with its "/", "**" at the end the rest
// whatever it holds, a set one character in or out of it, every other character itself.
class ReferenceGlob {
 public:
  static std::optional<ReferenceGlob> compile(std::string_view pattern) {
    ReferenceGlob g;
    const std::u32string p = glob_code_points(pattern);
    const std::size_t n = p.size();
    std::size_t i = 0;
    auto set_of = [&](std::size_t from, std::size_t to) {
      std::vector<Range> set;
      for (std::size_t k = from; k < to;) {
        if (k + 2 < to && p[k + 1] == U'-') {
          set.push_back({p[k], p[k + 2]});
          k += 3;
        } else {
          set.push_back({p[k], p[k]});
          ++k;
        }
      }
      return set;
    };
    while (i < n) {
      const char32_t c = p[i];
      if (c == U'?') {
        g.tokens_.push_back({Kind::Any, 0, {}});
        ++i;
      } else if (c == U'*') {
        const std::size_t start = i;
        while (i < n && p[i] == U'*') ++i;
        const std::size_t count = i - start;
        if (count > 2) return std::nullopt;
        if (count == 1) {
          g.tokens_.push_back({Kind::Star, 0, {}});
          continue;
        }
        if (start != 0 && p[start - 1] != U'/') return std::nullopt;
        if (i < n && p[i] != U'/') return std::nullopt;
        g.tokens_.push_back({Kind::DoubleStar, 0, {}});
      } else if (c == U'[') {
        const bool negated = i + 1 < n && p[i + 1] == U'!';
        const std::size_t first = i + (negated ? 2 : 1);
        if (first >= n) return std::nullopt;
        std::size_t close = first + 1;
        while (close < n && p[close] != U']') ++close;
        if (close >= n) return std::nullopt;
        g.tokens_.push_back({negated ? Kind::NotSet : Kind::Set, 0, set_of(first, close)});
        i = close + 1;
      } else {
        g.tokens_.push_back({Kind::Char, c, {}});
        ++i;
      }
    }
    return g;
  }

  bool matches(std::string_view utf8) const {
    text_ = glob_code_points(utf8);
    memo_.assign((tokens_.size() + 1) * (text_.size() + 1), 0);
    within_.assign(memo_.size(), 0);
    return at(0, 0);
  }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Kind { Char, Any, Set, NotSet, Star, DoubleStar };
  struct Token {
    Kind kind;
    char32_t c;
    std::vector<Range> set;
  };
  static bool one_matches(const Token& t, char32_t c) {
    switch (t.kind) {
      case Kind::Char:
        return t.c == c;
      case Kind::Set:
      case Kind::NotSet: {
        const bool in = std::any_of(t.set.begin(), t.set.end(),
                                    [c](const Range& r) { return r.first <= c && c <= r.last; });
        return t.kind == Kind::Set ? in : !in;
      }
      default:
        return true;
    }
  }
  // Whether tokens from `p` on match the text from `t` on.
  bool at(std::size_t p, std::size_t t) const {
    char& memo = memo_[p * (text_.size() + 1) + t];
    if (memo != 0) return memo == 1;
    bool ok = false;
    const bool more = t < text_.size();
    if (p == tokens_.size()) {
      ok = !more;
    } else {
      const Token& tok = tokens_[p];
      if (tok.kind == Kind::Star) {
        ok = at(p + 1, t) || (more && at(p, t + 1));
      } else if (tok.kind == Kind::DoubleStar) {
        if (p + 1 == tokens_.size()) {
          ok = true;  // the rest, whatever it holds
        } else {
          // The "/" that follows is the next token: no component leaves it out.
          ok = at(p + 2, t) || within(p, t);
        }
      } else {
        ok = more && one_matches(tok, text_[t]) && at(p + 1, t + 1);
      }
    }
    memo = ok ? 1 : 2;
    return ok;
  }
  // Inside a component of the "**" at `p`: it runs over characters up to a "/", which ends it;
  // then the "**" may end or go on with another component.
  bool within(std::size_t p, std::size_t t) const {
    char& memo = within_[p * (text_.size() + 1) + t];
    if (memo != 0) return memo == 1;
    bool ok = false;
    if (t < text_.size()) ok = text_[t] == U'/' ? at(p, t + 1) : within(p, t + 1);
    memo = ok ? 1 : 2;
    return ok;
  }
  std::vector<Token> tokens_;
  mutable std::vector<char> within_;
  mutable std::u32string text_;
  mutable std::vector<char> memo_;
};

// Random patterns and texts over the characters the dialect gives a meaning to, with a
// two-byte character and a byte that is not UTF-8.
TEST(Glob, SameAnswersAsTheReference) {
  std::mt19937 random(42);
  const std::string big_set = "[a-bz/\xc3\xa9xyqwertuiop]";  // its ranges are sorted once
  const std::vector<std::string> pattern_pieces = {"a",    "b", "/", "*",    "**",       "?",
                                                   "[",    "]", "!", "-",    "\xc3\xa9", "[a-b]",
                                                   "[!/]", "z", ".", big_set};
  // Pieces that always compile, for the long patterns.
  const std::vector<std::string> valid_pieces = {
      "a",  "b",  "/",    "?", "[a-b]", "[!/]", "[]]", "\xc3\xa9", "*a",
      "*/", "*?", "/**/", "z", "*[!a]", "*ab",  "?a",  big_set,    "*" + big_set};
  const std::vector<std::string> text_pieces = {"a", "b",        "/",    "[", "]",
                                                "-", "\xc3\xa9", "\xff", "z", "."};
  auto make = [&](const std::vector<std::string>& pieces, std::size_t most) {
    std::string out;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, most)(random);
    for (std::size_t k = 0; k < n; ++k) {
      out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    return out;
  };
  std::size_t compiled = 0;
  std::size_t matched = 0;
  std::size_t long_texts_matched = 0;
  for (int round = 0; round < 3000; ++round) {
    // Mostly short, now and then long enough for many runs, or short against texts far longer.
    const bool long_one = round % 10 == 0;
    const bool long_text = round % 10 == 1 || round % 10 == 2;
    // Runs of more than one word of bit-parallel state, between stars.
    const bool long_run = round % 10 == 3;
    const std::vector<std::string> run_pieces = {"?", "a", "b", "[a-b]", "[!/]", "/"};
    const std::string pattern = long_one    ? make(valid_pieces, 120)
                                : long_text ? make(valid_pieces, 8)
                                : long_run  ? make(valid_pieces, 3) + "*" + make(run_pieces, 4) +
                                                 "[!/]" + std::string(70, '?') +
                                                 make(run_pieces, 6) + "*" + make(valid_pieces, 3)
                                           : make(pattern_pieces, 10);
    auto reference = ReferenceGlob::compile(pattern);
    auto glob = Glob::compile(pattern);
    ASSERT_EQ(reference.has_value(), glob.has_value()) << pattern;
    if (!glob) continue;
    ++compiled;
    for (int k = 0; k < 12; ++k) {
      const std::string text = make(text_pieces, long_one    ? 150
                                                 : long_text ? 1500
                                                 : long_run  ? 600
                                                             : 12);
      const bool want = reference->matches(text);
      ASSERT_EQ(glob->matches(text), want) << pattern << " on " << text;
      const TextProfile profile = TextProfile::of(text);
      ASSERT_EQ(glob->matches(text, &profile), want) << pattern << " on " << text;
      matched += want;
      long_texts_matched += want && long_text;
      // An update's path is read with its "." as "/", without a copy.
      if (util::is_valid_utf8(text)) {
        ASSERT_EQ(glob->matches_path(text), reference->matches(filter_match_text(text)))
            << pattern << " on the path " << text;
      }
    }
  }
  // The generator reaches both answers often enough to mean something.
  EXPECT_GT(compiled, 700u);
  EXPECT_GT(matched, 700u);
  EXPECT_GT(long_texts_matched, 100u);
}

// Texts of few distinct bytes, and runs whose places fit all, none or some of them, with "?"
// between them, as short as a few characters, longer than a word of the bit-parallel scan or as
// long as the text: with the text's profile, the runs are searched through their rarest places
// (and handed to the scan where that costs more), and the answers must still be the reference's.
TEST(Glob, SameAnswersWithTheTextsProfile) {
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // The last two are not UTF-8: a lone continuation byte, a lead byte without its followers.
  const std::vector<std::string> alphabets = {"ab", "a/",         "ab./",    "abc",
                                              "a",  "ab\xc3\xa9", "ab.\xb6", "a/b\xf0"};
  // Places by what they hold of those bytes: every one, none, some.
  const std::vector<std::string> classes = {"a",
                                            "b",
                                            "/",
                                            "c",
                                            "[ab]",
                                            "[!a]",
                                            "[!ab]",
                                            "[a-c]",
                                            "[!/]",
                                            "[.]",
                                            "[b-z]",
                                            "[!z]",
                                            "[a/]",
                                            "[ac-]",
                                            "[\xc3\xa9]",
                                            "[!\xc3\xa9]",
                                            "[a-bz/\xc3\xa9xyqwertuiop]",
                                            "[!b-z/.qwertyuiop]"};
  std::size_t matched = 0;
  std::size_t missed = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string& alphabet = alphabets[pick(alphabets.size())];
    const int shape = round % 5;
    // Short, longer than a word of the scan, or long with one byte rare in it.
    const std::size_t size = shape == 0 ? pick(24) : shape < 3 ? 40 + pick(160) : 300 + pick(900);
    std::vector<std::string> chars;
    for (std::size_t k = 0; k < alphabet.size(); ++k) {
      const bool two = static_cast<unsigned char>(alphabet[k]) >= 0x80;
      chars.push_back(alphabet.substr(k, two ? 2 : 1));
      k += two ? 1 : 0;
    }
    std::string text;
    std::vector<std::string> cells;
    const bool periodic = round % 3 == 0;
    const std::size_t rare = pick(chars.size());
    for (std::size_t k = 0; k < size; ++k) {
      std::string c = periodic ? chars[k % chars.size()] : chars[pick(chars.size())];
      // In the long texts, one byte now and then among a run of another.
      if (shape >= 3 && !periodic)
        c = pick(60) == 0 ? chars[rare] : chars[(rare + 1) % chars.size()];
      if (periodic && pick(200) == 0) c = chars[pick(chars.size())];
      cells.push_back(c);
      text += c;
    }
    // A run copied from the text (it is found, or not once a place is changed), made mostly of
    // "?" with places that fit the copied character, or places of any class.
    // Its places are the copied character, or a set of it and another character of the
    // alphabet (so that the rarest place may fit more than one byte).
    auto make_run = [&](std::size_t width, std::size_t at) {
      std::string run;
      const int gaps = static_cast<int>(pick(4));
      const bool sets = pick(3) == 0;
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t how = pick(16);
        if (static_cast<int>(how) < 2 * gaps + 3) {
          run += "?";
        } else if (how < 15 && at + k < cells.size()) {
          const std::string& c = cells[at + k];
          run += sets                                   ? "[" + c + chars[pick(chars.size())] + "]"
                 : c == "/" || c == "." || pick(2) == 0 ? c
                                                        : "[" + c + "]";
        } else {
          run += classes[pick(classes.size())];
        }
      }
      return run;
    };
    const std::size_t widths[] = {1, 2, 3, 5, 63, 64, 65, 70, 130, size, size / 2 + 1};
    // The runs are copied from the text in its order, so that many of the patterns match.
    std::string pattern;
    std::size_t cursor = 0;
    const std::size_t lead = pick(4);
    if (lead == 1) pattern += "*";
    if (lead == 2) pattern += "**/";
    if (lead == 3) {
      const std::size_t width = 1 + pick(3);
      pattern += make_run(width, 0) + "*";
      cursor = width;
    }
    if (lead == 0) pattern += "*";
    const std::size_t runs = 1 + pick(3);
    for (std::size_t r = 0; r < runs; ++r) {
      std::size_t width = widths[pick(std::size(widths))];
      if (width > 200 && shape < 3) width = 1 + pick(8);
      const std::size_t at =
          cursor + (cells.size() > cursor + width ? pick(cells.size() - cursor - width + 1) : 0);
      pattern += make_run(width, at);
      cursor = at + width;
      // The last run ends the pattern now and then: it is matched at the end of the text.
      pattern += r + 1 < runs || pick(3) != 0 ? "*" : "";
    }
    // Long texts of one byte with another now and then, and a run of places of the first with
    // "?" between them: nearly every start is a candidate that fails late, each at a place of
    // its own, until the bit-parallel scan takes over.
    if (shape == 4 && round % 2 == 0) {
      text.clear();
      const std::size_t length = 800 + pick(800);
      for (std::size_t k = 0; k < length; ++k) text += pick(40) == 0 ? "b" : "a";
      pattern = "*";
      const std::size_t width = 200 + pick(200);
      for (std::size_t k = 0; k < width; ++k) pattern += pick(2) == 0 ? "a" : "?";
      pattern += pick(2) == 0 ? "*" : "*b*";
    }
    // A text of two-byte characters with a few ASCII ones, and runs holding those: each is
    // checked where its rarest ASCII character is.
    if (shape == 4 && round % 2 == 1) {
      text.clear();
      const std::size_t length = 100 + pick(400);
      for (std::size_t k = 0; k < length; ++k) {
        const std::size_t c = pick(30);
        text += c == 0 ? "a" : c == 1 ? "b" : c == 2 ? "/" : "\xc3\xa9";
      }
      pattern = pick(2) == 0 ? "*" : "**/";
      const std::size_t width = 1 + pick(12);
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t c = pick(6);
        pattern += c == 0 ? "a" : c == 1 ? "b" : c == 2 ? "[!a]" : c == 3 ? "/" : "?";
      }
      pattern += pick(2) == 0 ? "*" : "*a*";
    }
    auto reference = ReferenceGlob::compile(pattern);
    auto glob = Glob::compile(pattern);
    ASSERT_EQ(reference.has_value(), glob.has_value()) << pattern;
    if (!glob) continue;
    const TextProfile profile = TextProfile::of(text);
    const bool want = reference->matches(text);
    ASSERT_EQ(glob->matches(text, &profile), want) << pattern << " on " << text;
    (want ? matched : missed) += 1;
    const TextProfile path_profile = TextProfile::of_path(text);
    const bool on_path = glob->matches_path(text, &path_profile);
    // The profile changes no answer, whatever the bytes; a path that is UTF-8 (as every path the
    // service accepts is) answers as the reference does.
    ASSERT_EQ(on_path, glob->matches_path(text)) << pattern << " on the path " << text;
    if (util::is_valid_utf8(text)) {
      ASSERT_EQ(on_path, reference->matches(filter_match_text(text)))
          << pattern << " on the path " << text;
    }
    // A profile of another text is not used.
    ASSERT_EQ(glob->matches(text, &path_profile), want) << pattern << " on " << text;
  }
  EXPECT_GT(matched, 150u);
  EXPECT_GT(missed, 300u);

  // In a path that is not UTF-8, a step back over continuation bytes would land elsewhere than
  // reading forward: the profile changes no answer there either.
  {
    const std::string text =
        "aaaaaaaaaa\xb6\xb6"
        "b";
    auto glob = Glob::compile("*[!a]b*");
    ASSERT_TRUE(glob);
    const TextProfile profile = TextProfile::of_path(text);
    EXPECT_TRUE(glob->matches_path(text));
    EXPECT_TRUE(glob->matches_path(text, &profile));
  }

  // Runs that begin or end with "?" move by that many characters; a run that must start right
  // after the run before it.
  struct Row {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Row rows[] = {
      {"*a*??b*", "xaxbyyy", false},    {"*a*??b*", "xaxxbyy", true},
      {"*a*?[bc]??*", "yabyy", false},  {"*a*?[bc]??*", "yaxbyy", true},
      {"*a*[bc]?*", "yaxyc", false},    {"*a*[!a]?[bc]*", "aaxb", false},
      {"*a*[!a]?[bc]*", "aaxab", true}, {"*/?[a/]*", "x.y.z", true},
      {"*/?[a/]*", "x.yz", false},      {"*[bc]x*", "abcxaxax", true},
  };
  for (const Row& r : rows) {
    auto g = Glob::compile(r.pattern);
    ASSERT_TRUE(g) << r.pattern;
    const TextProfile profile = TextProfile::of_path(r.text);
    EXPECT_EQ(g->matches_path(r.text, &profile), r.want) << r.pattern << " on " << r.text;
    EXPECT_EQ(g->matches_path(r.text), r.want) << r.pattern << " on " << r.text;
  }
}

// "**/" at the end of a pattern: its "/" is a character like any other, so the text must end
// with one.
TEST(Glob, FinalSeparatorAfterDoubleStar) {
  struct Row {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Row rows[] = {
      {"x/**/", "x/", true},      {"x/**/", "x/a/", true},    {"x/**/", "x/a/b/", true},
      {"x/**/", "x/a", false},    {"x/**/", "x/a/b", false},  {"x/**/", "x", false},
      {"**/", "", true},          {"**/", "a/", true},        {"**/", "a", false},
      {"x/**/**/", "x/a", false}, {"x/**/**/", "x/a/", true}, {"x/**/**", "x/a", true},
  };
  for (const Row& r : rows) {
    auto g = Glob::compile(r.pattern);
    ASSERT_TRUE(g) << r.pattern;
    EXPECT_EQ(g->matches(r.text), r.want) << r.pattern << " on " << r.text;
    EXPECT_EQ(g->matches_path(r.text), r.want) << r.pattern << " on the path " << r.text;
  }
  // A client's "x.**." is that pattern, and an update's path never ends in a ".".
  Subscriptions table;
  ASSERT_FALSE(build_subscription_filter(nlohmann::json{{"pattern", "x.**."}}, table));
  EXPECT_FALSE(filters_pass(table, ObjectType::PropertySingleton, "x.a"));
  EXPECT_FALSE(filters_pass(table, ObjectType::PropertySingleton, "x.a.b"));
}

// The longest patterns the filters allow, against texts shorter and longer than what they need,
// and a set of many ranges (a reference run on these would take minutes).
TEST(Glob, LongestPatterns) {
  auto cp = [](char32_t c) {
    std::string s;
    util::append_utf8(s, c);
    return s;
  };
  std::string stars;
  for (int i = 0; i < 32767; ++i) stars += "*z";
  stars += "*";
  std::string set = "*[";
  for (char32_t c = 0x100; set.size() < 65000; c += 2) set += cp(c);
  set += "]";
  const std::string z(65534, 'z');
  const std::string y(3000, 'y');
  struct Row {
    std::string pattern;
    std::string text;
    bool want;
  };
  const std::vector<Row> rows = {
      {"*" + z, "network/v1/hostname", false},
      {"*" + z, z, true},
      {"*" + z, "a" + z, true},
      {"*" + z, z.substr(1), false},
      {z + "*", z + "a", true},
      {z + "*", "a" + z, false},
      {stars, z.substr(0, 32767), true},
      {stars, z.substr(0, 32766), false},
      {stars, "y" + z.substr(0, 32767), true},
      {"*?*?*?" + std::string(65529, '?'), z, true},
      {"*?*?*?" + std::string(65529, '?'), z.substr(0, 65531), false},
      {"*[" + std::string(65532, 'z') + "]", "abz", true},
      {"*[" + std::string(65532, 'z') + "]", "abc", false},
      {set, cp(0x102), true},
      {set, cp(0x103), false},
      {set, "a" + cp(0x7ffe), true},
      {set, "a" + cp(0x8001), false},
      {"**/" + std::string(3000, '?') + "/**", "x/" + y + "/x", true},
      {"**/" + std::string(3000, '?') + "/**", y, false},
      {"**/" + std::string(3000, '?') + "/**", y + "/", true},
  };
  for (const Row& r : rows) {
    auto g = Glob::compile(r.pattern);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->matches(r.text), r.want)
        << r.pattern.substr(0, 20) << "... on " << r.text.substr(0, 20) << "... (" << r.text.size()
        << " bytes)";
  }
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

// Sessions holding the same pattern hold it once, and an update's long path is matched against
// it once, however many sessions ask at the same time.
TEST(FilterTable, EqualPatternsSharedAndMatchedOnce) {
  const std::string pattern = "*" + std::string(60000, 'z') + "*";
  std::uint64_t shared = 0;
  {
    auto a = FilterPattern::compile(pattern);
    auto b = FilterPattern::compile(pattern);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), b->id());
    EXPECT_EQ(&a->glob(), &b->glob());
    shared = a->id();
  }
  auto c = FilterPattern::compile(pattern);
  ASSERT_TRUE(c);
  EXPECT_NE(c->id(), shared);  // the last holder gone, so is the shared one

  MatchMemo memo;
  std::atomic<int> matches{0};
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t id = 1; id <= 100; ++id) {
        const bool got = memo.matched(id, [&] {
          ++matches;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return id % 2 == 0;
        });
        yes += got;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 8 * 50);
  // The first 64 patterns once each, the rest by every thread for itself.
  EXPECT_EQ(matches.load(), static_cast<int>(MatchMemo::kMost) + 8 * (100 - 64));
}

}  // namespace
}  // namespace vantel_api::notification_handling
