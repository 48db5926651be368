#pragma once
// How the engine reads JSON values, shared by the preparation, the one-pass judgement and the
// walk: instance kinds as bits (so a check says at once which kinds it looks at), numbers compared
// exactly across int64, uint64 and double, equality by value, code points of a text, and the
// compact text of a value for messages. NaN and the infinities come from YAML: NaN orders above
// every number, so it equals none, and a message names them as JavaScript does.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantel-api/src/jsonschema/validator.hpp"

namespace vantel_api::jsonschema {

// The compact JSON text of a value, as dump() writes it, but with a stack of our own: a value
// nested thousands of levels deep (a backend reply, say) must not exhaust the thread's stack.
std::string dump(const json& v);

// ---- numbers: exact across int64, uint64 and double ----

inline int sign(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// NaN (from YAML) orders above every number here, so it equals none and no cast sees it; the
// minimum and maximum checks refuse it.
inline bool is_nan(const json& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

inline int compare_double_int(double d, std::int64_t i) {
  if (std::isnan(d)) return 1;
  if (d < -9223372036854775808.0) return -1;
  if (d >= 9223372036854775808.0) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<std::int64_t>(t);
  if (ti != i) return ti < i ? -1 : 1;
  return sign(d - t);
}

inline int compare_double_uint(double d, std::uint64_t u) {
  if (std::isnan(d)) return 1;
  if (d < 0) return -1;
  if (d >= 18446744073709551616.0) return 1;
  double t = std::trunc(d);
  auto tu = static_cast<std::uint64_t>(t);
  if (tu != u) return tu < u ? -1 : 1;
  return sign(d - t);
}

inline int compare_int_uint(std::int64_t i, std::uint64_t u) {
  if (i < 0) return -1;
  auto ui = static_cast<std::uint64_t>(i);
  return ui < u ? -1 : (ui > u ? 1 : 0);
}

// Both are numbers.
inline int compare_numbers(const json& a, const json& b) {
  if (a.is_number_float()) {
    double d = a.get<double>();
    if (b.is_number_float()) {
      double e = b.get<double>();
      if (std::isnan(d) || std::isnan(e)) return 1;
      return d < e ? -1 : (d > e ? 1 : 0);
    }
    if (b.is_number_unsigned()) return compare_double_uint(d, b.get<std::uint64_t>());
    return compare_double_int(d, b.get<std::int64_t>());
  }
  if (b.is_number_float()) return -compare_numbers(b, a);
  if (a.is_number_unsigned()) {
    if (b.is_number_unsigned()) {
      auto x = a.get<std::uint64_t>();
      auto y = b.get<std::uint64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    return -compare_int_uint(b.get<std::int64_t>(), a.get<std::uint64_t>());
  }
  if (b.is_number_unsigned())
    return compare_int_uint(a.get<std::int64_t>(), b.get<std::uint64_t>());
  auto x = a.get<std::int64_t>();
  auto y = b.get<std::int64_t>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// JSON equality with numbers compared by value (1 equals 1.0), booleans never equal to numbers.
inline bool equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !equal(it.value(), jt.value())) return false;
    }
    return true;
  }
  return a == b;
}

inline bool is_integer(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

inline std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- kinds of instance, as bits, so that a check says at once which kinds it looks at ----

constexpr std::uint8_t kind_null = 1;
constexpr std::uint8_t kind_boolean = 2;
constexpr std::uint8_t kind_object = 4;
constexpr std::uint8_t kind_array = 8;
constexpr std::uint8_t kind_string = 16;
constexpr std::uint8_t kind_integer = 32;  // a signed or unsigned integer
constexpr std::uint8_t kind_float = 64;
constexpr std::uint8_t kind_number = kind_integer | kind_float;
constexpr std::uint8_t kind_any = 127;

inline std::uint8_t kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return kind_null;
    case json::value_t::boolean:
      return kind_boolean;
    case json::value_t::object:
      return kind_object;
    case json::value_t::array:
      return kind_array;
    case json::value_t::string:
      return kind_string;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return kind_integer;
    case json::value_t::number_float:
      return kind_float;
    default:
      return 0;  // binary and discarded values: no type name admits them
  }
}
}  // namespace vantel_api::jsonschema
