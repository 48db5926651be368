#include "vantel-api/src/notification_handling/glob.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::notification_handling {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// The answer of a search that leaves the rest to the bit-parallel scan.
constexpr std::size_t kScan = static_cast<std::size_t>(-2);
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
  const std::size_t from = first + utf8_length(static_cast<unsigned char>(p[first]));
  // Most sets are short: looked for byte by byte before the library's search.
  const std::size_t near = std::min(p.size(), from + 24);
  for (std::size_t k = from; k < near; ++k) {
    if (p[k] == ']') return k;
  }
  const std::size_t at = near < p.size() ? p.find(']', near) : std::string::npos;
  return at == std::string::npos ? kNone : at;
}

// A class of the bytes of a text that places of a run fit, and how often the text holds them.
struct ByteClass {
  std::uint64_t fit[2] = {0, 0};
  std::uint64_t held = 0;
};
constexpr std::uint32_t kMostClasses = 64;
constexpr std::uint32_t kNoClass = kMostClasses;
// A place of a run that constrains the text: where it is in the run, its class, the bytes that
// fit it.
struct Place {
  std::uint32_t at = 0;
  std::uint32_t cls = kNoClass;
  std::uint64_t fit[2] = {0, 0};
};

// The first place in [from, end) of `s` that holds `byte`, or kNone; with `also_dot`, a "." as
// well (a "/" that a path spells as ".").
std::size_t find_byte(const unsigned char* s, std::size_t from, std::size_t end, unsigned char byte,
                      bool also_dot) {
  const void* at = std::memchr(s + from, byte, end - from);
  std::size_t found = at == nullptr ? kNone : static_cast<const unsigned char*>(at) - s;
  if (also_dot) {
    const void* dot = std::memchr(s + from, '.', (found == kNone ? end : found) - from);
    if (dot != nullptr) found = static_cast<const unsigned char*>(dot) - s;
  }
  return found;
}

// The working rows of a match, kept per thread and let go when they grew large.
struct Scratch {
  std::vector<std::uint32_t> fail;    // the string search's table
  std::vector<std::uint64_t> state;   // the bit-parallel scan's state
  std::vector<std::uint64_t> masks;   // per cached character, the run positions it matches
  std::vector<char32_t> keys;         // the character each cached mask is for
  std::vector<std::uint32_t> stamps;  // which scan filled each cache slot
  std::uint32_t stamp = 0;
  std::vector<Place> places;  // the places a run constrains
  std::vector<Place> order;   // the same, in the order they are checked
  std::vector<ByteClass> classes;
  void trim() {
    constexpr std::size_t kKept = 1 << 14;
    if (fail.capacity() > kKept) std::vector<std::uint32_t>().swap(fail);
    if (state.capacity() > kKept) std::vector<std::uint64_t>().swap(state);
    if (masks.capacity() > kKept) std::vector<std::uint64_t>().swap(masks);
    if (places.capacity() > kKept) std::vector<Place>().swap(places);
    if (order.capacity() > kKept) std::vector<Place>().swap(order);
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
      g.classes_ = true;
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
      const char32_t cp = decode(p, i, len);
      if (cp == U'?') {
        g.classes_ = true;
      } else if (cp < 0x80) {
        g.required_[cp >> 6] |= std::uint64_t{1} << (cp & 63);
      }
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

std::string_view Glob::set_text(std::size_t& at, std::size_t& set_at) const {
  const std::size_t from = at;
  const bool negated = at + 1 < text_.size() && text_[at + 1] == '!';
  const std::size_t first = at + (negated ? 2 : 1);
  const std::size_t close = set_close(text_, first);
  at = close + 1;
  if (close - first > kInlineSetBytes) set_at += 3 + std::size_t{6} * get3(sets_, set_at);
  return std::string_view(text_).substr(from, at - from);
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
  // Without a set before the next star, the run ends there, and its characters are its bytes
  // but those that continue a character.
  const char* const d = text_.data();
  const void* star = std::memchr(d + at, '*', n - at);
  const std::size_t stop = star == nullptr ? n : static_cast<const char*>(star) - d;
  if (std::memchr(d + at, '[', stop - at) == nullptr) {
    std::size_t count = 0;
    for (std::size_t k = at; k < stop; ++k)
      count += (static_cast<unsigned char>(d[k]) & 0xC0) != 0x80;
    r.count = count;
    r.plain = std::memchr(d + at, '?', stop - at) == nullptr;
    r.end = stop;
    r.sets_end = set_at;
    return r;
  }
  while (at < n && text_[at] != '*') {
    const auto c = static_cast<unsigned char>(text_[at]);
    if (c == '[') {
      r.plain = false;
      (void)set_text(at, set_at);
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
                         std::size_t at, const TextProfile* profile) const {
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
  if (profile != nullptr && profile->non_ascii_ == 0) return verify_ascii(run, text, map, at);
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
                         std::size_t from, std::size_t limit, const TextProfile* profile) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (run.plain) {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data()) + run.begin;
    const std::size_t m = run.end - run.begin;
    if (m == 0) return from;
    if (limit < from || limit - from < m) return kNone;
    // In an ASCII text, through its rarest byte where that is rare; where that costs too much,
    // by a string search from the first start not yet ruled out.
    std::size_t rarest = kNone;
    if (m > 1 && profile != nullptr && profile->non_ascii_ == 0) {
      for (std::size_t k = 0; k < m && rarest != 0; ++k) {
        rarest = std::min<std::size_t>(rarest, p[k] < 0x80 ? profile->counts_[p[k]] : 0);
      }
    }
    if (rarest != kNone && rarest * 8 < limit - from) {
      std::size_t resume = from;
      const std::size_t got = search_columns(run, text, map, from, limit, *profile, resume);
      if (got != kScan) return got;
      from = resume;
      if (limit - from < m) return kNone;
    }
    // A run of bytes other than "/" and "." is the same in the text as read and as it is: the
    // C library's linear search finds it where it lies.
    if (map[static_cast<unsigned char>('.')] == '.' ||
        std::find_if(p, p + m, [](unsigned char c) { return c == '/' || c == '.'; }) == p + m) {
      const void* at = memmem(s + from, limit - from, p, m);
      return at == nullptr ? kNone : static_cast<const unsigned char*>(at) - s + m;
    }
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
  const bool ascii = profile != nullptr && profile->non_ascii_ == 0;
  std::size_t begin = run.begin;
  std::size_t end = run.end;
  std::size_t lead = 0;
  std::size_t trail = 0;
  while (begin < end && text_[begin] == '?') ++begin, ++lead;
  while (end > begin && text_[end - 1] == '?') --end, ++trail;
  if (lead + trail > 0) {
    auto step = [&](std::size_t at, std::size_t n) {
      if (ascii && n > 0) return at < limit && limit - at >= n ? at + n : kNone;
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
    const std::size_t found = begin == end ? from : search(core, text, map, from, limit, profile);
    if (found == kNone) return kNone;
    const std::size_t after = step(found, trail);
    return after != kNone && after <= limit ? after : kNone;
  }
  if (profile != nullptr) {
    std::size_t resume = from;
    const std::size_t got = ascii ? search_columns(run, text, map, from, limit, *profile, resume)
                            : profile->well_formed_
                                ? search_by_literal(run, text, map, from, limit, *profile, resume)
                                : kScan;
    if (got != kScan) return got;
    from = resume;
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

bool Glob::run_from(std::string_view text, const unsigned char* map, std::size_t first,
                    const TextProfile* profile) const {
  const Run head = read_run(first, 0);
  if (head.end == text_.size()) return verify(head, text, map, 0, profile) == text.size();
  std::size_t e = verify(head, text, map, 0, profile);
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
  if (verify(last, text, map, tail, profile) != text.size()) return false;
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
    e = search(run, text, map, shares ? e - 1 : e, limit, profile);
    if (e == kNone) return false;
    at = run.end;
    set_at = run.sets_end;
  }
  return tail + (last_shares_slash_ && e > 0 ? 1 : 0) >= e;
}

bool Glob::match(std::string_view text, bool dots, const TextProfile* profile) const {
  if (needed_ > text.size()) return false;
  if (profile != nullptr && (profile->size_ != text.size() || profile->dots_ != dots)) {
    profile = nullptr;
  }
  if (profile != nullptr && ((required_[0] & ~profile->present_[0]) != 0 ||
                             (required_[1] & ~profile->present_[1]) != 0)) {
    return false;
  }
  const unsigned char* map = dots ? byte_maps().dots.data() : byte_maps().same.data();
  bool ok = false;
  // "**/" at the start: nothing at all, or any text up to a "/".
  if (text_.starts_with("**/")) {
    std::size_t after = 0;
    while (text_.compare(after, 3, "**/") == 0) after += 3;
    ok = run_from(text, map, after, profile);
  }
  ok = ok || run_from(text, map, 0, profile);
  scratch.trim();
  return ok;
}

bool Glob::matches(std::string_view text, const TextProfile* profile) const {
  if (util::is_valid_utf8(text)) return match(text, false, profile);
  std::string valid;
  for (const char32_t c : code_points(text)) util::append_utf8(valid, c);
  return match(valid, false, nullptr);
}

bool Glob::matches_path(std::string_view obj_path, const TextProfile* profile) const {
  return match(obj_path, true, profile);
}

TextProfile TextProfile::of(std::string_view text) {
  TextProfile t;
  t.size_ = text.size();
  // Four rows of counters, so that a run of one byte does not wait on its own count.
  std::array<std::array<std::size_t, 256>, 4> rows{};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    ++rows[0][s[i]];
    ++rows[1][s[i + 1]];
    ++rows[2][s[i + 2]];
    ++rows[3][s[i + 3]];
  }
  for (; i < text.size(); ++i) ++rows[0][s[i]];
  std::array<std::size_t, 256> counts{};
  for (std::size_t b = 0; b < 256; ++b)
    counts[b] = rows[0][b] + rows[1][b] + rows[2][b] + rows[3][b];
  for (std::size_t b = 0; b < 256; ++b) {
    if (counts[b] == 0) continue;
    if (b >= 0x80) {
      t.non_ascii_ += counts[b];
      continue;
    }
    t.counts_[b] = static_cast<std::uint32_t>(std::min<std::size_t>(counts[b], UINT32_MAX));
    t.present_[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  for (std::size_t at = 0, len = 0; t.non_ascii_ != 0 && at < text.size(); at += len) {
    if (s[at] < 0x80) {
      len = 1;
      continue;
    }
    (void)decode(text, at, len);
    if (len == 1) {  // a byte that reads as U+FFFD
      t.well_formed_ = false;
      break;
    }
  }
  return t;
}

TextProfile TextProfile::of_path(std::string_view obj_path) {
  TextProfile t = of(obj_path);
  t.dots_ = true;
  const std::uint64_t dot = std::uint64_t{1} << '.';
  if ((t.present_[0] & dot) != 0) {
    t.present_[0] = (t.present_[0] & ~dot) | std::uint64_t{1} << '/';
    t.counts_['/'] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{t.counts_['/']} + t.counts_['.'], UINT32_MAX));
    t.counts_['.'] = 0;
  }
  return t;
}

bool Glob::next_set_bytes(std::size_t& at, std::size_t& set_at, std::string_view& last,
                          std::uint64_t (&mask)[2]) const {
  std::size_t q = at;
  std::size_t r = set_at;
  const std::string_view set = set_text(at, set_at);
  if (set == last) return false;
  class_of(read_token(q, r), mask);
  last = set;
  return true;
}

void Glob::class_of(const Token& t, std::uint64_t (&mask)[2]) const {
  mask[0] = mask[1] = 0;
  auto add = [&](char32_t lo, char32_t hi) {
    if (lo > 127 || lo > hi) return;
    hi = std::min<char32_t>(hi, 127);
    for (unsigned w = lo >> 6; w <= (hi >> 6); ++w) {
      const unsigned from = w == (lo >> 6) ? lo & 63 : 0;
      const unsigned to = w == (hi >> 6) ? hi & 63 : 63;
      mask[w] |= (~std::uint64_t{0} >> (63 - to)) & (~std::uint64_t{0} << from);
    }
  };
  if (t.kind == Token::Char) {
    add(t.c, t.c);
    return;
  }
  if (t.kind == Token::Any) {
    mask[0] = mask[1] = ~std::uint64_t{0};
    return;
  }
  if (t.sorted) {
    for (std::size_t k = 0; k < t.size && get3(sets_, t.at + 6 * k) <= 127; ++k) {
      add(get3(sets_, t.at + 6 * k), get3(sets_, t.at + 6 * k + 3));
    }
  } else {
    const std::size_t end = t.at + t.size;
    for (std::size_t k = t.at, len = 0; k < end; k += len) {
      const char32_t a = decode(text_, k, len);
      if (k + len + 1 < end && text_[k + len] == '-') {
        std::size_t len2 = 0;
        add(a, decode(text_, k + len + 1, len2));
        len += 1 + len2;
      } else {
        add(a, a);
      }
    }
  }
  if (t.kind == Token::NotSet) mask[0] = ~mask[0], mask[1] = ~mask[1];
}

// The places of a run that constrain an ASCII text (one byte a character), in the run's order,
// and the distinct classes of bytes they hold. A place that every byte of the text fits
// constrains only the run's width and is left out; false when a place fits no byte of the text:
// the run is nowhere in it.
bool Glob::places_of(const Run& run, const TextProfile& profile) const {
  auto& places = scratch.places;
  auto& classes = scratch.classes;
  places.clear();
  classes.clear();
  if (places.capacity() < run.count) places.reserve(run.count);
  const std::uint64_t present0 = profile.present_[0];
  const std::uint64_t present1 = profile.present_[1];
  // Runs repeat their sets: the last one's bytes are kept.
  std::string_view last_set;
  std::uint64_t set_fit[2] = {0, 0};
  std::uint64_t set0 = 0;
  std::uint64_t set1 = 0;
  std::uint32_t last_class = kNoClass;
  std::uint64_t class0 = 0;  // the bytes of that class
  std::uint64_t class1 = 0;
  std::size_t set_at = run.sets_begin;
  std::uint32_t k = 0;
  for (std::size_t p = run.begin; p < run.end; ++k) {
    const auto c = static_cast<unsigned char>(text_[p]);
    std::uint64_t fit0 = 0;
    std::uint64_t fit1 = 0;
    if (c == '?') {
      ++p;
      continue;
    }
    if (c == '[') {
      if (next_set_bytes(p, set_at, last_set, set_fit)) {
        set0 = set_fit[0] & present0;
        set1 = set_fit[1] & present1;
      }
      fit0 = set0;
      fit1 = set1;
    } else if (c >= 0x80) {
      return false;  // a character the text does not hold
    } else {
      const std::uint64_t bit = std::uint64_t{1} << (c & 63);
      fit0 = c < 64 ? bit & present0 : 0;
      fit1 = c < 64 ? 0 : bit & present1;
      ++p;
    }
    if ((fit0 | fit1) == 0) return false;
    if (fit0 == present0 && fit1 == present1) continue;
    std::uint32_t cls = last_class;
    if (cls == kNoClass || class0 != fit0 || class1 != fit1) {
      cls = 0;
      while (cls < classes.size() && (classes[cls].fit[0] != fit0 || classes[cls].fit[1] != fit1)) {
        ++cls;
      }
      if (cls == classes.size()) {
        if (classes.size() < kMostClasses) {
          ByteClass fresh{{fit0, fit1}, 0};
          for (unsigned w = 0; w < 2; ++w) {
            for (std::uint64_t bits = fresh.fit[w]; bits != 0; bits &= bits - 1) {
              fresh.held += profile.counts_[w * 64 + static_cast<unsigned>(std::countr_zero(bits))];
            }
          }
          classes.push_back(fresh);
        } else {
          cls = kNoClass;  // past the table: checked last, in the run's order
        }
      }
      last_class = cls;
      class0 = fit0;
      class1 = fit1;
    }
    places.push_back({k, cls, {fit0, fit1}});
  }
  return true;
}

// A run with "?" or sets at `at` of an ASCII text, place by place.
std::size_t Glob::verify_ascii(const Run& run, std::string_view text, const unsigned char* map,
                               std::size_t at) const {
  if (text.size() - at < run.count) return kNone;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  std::string_view last_set;
  std::uint64_t set_fit[2] = {0, 0};
  std::size_t set_at = run.sets_begin;
  for (std::size_t p = run.begin, k = 0; p < run.end; ++k) {
    const auto c = static_cast<unsigned char>(text_[p]);
    const unsigned char b = map[s[k]];
    if (c == '?') {
      ++p;
    } else if (c == '[') {
      (void)next_set_bytes(p, set_at, last_set, set_fit);
      if (((set_fit[b >> 6] >> (b & 63)) & 1) == 0) return kNone;
    } else {
      if (c != b) return kNone;  // a character of two bytes or more is never an ASCII one
      ++p;
    }
  }
  return at + run.count;
}

// A run with "?" or sets, searched in an ASCII text through the places it constrains: the places
// of its rarest class are found in the text, and the run is checked at each, the rarest classes
// first and the place that failed last before the others. Where that costs more than the
// bit-parallel scan would, kScan, with `resume` the first start not yet ruled out.
std::size_t Glob::search_columns(const Run& run, std::string_view text, const unsigned char* map,
                                 std::size_t from, std::size_t limit, const TextProfile& profile,
                                 std::size_t& resume) const {
  const std::size_t width = run.count;
  if (limit < from || limit - from < width) return kNone;
  if (!places_of(run, profile)) return kNone;
  auto& places = scratch.places;
  if (places.empty()) return from + width;
  // The rarest class, and its first place.
  auto& classes = scratch.classes;
  std::uint32_t rarest = 0;
  for (std::uint32_t c = 1; c < classes.size(); ++c) {
    if (classes[c].held < classes[rarest].held) rarest = c;
  }
  const Place rare = *std::find_if(places.begin(), places.end(),
                                   [&](const Place& pl) { return pl.cls == rarest; });
  // The order the places are checked in: the rarest classes first, those past the table last.
  // Made at the first start that has to be checked.
  auto& order = scratch.order;
  order.clear();
  auto make_order = [&] {
    std::array<std::uint32_t, kMostClasses + 1> by_rank{};
    for (std::uint32_t c = 0; c < classes.size(); ++c) by_rank[c] = c;
    std::stable_sort(
        by_rank.begin(), by_rank.begin() + classes.size(),
        [&](std::uint32_t a, std::uint32_t b) { return classes[a].held < classes[b].held; });
    std::array<std::uint32_t, kMostClasses + 1> rank{};
    for (std::uint32_t r = 0; r < classes.size(); ++r) rank[by_rank[r]] = r;
    rank[kNoClass] = static_cast<std::uint32_t>(classes.size());
    std::array<std::uint32_t, kMostClasses + 2> first{};
    for (const Place& pl : places) ++first[rank[pl.cls] + 1];
    for (std::size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
    order.resize(places.size());
    for (const Place& pl : places) order[first[rank[pl.cls]]++] = pl;
  };

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  auto fits = [&](const Place& pl, std::size_t at) {
    const unsigned char b = map[s[at]];
    return ((pl.fit[b >> 6] >> (b & 63)) & 1) != 0;
  };
  // Counted in places looked at; beyond what the bit-parallel scan would cost, it takes over.
  const std::size_t span = limit - from;
  const std::size_t budget = span * ((width + 63) / 64) + span;
  const std::size_t off = rare.at;
  const std::size_t last = limit - width + off;  // the last place the rare one may lie
  // A single byte is found by the C library, where it is rare enough to be worth the call; "/"
  // also as the "." that reads as it.
  const bool one = std::popcount(rare.fit[0]) + std::popcount(rare.fit[1]) == 1 &&
                   classes[rarest].held * 8 < span;
  const auto byte = static_cast<unsigned char>(
      rare.fit[0] != 0 ? std::countr_zero(rare.fit[0]) : 64 + std::countr_zero(rare.fit[1]));
  const bool also_dot = one && byte == '/' && map[static_cast<unsigned char>('.')] == '/';
  std::size_t work = 0;
  for (std::size_t q = from + off; q <= last; ++q) {
    if (one) {
      const std::size_t found = find_byte(s, q, last + 1, byte, also_dot);
      if (found == kNone) return kNone;
      q = found;
    } else if (!fits(rare, q)) {
      ++work;
      continue;
    }
    const std::size_t start = q - off;
    if (order.empty()) make_order();
    std::size_t k = 0;
    while (k < order.size() && fits(order[k], start + order[k].at)) ++k;
    if (k == order.size()) return start + width;
    // What failed here is likely to fail at the next start too.
    std::swap(order[k], order[0]);
    work += k;
    if (work > budget) {
      resume = start + 1;
      return kScan;
    }
  }
  return kNone;
}

// A run with "?" or sets in a text that holds characters of more than one byte: where one of its
// plain ASCII characters is rare in the text, the run is checked at the places that character
// is found, character by character. Where that costs more than the bit-parallel scan would,
// kScan, with `resume` the first start not yet ruled out.
std::size_t Glob::search_by_literal(const Run& run, std::string_view text, const unsigned char* map,
                                    std::size_t from, std::size_t limit, const TextProfile& profile,
                                    std::size_t& resume) const {
  if (limit < from) return kNone;
  const std::size_t span = limit - from;
  std::size_t best = kNone;
  std::size_t off = 0;
  unsigned char byte = 0;
  std::size_t k = 0;
  for (std::size_t p = run.begin, set_at = run.sets_begin; p < run.end; ++k) {
    const auto c = static_cast<unsigned char>(text_[p]);
    if (c == '[') {
      (void)set_text(p, set_at);
      continue;
    }
    p += utf8_length(c);
    if (c == '?' || c >= 0x80) continue;
    const std::size_t held = profile.counts_[c];
    if (held == 0) return kNone;  // a character the text does not hold
    if (held < best) best = held, off = k, byte = c;
  }
  if (best == kNone || best * 8 >= span) return kScan;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const bool also_dot = byte == '/' && map[static_cast<unsigned char>('.')] == '/';
  const std::size_t budget = span * ((run.count + 63) / 64) + span;
  std::size_t work = 0;
  for (std::size_t q = from; q < limit; ++q) {
    const std::size_t found = find_byte(s, q, limit, byte, also_dot);
    if (found == kNone) return kNone;
    q = found;
    // The run starts `off` characters before.
    std::size_t start = q;
    std::size_t back = 0;
    while (back < off && start > from) {
      --start;
      while (start > from && (s[start] & 0xC0) == 0x80) --start;
      ++back;
    }
    work += back + run.count;
    if (back == off) {
      const std::size_t end = verify(run, text, map, start, nullptr);
      if (end != kNone && end <= limit) return end;
      if (work > budget) {
        std::size_t len = 0;
        (void)decode(text, start, len);
        resume = start + len;
        return kScan;
      }
    }
  }
  return kNone;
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
