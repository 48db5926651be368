// ECMA-262 patterns on Boost.Regex (header-only), matched over UTF-32 so that ".", quantifiers and
// classes see code points, never UTF-8 bytes. The classic locale keeps \d, \w and \b ASCII as
// ECMA-262 wants; \s and \S are rewritten to ECMA-262's own white-space set, "." to anything but
// ECMA-262's line terminators, and \uXXXX to the engine's \x{...}. no_mod_m keeps "^" and "$" at
// the ends of the text.
#include <boost/regex.hpp>
#include <utf8proc.h>

#include <cwchar>
#include <exception>
#include <locale>
#include <mutex>
#include <string>

#include "vantel-api/src/jsonschema/validator.hpp"

static_assert(sizeof(wchar_t) == 4, "patterns are matched over UTF-32");

namespace vantel_api::jsonschema {

struct CompiledPattern::Impl {
  boost::wregex re;
};

namespace {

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

std::wstring rewrite(const std::wstring& p) {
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
        out.append(L"(?!)");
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

}  // namespace

CompiledPattern::CompiledPattern(std::string source, std::unique_ptr<Impl> impl)
    : source_(std::move(source)), impl_(std::move(impl)) {}
CompiledPattern::~CompiledPattern() = default;

base::Result<std::shared_ptr<const CompiledPattern>> CompiledPattern::compile(
    std::string_view pattern) {
  std::wstring wide;
  if (!to_utf32(pattern, wide, true)) {
    return base::failf("invalid pattern \"{}\": not UTF-8 text", pattern);
  }
  auto impl = std::make_unique<Impl>();
  try {
    impl->re.imbue(std::locale::classic());
    impl->re.assign(rewrite(wide),
                    boost::regex::ECMAScript | boost::regex::no_mod_m | boost::regex::no_mod_s);
  } catch (const std::exception& e) {
    return base::failf("invalid pattern \"{}\": {}", pattern, e.what());
  }
  return std::make_shared<const CompiledPattern>(std::string(pattern), std::move(impl));
}

base::Result<bool> CompiledPattern::search(std::string_view text) const {
  std::wstring wide;
  to_utf32(text, wide, false);
  try {
    return boost::regex_search(wide.cbegin(), wide.cend(), impl_->re);
  } catch (const std::exception& e) {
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
