#include "vantel-api/src/notification_handling/glob.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::notification_handling {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Sets whose text is no longer than this are read from the pattern itself; longer ones get
// their ranges sorted once, for a binary search.
constexpr std::size_t kInlineSetBytes = 16;

// One code point of UTF-8 at `at` and its length; a byte that does not start a well-formed
// sequence reads as U+FFFD and is one byte long.
char32_t decode(std::string_view s, std::size_t at, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  }
  bool ok = n != 0 && at + n <= s.size();
  for (std::size_t k = 1; ok && k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[at + k]);
    if ((c & 0xC0) != 0x80) {
      ok = false;
    } else {
      cp = (cp << 6) | (c & 0x3F);
    }
  }
  if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  len = ok ? n : 1;
  return ok ? cp : 0xFFFD;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) out.push_back(decode(s, i, len));
  return out;
}

// The byte a text character reads as: itself, or with `dots`, "/" for ".".
struct ByteMaps {
  std::array<unsigned char, 256> same{};
  std::array<unsigned char, 256> dots{};
  ByteMaps() {
    for (int i = 0; i < 256; ++i) same[i] = dots[i] = static_cast<unsigned char>(i);
    dots['.'] = '/';
  }
};
const ByteMaps& byte_maps() {
  static const ByteMaps maps;
  return maps;
}

char32_t decode_mapped(std::string_view s, std::size_t at, const unsigned char* map,
                       std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    len = 1;
    return map[b];
  }
  return decode(s, at, len);
}

void put3(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
std::uint32_t get3(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
}

// Where the "]" that closes the set whose first member is at `first` lies (the first member is
// never the end), or kNone.
std::size_t set_close(const std::string& p, std::size_t first) {
  if (first >= p.size()) return kNone;
  const std::size_t at = p.find(']', first + utf8_length(static_cast<unsigned char>(p[first])));
  return at == std::string::npos ? kNone : at;
}

// The working rows of a match, kept per thread and let go when they grew large.
struct Scratch {
  std::vector<std::uint32_t> fail;    // the string search's table
  std::vector<std::uint64_t> state;   // the bit-parallel scan's state
  std::vector<std::uint64_t> masks;   // per cached character, the run positions it matches
  std::vector<char32_t> keys;         // the character each cached mask is for
  std::vector<std::uint32_t> stamps;  // which scan filled each cache slot
  std::uint32_t stamp = 0;
  void trim() {
    constexpr std::size_t kKept = 1 << 14;
    if (fail.capacity() > kKept) std::vector<std::uint32_t>().swap(fail);
    if (state.capacity() > kKept) std::vector<std::uint64_t>().swap(state);
    if (masks.capacity() > kKept) std::vector<std::uint64_t>().swap(masks);
  }
};
thread_local Scratch scratch;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

struct Glob::Run {
  std::size_t begin = 0;  // in text_
  std::size_t end = 0;
  std::size_t sets_begin = 0;  // in sets_
  std::size_t sets_end = 0;
  std::size_t count = 0;  // characters
  bool plain = true;      // characters only: a byte string
};

struct Glob::Token {
  enum Kind : std::uint8_t { Char, Any, Set, NotSet } kind = Char;
  bool sorted = false;  // the ranges are in sets_ (else the set's text in text_)
  char32_t c = 0;
  std::uint32_t at = 0;
  std::uint32_t size = 0;  // bytes of the set's text, or its number of ranges
};

base::Result<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  if (util::is_valid_utf8(pattern)) {
    g.text_ = std::string(pattern);
  } else {
    for (const char32_t c : code_points(pattern)) util::append_utf8(g.text_, c);
  }
  const std::string& p = g.text_;
  const std::size_t n = p.size();
  if (n > 0xFFFFFF) return base::fail("pattern too long");
  g.last_gap_ = static_cast<std::uint32_t>(n);
  std::size_t needed = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '*') {
      const std::size_t start = i;
      while (i < n && p[i] == '*') ++i;
      const std::size_t count = i - start;
      if (count > 2) return base::fail("wildcards are either regular `*` or recursive `**`");
      if (count == 2 && ((start != 0 && p[start - 1] != '/') || (i < n && p[i] != '/'))) {
        return base::fail("recursive wildcards must form a single path component");
      }
      g.last_gap_ = static_cast<std::uint32_t>(start);
      g.last_begin_ = static_cast<std::uint32_t>(i);
      g.last_sets_ = static_cast<std::uint32_t>(g.sets_.size());
      g.last_shares_slash_ = count == 2 && i < n;
      // The "/" after "**" may be the one that ended what came before: it is not counted.
      if (g.last_shares_slash_) ++i;
    } else if (c == '[') {
      const bool negated = i + 1 < n && p[i + 1] == '!';
      const std::size_t first = i + (negated ? 2 : 1);
      const std::size_t close = set_close(p, first);
      if (close == kNone) return base::fail("invalid range pattern");
      if (close - first > kInlineSetBytes) {
        std::vector<std::pair<char32_t, char32_t>> set;
        for (std::size_t k = first, len = 0; k < close; k += len) {
          const char32_t a = decode(p, k, len);
          if (k + len + 1 < close && p[k + len] == '-') {
            std::size_t len2 = 0;
            const char32_t b = decode(p, k + len + 1, len2);
            if (a <= b) set.emplace_back(a, b);  // "z-a" holds nothing
            len += 1 + len2;
          } else {
            set.emplace_back(a, a);
          }
        }
        std::sort(set.begin(), set.end());
        std::vector<std::pair<char32_t, char32_t>> merged;
        for (const auto& r : set) {
          if (!merged.empty() && r.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, r.second);
          } else {
            merged.push_back(r);
          }
        }
        put3(g.sets_, static_cast<std::uint32_t>(merged.size()));
        for (const auto& r : merged) {
          put3(g.sets_, r.first);
          put3(g.sets_, r.second);
        }
      }
      ++needed;
      i = close + 1;
    } else {
      std::size_t len = 0;
      (void)decode(p, i, len);
      ++needed;
      i += len;
    }
  }
  g.needed_ = static_cast<std::uint32_t>(needed);
  g.sets_.shrink_to_fit();
  return g;
}

Glob::Token Glob::read_token(std::size_t& at, std::size_t& set_at) const {
  Token t;
  const char c = text_[at];
  if (c == '?') {
    t.kind = Token::Any;
    ++at;
  } else if (c == '[') {
    const bool negated = at + 1 < text_.size() && text_[at + 1] == '!';
    const std::size_t first = at + (negated ? 2 : 1);
    const std::size_t close = set_close(text_, first);
    t.kind = negated ? Token::NotSet : Token::Set;
    if (close - first > kInlineSetBytes) {
      t.sorted = true;
      t.size = get3(sets_, set_at);
      t.at = static_cast<std::uint32_t>(set_at + 3);
      set_at += 3 + std::size_t{6} * t.size;
    } else {
      t.at = static_cast<std::uint32_t>(first);
      t.size = static_cast<std::uint32_t>(close - first);
    }
    at = close + 1;
  } else {
    std::size_t len = 0;
    t.c = decode(text_, at, len);
    at += len;
  }
  return t;
}

bool Glob::token_matches(const Token& t, char32_t c) const {
  if (t.kind == Token::Char) return t.c == c;
  if (t.kind == Token::Any) return true;
  bool in = false;
  if (t.sorted) {
    // The last range that starts at or before c.
    std::size_t lo = 0;
    std::size_t hi = t.size;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (get3(sets_, t.at + 6 * mid) <= c) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    in = lo > 0 && c <= get3(sets_, t.at + 6 * (lo - 1) + 3);
  } else {
    const std::size_t end = t.at + t.size;
    for (std::size_t k = t.at, len = 0; k < end && !in; k += len) {
      const char32_t a = decode(text_, k, len);
      if (k + len + 1 < end && text_[k + len] == '-') {
        std::size_t len2 = 0;
        const char32_t b = decode(text_, k + len + 1, len2);
        in = a <= c && c <= b;
        len += 1 + len2;
      } else {
        in = a == c;
      }
    }
  }
  return t.kind == Token::Set ? in : !in;
}

Glob::Run Glob::read_run(std::size_t at, std::size_t set_at) const {
  Run r;
  r.begin = at;
  r.sets_begin = set_at;
  const std::size_t n = text_.size();
  while (at < n && text_[at] != '*') {
    const auto c = static_cast<unsigned char>(text_[at]);
    if (c == '[') {
      r.plain = false;
      (void)read_token(at, set_at);
    } else {
      r.plain = r.plain && c != '?';
      at += utf8_length(c);  // the text is UTF-8: a lead byte tells the length
    }
    ++r.count;
  }
  r.end = at;
  r.sets_end = set_at;
  return r;
}

std::size_t Glob::verify(const Run& run, std::string_view text, const unsigned char* map,
                         std::size_t at) const {
  if (run.plain) {
    const std::size_t len = run.end - run.begin;
    if (text.size() - at < len) return kNone;
    const char* p = text_.data() + run.begin;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
    for (std::size_t k = 0; k < len; ++k) {
      if (map[s[k]] != static_cast<unsigned char>(p[k])) return kNone;
    }
    return at + len;
  }
  std::size_t p = run.begin;
  std::size_t set_at = run.sets_begin;
  while (p < run.end) {
    const Token t = read_token(p, set_at);
    if (at >= text.size()) return kNone;
    std::size_t len = 0;
    if (!token_matches(t, decode_mapped(text, at, map, len))) return kNone;
    at += len;
  }
  return at;
}

std::size_t Glob::search(const Run& run, std::string_view text, const unsigned char* map,
                         std::size_t from, std::size_t limit) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (run.plain) {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data()) + run.begin;
    const std::size_t m = run.end - run.begin;
    if (m == 0) return from;
    if (limit < from || limit - from < m) return kNone;
    if (m == 1) {
      for (std::size_t i = from; i < limit; ++i) {
        if (map[s[i]] == p[0]) return i + 1;
      }
      return kNone;
    }
    // Knuth-Morris-Pratt: every byte of the text is looked at a bounded number of times.
    auto& fail = scratch.fail;
    fail.resize(m);
    fail[0] = 0;
    for (std::size_t k = 1, j = 0; k < m; ++k) {
      while (j > 0 && p[k] != p[j]) j = fail[j - 1];
      if (p[k] == p[j]) ++j;
      fail[k] = static_cast<std::uint32_t>(j);
    }
    for (std::size_t i = from, j = 0; i < limit; ++i) {
      const unsigned char c = map[s[i]];
      while (j > 0 && c != p[j]) j = fail[j - 1];
      if (c == p[j]) ++j;
      if (j == m) return i + 1;
    }
    return kNone;
  }
  // "?" at either end of the run only moves it: the rest is searched that many characters on,
  // and its end moved as many on.
  std::size_t begin = run.begin;
  std::size_t end = run.end;
  std::size_t lead = 0;
  std::size_t trail = 0;
  while (begin < end && text_[begin] == '?') ++begin, ++lead;
  while (end > begin && text_[end - 1] == '?') --end, ++trail;
  if (lead + trail > 0) {
    auto step = [&](std::size_t at, std::size_t n) {
      for (std::size_t k = 0; k < n; ++k) {
        if (at >= limit) return kNone;
        std::size_t len = 0;
        (void)decode(text, at, len);
        at += len;
      }
      return at;
    };
    from = step(from, lead);
    if (from == kNone) return kNone;
    Run core = run;
    core.begin = begin;
    core.end = end;
    core.count -= lead + trail;
    core.plain = text_.find_first_of("?[", begin) >= end;
    const std::size_t found = begin == end ? from : search(core, text, map, from, limit);
    if (found == kNone) return kNone;
    const std::size_t after = step(found, trail);
    return after != kNone && after <= limit ? after : kNone;
  }
  // Shift-And: bit k of the state says that the run's first k + 1 characters end here.
  thread_local std::vector<Token> tokens;
  tokens.clear();
  for (std::size_t p = run.begin, set_at = run.sets_begin; p < run.end;) {
    tokens.push_back(read_token(p, set_at));
  }
  const std::size_t count = tokens.size();
  const std::size_t words = (count + 63) / 64;
  std::size_t slots = 256;
  while (slots > 8 && slots * words > (std::size_t{1} << 16)) slots /= 2;
  auto& st = scratch;
  st.state.assign(words, 0);
  if (st.masks.size() < slots * words) st.masks.resize(slots * words);
  if (st.keys.size() < slots) {
    st.keys.resize(slots);
    st.stamps.assign(slots, 0);
  }
  if (++st.stamp == 0) {
    std::fill(st.stamps.begin(), st.stamps.end(), 0);
    st.stamp = 1;
  }
  const std::uint64_t top = std::uint64_t{1} << ((count - 1) % 64);
  std::uint64_t* const state = st.state.data();
  std::uint64_t* const masks = st.masks.data();
  char32_t* const keys = st.keys.data();
  std::uint32_t* const stamps = st.stamps.data();
  const std::uint32_t stamp = st.stamp;
  const Token* const toks = tokens.data();
  // Bits only move up a word at a time: the words above `active` are all clear.
  std::size_t active = 0;
  std::size_t found = kNone;
  for (std::size_t i = from; i < limit;) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(text[i]);
    const char32_t c = b < 0x80 ? map[b] : decode(text, i, len);
    const std::size_t slot = ((c * 0x9E3779B1u) >> 24) & (slots - 1);
    std::uint64_t* const mask = masks + slot * words;
    if (stamps[slot] != stamp || keys[slot] != c) {
      std::fill(mask, mask + words, 0);
      for (std::size_t k = 0; k < count; ++k) {
        if (token_matches(toks[k], c)) mask[k / 64] |= std::uint64_t{1} << (k % 64);
      }
      stamps[slot] = stamp;
      keys[slot] = c;
    }
    std::uint64_t carry = 1;
    const std::size_t upto = std::min(words, active + 2);
    std::size_t highest = 0;
    for (std::size_t w = 0; w < upto; ++w) {
      const std::uint64_t d = state[w];
      const std::uint64_t next = ((d << 1) | carry) & mask[w];
      state[w] = next;
      carry = d >> 63;
      if (next != 0) highest = w;
    }
    active = highest;
    i += len;
    if ((state[words - 1] & top) != 0) {
      if (i <= limit) found = i;
      break;
    }
  }
  if (tokens.capacity() > (std::size_t{1} << 12)) std::vector<Token>().swap(tokens);
  return found;
}

bool Glob::run_from(std::string_view text, const unsigned char* map, std::size_t first) const {
  const Run head = read_run(first, 0);
  if (head.end == text_.size()) return verify(head, text, map, 0) == text.size();
  std::size_t e = verify(head, text, map, 0);
  if (e == kNone) return false;
  // The last run ends with the text: it begins that many characters before the end.
  const Run last = read_run(last_begin_, last_sets_);
  std::size_t tail = text.size();
  for (std::size_t k = 0; k < last.count; ++k) {
    if (tail == 0) return false;
    --tail;
    for (int back = 0;
         back < 3 && tail > 0 && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80; ++back) {
      --tail;
    }
  }
  if (verify(last, text, map, tail) != text.size()) return false;
  const std::size_t limit = tail + (last_shares_slash_ ? 1 : 0);
  std::size_t at = head.end;
  std::size_t set_at = head.sets_end;
  while (at < last_gap_) {
    // A star; after "**", the next run begins with a "/", which may be the last one read.
    const bool double_star = text_[at + 1] == '*';
    at += double_star ? 2 : 1;
    const bool shares = double_star && at < text_.size() && text_[at] == '/' && e > 0;
    // A run of one plain character (a long pattern may hold thousands) needs no reading.
    const char one = text_[at];
    if (static_cast<unsigned char>(one) < 0x80 && one != '?' && one != '[' && one != '*' &&
        at + 1 < text_.size() && text_[at + 1] == '*') {
      std::size_t i = shares ? e - 1 : e;
      while (i < limit && map[static_cast<unsigned char>(text[i])] != one) ++i;
      if (i >= limit) return false;
      e = i + 1;
      ++at;
      continue;
    }
    const Run run = read_run(at, set_at);
    e = search(run, text, map, shares ? e - 1 : e, limit);
    if (e == kNone) return false;
    at = run.end;
    set_at = run.sets_end;
  }
  return tail + (last_shares_slash_ && e > 0 ? 1 : 0) >= e;
}

bool Glob::match(std::string_view text, bool dots) const {
  if (needed_ > text.size()) return false;
  const unsigned char* map = dots ? byte_maps().dots.data() : byte_maps().same.data();
  bool ok = false;
  // "**/" at the start: nothing at all, or any text up to a "/".
  if (text_.starts_with("**/")) {
    std::size_t after = 0;
    while (text_.compare(after, 3, "**/") == 0) after += 3;
    ok = run_from(text, map, after);
  }
  ok = ok || run_from(text, map, 0);
  scratch.trim();
  return ok;
}

bool Glob::matches(std::string_view text) const {
  if (util::is_valid_utf8(text)) return match(text, false);
  std::string valid;
  for (const char32_t c : code_points(text)) util::append_utf8(valid, c);
  return match(valid, false);
}

bool Glob::matches_path(std::string_view obj_path) const { return match(obj_path, true); }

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
