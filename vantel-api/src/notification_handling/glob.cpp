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
      g.tokens_.push_back({Token::Kind::Any, 0, {}});
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && p[i] == U'*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return base::fail("wildcards are either regular `*` or recursive `**`");
      if (count == 1) {
        g.tokens_.push_back({Token::Kind::Star, 0, {}});
        continue;
      }
      if (start != 0 && p[start - 1] != U'/') {
        return base::fail("recursive wildcards must form a single path component");
      }
      if (i < n && p[i] != U'/') {
        return base::fail("recursive wildcards must form a single path component");
      }
      if (i < n) ++i;  // the "/" after "**" belongs to it
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::Kind::DoubleStar) {
        g.tokens_.push_back({Token::Kind::DoubleStar, 0, {}});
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
      g.tokens_.push_back(
          {negated ? Token::Kind::NotSet : Token::Kind::Set, 0, set_of(first, close)});
      i = close + 1;
    } else {
      g.tokens_.push_back({Token::Kind::Char, c, {}});
      ++i;
    }
  }
  return g;
}

bool Glob::token_matches(const Token& t, char32_t c) const {
  switch (t.kind) {
    case Token::Kind::Char:
      return t.c == c;
    case Token::Kind::Any:
      return true;
    case Token::Kind::Set:
    case Token::Kind::NotSet: {
      const bool in = std::any_of(t.set.begin(), t.set.end(),
                                  [c](const Range& r) { return r.first <= c && c <= r.last; });
      return t.kind == Token::Kind::Set ? in : !in;
    }
    case Token::Kind::Star:
    case Token::Kind::DoubleStar:
      return true;
  }
  return false;
}

bool Glob::matches(std::string_view text) const { return matches(code_points(text)); }

bool Glob::matches(std::u32string_view text) const {
  const std::size_t t = tokens_.size();
  // active[i]: the pattern has matched up to token i; exit[i]: a "**" at i may end here (it has
  // just begun, or just consumed a "/"). The four state rows share one allocation.
  std::vector<char> rows(4 * (t + 1), 0);
  char* active = rows.data();
  char* exit = active + (t + 1);
  char* next = exit + (t + 1);
  char* next_exit = next + (t + 1);
  auto close_over = [&](char* a, char* e, bool at_end) {
    for (std::size_t i = 0; i < t; ++i) {
      if (!a[i]) continue;
      const auto kind = tokens_[i].kind;
      if (kind == Token::Kind::Star || (kind == Token::Kind::DoubleStar && (e[i] || at_end))) {
        a[i + 1] = 1;
        e[i + 1] = 1;
      }
    }
  };
  active[0] = 1;
  exit[0] = 1;
  close_over(active, exit, text.empty());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char32_t c = text[pos];
    std::fill(next, next + t + 1, 0);
    std::fill(next_exit, next_exit + t + 1, 0);
    bool any = false;
    for (std::size_t i = 0; i < t; ++i) {
      if (!active[i]) continue;
      const Token& tok = tokens_[i];
      if (tok.kind == Token::Kind::Star) {
        next[i] = 1;
        any = true;
      } else if (tok.kind == Token::Kind::DoubleStar) {
        next[i] = 1;
        if (c == U'/') next_exit[i] = 1;
        any = true;
      } else if (token_matches(tok, c)) {
        next[i + 1] = 1;
        next_exit[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    std::swap(active, next);
    std::swap(exit, next_exit);
    close_over(active, exit, pos + 1 == text.size());
  }
  return active[t] != 0;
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
