// SimplePattern: the commonest shape of model-file patterns, matched over the bytes of the text
// without the regex engine; parse() accepts only patterns whose ECMA-262 verdict it gives exactly.
#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {
namespace {

// A character a pattern may name as itself outside a class: letters, digits and punctuation that
// is no syntax.
bool is_plain_literal(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view(" -_:@,;=!\"#%&'<>~/").find(c) != std::string_view::npos;
}

// A count of a quantifier: digits, at most nine.
bool read_count(std::string_view p, std::size_t& i, std::size_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < p.size() && p[i] >= '0' && p[i] <= '9' && i - start < 9) {
    out = out * 10 + static_cast<std::size_t>(p[i] - '0');
    ++i;
  }
  return i > start && (i == p.size() || p[i] < '0' || p[i] > '9');
}

}  // namespace

std::optional<SimplePattern> SimplePattern::parse(std::string_view p) {
  if (p.size() < 2 || p.front() != '^' || p.back() != '$') return std::nullopt;
  SimplePattern out;
  auto add = [](Atom& a, unsigned char c) { a.ascii[c] = true; };
  auto add_range = [&](Atom& a, unsigned char from, unsigned char to) {
    for (unsigned c = from; c <= to; ++c) add(a, static_cast<unsigned char>(c));
  };
  // \d and \w; "\" before punctuation is that character.
  auto escape = [&](Atom& a, char e) {
    if (e == 'd') {
      add_range(a, '0', '9');
    } else if (e == 'w') {
      add_range(a, '0', '9');
      add_range(a, 'A', 'Z');
      add_range(a, 'a', 'z');
      add(a, '_');
    } else if (std::ispunct(static_cast<unsigned char>(e)) != 0) {
      add(a, static_cast<unsigned char>(e));
    } else {
      return false;
    }
    return true;
  };
  const std::size_t end = p.size() - 1;  // the final "$"
  std::size_t i = 1;
  while (i < end) {
    Atom a;
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= end || !escape(a, p[i + 1])) return std::nullopt;
      i += 2;
    } else if (c == '[') {
      ++i;
      if (i < end && p[i] == '^') return std::nullopt;  // a negated class admits non-ASCII text
      bool any = false;
      while (i < end && p[i] != ']') {
        unsigned char from = 0;
        if (p[i] == '\\') {
          if (i + 1 >= end) return std::nullopt;
          char e = p[i + 1];
          if (e == 'd' || e == 'w') {
            if (!escape(a, e)) return std::nullopt;
            i += 2;
            // [\d-z] is no range; leave such classes to the engine.
            if (i + 1 < end && p[i] == '-' && p[i + 1] != ']') return std::nullopt;
            any = true;
            continue;
          }
          if (std::ispunct(static_cast<unsigned char>(e)) == 0) return std::nullopt;
          from = static_cast<unsigned char>(e);
          i += 2;
        } else if (p[i] == '[' || static_cast<unsigned char>(p[i]) < 0x20 ||
                   static_cast<unsigned char>(p[i]) >= 0x7F) {
          return std::nullopt;
        } else {
          from = static_cast<unsigned char>(p[i]);
          ++i;
        }
        // A range "x-y"; a "-" before the closing "]" is itself.
        if (i + 1 < end && p[i] == '-' && p[i + 1] != ']') {
          char to = p[i + 1];
          if (to == '\\' || to == '[' || static_cast<unsigned char>(to) < 0x20 ||
              static_cast<unsigned char>(to) >= 0x7F || static_cast<unsigned char>(to) < from) {
            return std::nullopt;
          }
          add_range(a, from, static_cast<unsigned char>(to));
          i += 2;
        } else {
          add(a, from);
        }
        any = true;
      }
      if (i >= end || !any) return std::nullopt;
      ++i;  // "]"
    } else if (is_plain_literal(c)) {
      add(a, static_cast<unsigned char>(c));
      ++i;
    } else {
      return std::nullopt;
    }
    // The quantifier, greedy only.
    if (i < end) {
      char q = p[i];
      if (q == '*' || q == '+' || q == '?') {
        a.min = q == '+' ? 1 : 0;
        a.max = q == '?' ? 1 : std::numeric_limits<std::size_t>::max();
        ++i;
      } else if (q == '{') {
        ++i;
        if (!read_count(p, i, a.min)) return std::nullopt;
        a.max = a.min;
        if (i < end && p[i] == ',') {
          ++i;
          if (i < end && p[i] == '}') {
            a.max = std::numeric_limits<std::size_t>::max();
          } else if (!read_count(p, i, a.max) || a.max < a.min) {
            return std::nullopt;
          }
        }
        if (i >= end || p[i] != '}') return std::nullopt;
        ++i;
      }
      if (i < end && (p[i] == '?' || p[i] == '+' || p[i] == '*' || p[i] == '{')) {
        return std::nullopt;  // lazy, possessive or stacked quantifiers
      }
    }
    // Only the last atom may vary in count: then matching needs no backtracking.
    if (!out.atoms_.empty() && out.atoms_.back().min != out.atoms_.back().max) return std::nullopt;
    out.atoms_.push_back(a);
  }
  return out;
}

namespace {

// Whether every byte of [p, e) is in the class; four at a time, as texts are mostly a few bytes
// long and one class. A byte outside ASCII is in none.
bool all_in(const bool (&ascii)[128], const unsigned char* p, const unsigned char* e) noexcept {
  for (; e - p >= 4; p += 4) {
    if (((p[0] | p[1] | p[2] | p[3]) & 0x80) != 0 ||
        !(ascii[p[0]] & ascii[p[1]] & ascii[p[2]] & ascii[p[3]])) {
      return false;
    }
  }
  for (; p != e; ++p) {
    if (*p >= 0x80 || !ascii[*p]) return false;
  }
  return true;
}

}  // namespace

bool SimplePattern::matches(std::string_view text) const noexcept {
  if (atoms_.empty()) return text.empty();  // "^$"
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  const Atom* a = atoms_.data();
  const Atom* last = a + atoms_.size() - 1;
  // Every atom but the last takes exactly its count.
  for (; a != last; ++a) {
    if (left < a->min || !all_in(a->ascii, p, p + a->min)) return false;
    p += a->min;
    left -= a->min;
  }
  // The last one takes the rest.
  return left >= a->min && left <= a->max && all_in(a->ascii, p, p + left);
}
}  // namespace vantel_api::jsonschema
