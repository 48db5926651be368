#include "vantel-api/src/notification_handling/glob.hpp"

#include <algorithm>

namespace vantel_api::notification_handling {
namespace {

// UTF-8 to code points; a byte that does not start a well-formed sequence reads as U+FFFD.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

base::Result<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.text_ = std::string(pattern);
  const std::u32string p = code_points(pattern);
  const std::size_t n = p.size();
  std::size_t i = 0;
  // The ranges of a set go in sorted and merged, so that a character is looked up in them by a
  // binary search, whatever the set's length.
  auto set_of = [&](Kind kind, std::size_t from, std::size_t to) -> bool {
    std::vector<Range> set;
    for (std::size_t k = from; k < to;) {
      if (k + 2 < to && p[k + 1] == U'-') {
        if (p[k] <= p[k + 2]) set.push_back({p[k], p[k + 2]});  // "z-a" holds nothing
        k += 3;
      } else {
        set.push_back({p[k], p[k]});
        ++k;
      }
    }
    std::sort(set.begin(), set.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    const auto first = static_cast<std::uint32_t>(g.ranges_.size());
    for (const Range& r : set) {
      if (g.ranges_.size() > first && r.first <= g.ranges_.back().last + 1) {
        g.ranges_.back().last = std::max(g.ranges_.back().last, r.last);
      } else {
        g.ranges_.push_back(r);
      }
    }
    if (g.sets_.size() >= (std::size_t{1} << Token::kShift)) return false;
    g.tokens_.push_back({kind, static_cast<std::uint32_t>(g.sets_.size())});
    g.sets_.push_back({first, static_cast<std::uint32_t>(g.ranges_.size() - first)});
    return true;
  };
  while (i < n) {
    const char32_t c = p[i];
    // In a run of "*" and "?" only the number of "?" counts: it is kept as that many "?" and then
    // one "*", which leaves the matcher one position to follow where "*?*?" would leave many.
    const bool after_star = !g.tokens_.empty() && g.tokens_.back().kind() == Kind::Star;
    if (c == U'?') {
      if (after_star) g.tokens_.back() = Token(Kind::Any);
      g.tokens_.push_back(after_star ? Token(Kind::Star) : Token(Kind::Any));
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && p[i] == U'*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return base::fail("wildcards are either regular `*` or recursive `**`");
      if (count == 1) {
        if (!after_star) g.tokens_.push_back({Kind::Star});
        continue;
      }
      if (start != 0 && p[start - 1] != U'/') {
        return base::fail("recursive wildcards must form a single path component");
      }
      if (i < n && p[i] != U'/') {
        return base::fail("recursive wildcards must form a single path component");
      }
      if (i < n) ++i;  // the "/" after "**" belongs to it
      if (g.tokens_.empty() || g.tokens_.back().kind() != Kind::DoubleStar) {
        g.tokens_.push_back({Kind::DoubleStar});
      }
    } else if (c == U'[') {
      // The first character of the set (after "!") is always a member, so the closing "]" is
      // searched from the one after it.
      const bool negated = i + 1 < n && p[i + 1] == U'!';
      const std::size_t first = i + (negated ? 2 : 1);
      if (first >= n) return base::fail("invalid range pattern");
      std::size_t close = first + 1;
      while (close < n && p[close] != U']') ++close;
      if (close >= n) return base::fail("invalid range pattern");
      if (!set_of(negated ? Kind::NotSet : Kind::Set, first, close)) {
        return base::fail("too many ranges");
      }
      i = close + 1;
    } else {
      g.tokens_.push_back({Kind::Char, static_cast<std::uint32_t>(c)});
      ++i;
    }
  }
  for (const Token t : g.tokens_) {
    if (t.kind() != Kind::Star && t.kind() != Kind::DoubleStar) ++g.needed_;
  }
  return g;
}

bool Glob::token_matches(Token t, char32_t c) const {
  switch (t.kind()) {
    case Kind::Char:
      return t.value() == c;
    case Kind::Any:
      return true;
    case Kind::Set:
    case Kind::NotSet: {
      const SetRanges& set = sets_[t.value()];
      const Range* begin = ranges_.data() + set.first;
      const Range* end = begin + set.count;
      // The last range that starts at or before c.
      const Range* r =
          std::upper_bound(begin, end, c, [](char32_t v, const Range& x) { return v < x.first; });
      const bool in = r != begin && c <= (r - 1)->last;
      return t.kind() == Kind::Set ? in : !in;
    }
    case Kind::Star:
    case Kind::DoubleStar:
      return true;
  }
  return false;
}

bool Glob::matches(std::string_view text) const { return matches(code_points(text)); }

namespace {

// A position of the pattern that the text has reached, with the characters the tokens before it
// consume.
struct Reached {
  std::uint32_t at;
  std::uint32_t consumed;
};

// The state rows of the matcher, kept per thread: a flag per pattern position, all clear between
// two matches, and the lists of the positions that are set.
struct MatchScratch {
  std::vector<std::uint8_t> flags[2];
  std::vector<Reached> lists[2];
};

constexpr std::uint8_t kActive = 1;
// A "**" at this position may end here: it has just begun, or just consumed a "/".
constexpr std::uint8_t kExit = 2;

}  // namespace

bool Glob::matches(std::u32string_view text) const {
  const std::size_t n = text.size();
  if (needed_ > n) return false;
  // A position whose remaining tokens need more characters than are left cannot reach the end:
  // it is dropped, so no more than a few positions per spare character are ever followed.
  const std::size_t spare = n - needed_;
  const auto t = static_cast<std::uint32_t>(tokens_.size());
  thread_local MatchScratch scratch;
  for (auto& f : scratch.flags) {
    if (f.size() < std::size_t{t} + 1) f.resize(std::size_t{t} + 1, 0);
  }
  std::uint8_t* flags = scratch.flags[0].data();
  std::uint8_t* next_flags = scratch.flags[1].data();
  std::vector<Reached>* list = &scratch.lists[0];
  std::vector<Reached>* next = &scratch.lists[1];
  list->clear();
  next->clear();
  // Positions come in ascending order, so the lists stay sorted.
  auto add = [](std::uint8_t* f, std::vector<Reached>& l, Reached r, std::uint8_t bits) {
    if (f[r.at] == 0) l.push_back(r);
    f[r.at] |= bits;
  };
  auto clear = [](std::uint8_t* f, const std::vector<Reached>& l) {
    for (const Reached r : l) f[r.at] = 0;
  };
  // Every flag set belongs to a position on one of the lists: whatever happens (an allocation
  // that fails), the rows are left clear for the next match.
  struct Clean {
    std::uint8_t* const* flags;
    std::vector<Reached>* lists;
    decltype(clear)& clear_;
    ~Clean() {
      for (int f = 0; f < 2; ++f) {
        for (int l = 0; l < 2; ++l) clear_(flags[f], lists[l]);
      }
    }
  };
  auto is_star = [&](std::uint32_t i) {
    const Kind k = tokens_[i].kind();
    return k == Kind::Star || k == Kind::DoubleStar;
  };
  // The positions of `from` (flags `f`) that can still reach the end after `pos` characters,
  // with those the stars reach without a character, into `to`, in ascending order.
  auto close_over = [&](std::uint8_t* f, const std::vector<Reached>& from, std::vector<Reached>& to,
                        std::size_t pos) {
    const bool at_end = pos == n;
    to.clear();
    for (const Reached r : from) {
      if (std::size_t{r.consumed} + spare < pos) {
        f[r.at] = 0;
        continue;
      }
      to.push_back(r);
      for (std::uint32_t j = r.at; j < t && is_star(j); ++j) {
        if (tokens_[j].kind() == Kind::DoubleStar && (f[j] & kExit) == 0 && !at_end) break;
        if (f[j + 1] != 0) {  // further on in `from`: closed over when it comes
          f[j + 1] |= kActive | kExit;
          break;
        }
        to.push_back({j + 1, r.consumed});
        f[j + 1] = kActive | kExit;
      }
    }
  };

  std::uint8_t* rows[2] = {flags, next_flags};
  const Clean clean{rows, scratch.lists, clear};
  next->push_back({0, 0});
  flags[0] = kActive | kExit;
  close_over(flags, *next, *list, 0);
  next->clear();
  for (std::size_t pos = 0; pos < n && !list->empty(); ++pos) {
    const char32_t c = text[pos];
    for (const Reached r : *list) {
      if (r.at == t) continue;
      const Token tok = tokens_[r.at];
      if (tok.kind() == Kind::Star) {
        add(next_flags, *next, r, kActive);
      } else if (tok.kind() == Kind::DoubleStar) {
        add(next_flags, *next, r, c == U'/' ? kActive | kExit : kActive);
      } else if (token_matches(tok, c)) {
        add(next_flags, *next, {r.at + 1, r.consumed + 1}, kActive | kExit);
      }
    }
    clear(flags, *list);
    close_over(next_flags, *next, *list, pos + 1);
    next->clear();
    std::swap(flags, next_flags);
  }
  return !list->empty() && (flags[t] & kActive) != 0;
}

std::string rewrite_filter_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  std::size_t i = 0;
  while (i < p.size()) {
    if (is_letter(p[i])) {
      // A name runs over word characters; it must be followed by "[" and a "]" on the same line.
      std::size_t end = i + 1;
      while (end < p.size() && is_word(p[end])) ++end;
      if (end < p.size() && p[end] == '[') {
        std::size_t close = end + 1;
        while (close < p.size() && p[close] != ']' && p[close] != '\n') ++close;
        if (close < p.size() && p[close] == ']') {
          out.append(p.substr(i, end - i));
          out.append("[[]");
          out.append(p.substr(end + 1, close - end - 1));
          out.append("[]]");
          i = close + 1;
          continue;
        }
      }
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    out.push_back(p[i]);
    ++i;
  }
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

std::u32string glob_code_points(std::string_view text) { return code_points(text); }

std::string filter_match_text(std::string_view obj_path) {
  std::string out(obj_path);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

}  // namespace vantel_api::notification_handling
