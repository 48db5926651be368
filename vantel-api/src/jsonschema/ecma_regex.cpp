// ECMA-262 patterns on two engines. A pattern that needs neither look-around nor back-references
// (and no other construct outside a small known set) runs on RE2, which matches in time linear in
// the text and never gives up; every other one runs on Boost.Regex, a backtracking engine with a
// complexity limit. Both see code points, never UTF-8 bytes.
//
// Boost is matched over UTF-32. The classic locale keeps \d, \w and \b ASCII as ECMA-262 wants
// (RE2's are ASCII too); on both engines \s and \S are rewritten to ECMA-262's own white-space
// set, "." to anything but ECMA-262's line terminators, and \uXXXX to \x{...}. no_mod_m keeps "^"
// and "$" at the ends of the text, as RE2 does without its multi-line flag. Boost judges whether a
// pattern is valid, so both engines accept the same patterns.
#include <boost/regex.hpp>
#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <cwchar>
#include <cwctype>
#include <exception>
#include <locale>
#include <mutex>
#include <string>

#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/util/log.hpp"

static_assert(sizeof(wchar_t) == 4, "patterns are matched over UTF-32");

namespace vantel_api::jsonschema {

struct CompiledPattern::Impl {
  std::unique_ptr<re2::RE2> linear;  // set: the pattern runs on RE2
  boost::wregex backtracking;        // otherwise
};

namespace {

constexpr std::string_view log_target = "vantel_api::jsonschema";

// WhiteSpace and LineTerminator of ECMA-262, and their complement up to U+10FFFF.
constexpr std::wstring_view white_space =
    L"\\x{9}-\\x{D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    L"\\x{205F}\\x{3000}\\x{FEFF}";
constexpr std::wstring_view not_white_space =
    L"\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    L"\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}"
    L"\\x{3001}-\\x{FEFE}\\x{FF00}-\\x{10FFFF}";

// "." of ECMA-262: anything but LF, CR, U+2028 and U+2029.
constexpr std::wstring_view any_but_line_terminator = L"[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";

// UTF-8 to UTF-32; invalid bytes become U+FFFD when `strict` is off, else the call fails.
bool to_utf32(std::string_view text, std::wstring& out, bool strict) {
  out.clear();
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      if (strict) return false;
      out.push_back(L'\uFFFD');
      n = 1;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    p += n;
    left -= n;
  }
  return true;
}

bool is_hex(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// The value of the escape \uXXXX at p[i], or -1 when none starts there.
long hex4(const std::wstring& p, std::size_t i) {
  if (i + 5 >= p.size() || p[i] != L'\\' || p[i + 1] != L'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!is_hex(p[k])) return -1;
    v = v * 16 + (p[k] <= L'9' ? p[k] - L'0' : (p[k] | 0x20) - L'a' + 10);
  }
  return v;
}

// The pattern in the engine's syntax; `for_re2` spells the empty class so that RE2 reads it.
std::wstring rewrite(const std::wstring& p, bool for_re2) {
  std::wstring out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    wchar_t c = p[i];
    if (c == L'\\' && i + 1 < p.size()) {
      wchar_t e = p[i + 1];
      if (e == L's' || e == L'S') {
        std::wstring_view set = e == L's' ? white_space : not_white_space;
        if (in_class) {
          out.append(set);
        } else {
          out.push_back(L'[');
          out.append(set);
          out.push_back(L']');
        }
        ++i;
        continue;
      }
      if (const long unit = hex4(p, i); unit >= 0) {
        // A surrogate pair spelled as two escapes is the one code point it encodes.
        const long low = unit >= 0xD800 && unit <= 0xDBFF ? hex4(p, i + 6) : -1;
        const bool pair = low >= 0xDC00 && low <= 0xDFFF;
        const long cp = pair ? 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00) : unit;
        wchar_t code[16];
        std::swprintf(code, 16, L"\\x{%lX}", cp);
        out.append(code);
        i += pair ? 11 : 5;
        continue;
      }
      if (e == L'u' && i + 2 < p.size() && p[i + 2] == L'{') {
        std::size_t close = p.find(L'}', i + 3);
        if (close != std::wstring::npos && close > i + 3) {
          out.append(L"\\x").append(p, i + 2, close - i - 1);
          i = close;
          continue;
        }
      }
      out.push_back(c);
      out.push_back(e);
      ++i;
      continue;
    }
    if (c == L'.' && !in_class) {
      // The engine keeps "." off \f and U+0085 as well; ECMA-262 only off its line terminators.
      out.append(any_but_line_terminator);
      continue;
    }
    if (c == L'[' && !in_class) {
      // "[]" matches nothing and "[^]" any character; the engine would read the "]" as a member.
      if (p.compare(i, 2, L"[]") == 0) {
        out.append(for_re2 ? L"[^\\x{0}-\\x{10FFFF}]" : L"(?!)");
        i += 1;
        continue;
      }
      if (p.compare(i, 3, L"[^]") == 0) {
        out.append(L"[\\x{0}-\\x{10FFFF}]");
        i += 2;
        continue;
      }
      in_class = true;
    } else if (c == L']' && in_class) {
      in_class = false;
    }
    out.push_back(c);
  }
  return out;
}

// Whether RE2 means by `p` what ECMA-262 means: only escapes both read alike, groups only of the
// "(?:" kind, no POSIX class or collating element (Boost and RE2 read "[[:alpha:]]" as a class
// name, ECMA-262 as a set of characters). RE2 refuses what else it does not know (look-around,
// back-references, counts above 1000), and such a pattern stays on Boost.
bool linear_engine_reads(const std::wstring& p) {
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const wchar_t c = p[i];
    if (c == L'\\') {
      if (i + 1 >= p.size()) return false;
      const wchar_t e = p[++i];
      if (e < 0x80 && !std::iswalnum(static_cast<wint_t>(e))) continue;  // a literal
      switch (e) {
        case L'd':
        case L'D':
        case L'w':
        case L'W':
        case L's':
        case L'S':
        case L't':
        case L'n':
        case L'r':
        case L'f':
        case L'v':
        case L'x':
        case L'u':
          continue;
        case L'b':
        case L'B':
          if (in_class) return false;  // a backspace in a class
          continue;
        default:
          return false;
      }
    }
    if (in_class) {
      if (c == L'[' && i + 1 < p.size() &&
          (p[i + 1] == L':' || p[i + 1] == L'=' || p[i + 1] == L'.'))
        return false;
      if (c == L']') in_class = false;
      continue;
    }
    if (c == L'[') {
      in_class = true;
      // "[]" and "[^]" are whole; a "]" right after "[" or "[^" is no member.
      if (p.compare(i, 2, L"[]") == 0) {
        in_class = false;
        ++i;
      } else if (p.compare(i, 3, L"[^]") == 0) {
        in_class = false;
        i += 2;
      }
      continue;
    }
    if (c == L'(' && i + 1 < p.size() && p[i + 1] == L'?' &&
        (i + 2 >= p.size() || p[i + 2] != L':'))
      return false;
  }
  return true;
}

void append_utf8(std::string& out, wchar_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) append_utf8(out, c);
  return out;
}

// UTF-8 text as RE2 should see it: invalid bytes become U+FFFD, as they do for Boost. Nothing is
// copied for valid text, which is all text that came through a JSON reader.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  bool copying = false;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 && !copying) {
      copying = true;
      storage.assign(text.data(), reinterpret_cast<const char*>(p) - text.data());
    }
    if (n <= 0) {
      storage.append("\xEF\xBF\xBD");
      n = 1;
    } else if (copying) {
      storage.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    left -= n;
  }
  return copying ? std::string_view(storage) : text;
}

// Boost builds its message from the wide pattern narrowed one character at a time; the fragment
// it quotes (the ten characters either side of the fault) is written again here in UTF-8.
std::string engine_message(const boost::regex_error& e, const std::wstring& pattern) {
  std::string message = e.what();
  constexpr std::string_view here = ">>>HERE>>>";
  const std::size_t quote = message.find(": '");
  const std::size_t mark = message.find(here);
  const std::size_t end = message.rfind("'.");
  const auto position = static_cast<std::size_t>(e.position());
  if (quote == std::string::npos || mark == std::string::npos || end == std::string::npos ||
      mark < quote || end < mark) {
    std::string storage;
    return std::string(valid_utf8(message, storage));
  }
  const std::size_t before = mark - (quote + 3);
  const std::size_t after = end - (mark + here.size());
  if (before > position || position + after > pattern.size()) {
    std::string storage;
    return std::string(valid_utf8(message, storage));
  }
  std::string out = message.substr(0, quote + 3);
  out += to_utf8(std::wstring_view(pattern).substr(position - before, before));
  out += here;
  out += to_utf8(std::wstring_view(pattern).substr(position, after));
  out += message.substr(end);
  return out;
}

}  // namespace

CompiledPattern::CompiledPattern(std::string source, std::unique_ptr<Impl> impl)
    : source_(std::move(source)), impl_(std::move(impl)) {}
CompiledPattern::~CompiledPattern() = default;

base::Result<std::shared_ptr<const CompiledPattern>> CompiledPattern::compile(
    std::string_view pattern, PatternEngine engine) {
  std::wstring wide;
  if (!to_utf32(pattern, wide, true)) {
    return base::failf("invalid pattern \"{}\": not UTF-8 text", pattern);
  }
  auto impl = std::make_unique<Impl>();
  const std::wstring rewritten = rewrite(wide, false);
  try {
    impl->backtracking.imbue(std::locale::classic());
    impl->backtracking.assign(
        rewritten, boost::regex::ECMAScript | boost::regex::no_mod_m | boost::regex::no_mod_s);
  } catch (const boost::regex_error& e) {
    return base::failf("invalid pattern \"{}\": {}", pattern, engine_message(e, rewritten));
  } catch (const std::exception& e) {
    return base::failf("invalid pattern \"{}\": {}", pattern, e.what());
  }
  if (engine != PatternEngine::backtracking && linear_engine_reads(wide)) {
    RE2::Options options;
    options.set_log_errors(false);
    // The compiled program and its match cache stay within this (RE2's default is 8 MiB); a
    // pattern too large for it stays on the backtracking engine, a text that overflows the cache
    // is matched more slowly but still in linear time.
    options.set_max_mem(2 << 20);
    auto re = std::make_unique<re2::RE2>(to_utf8(rewrite(wide, true)), options);
    if (re->ok()) {
      impl->linear = std::move(re);
      impl->backtracking = boost::wregex();
    }
  }
  if (engine == PatternEngine::linear && !impl->linear) {
    return base::failf("pattern \"{}\" needs the backtracking engine", pattern);
  }
  return std::make_shared<const CompiledPattern>(std::string(pattern), std::move(impl));
}

PatternEngine CompiledPattern::engine() const noexcept {
  return impl_->linear ? PatternEngine::linear : PatternEngine::backtracking;
}

base::Result<bool> CompiledPattern::search(std::string_view text) const {
  if (impl_->linear) {
    std::string storage;
    const std::string_view valid = valid_utf8(text, storage);
    return RE2::PartialMatch(re2::StringPiece(valid.data(), valid.size()), *impl_->linear);
  }
  std::wstring wide;
  to_utf32(text, wide, false);
  try {
    return boost::regex_search(wide.cbegin(), wide.cend(), impl_->backtracking);
  } catch (const std::exception& e) {
    util::log_warn(log_target, fmt::format("The pattern \"{}\" could not be checked against a text "
                                           "of {} characters: {}",
                                           source_, wide.size(), e.what()));
    return base::failf("matching \"{}\" failed: {}", source_, e.what());
  }
}

base::Result<std::shared_ptr<const CompiledPattern>> PatternCache::get(
    std::string_view pattern) const {
  if (auto found = find(pattern)) return found;
  auto compiled = CompiledPattern::compile(pattern);
  if (!compiled) return base::fail(compiled.error());
  std::unique_lock lock(mutex_);
  auto [it, inserted] = patterns_.emplace(std::string(pattern), *compiled);
  return it->second;
}

std::shared_ptr<const CompiledPattern> PatternCache::find(std::string_view pattern) const {
  std::shared_lock lock(mutex_);
  auto it = patterns_.find(pattern);
  return it == patterns_.end() ? nullptr : it->second;
}

std::size_t PatternCache::size() const {
  std::shared_lock lock(mutex_);
  return patterns_.size();
}

}  // namespace vantel_api::jsonschema
