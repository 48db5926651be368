// The output forms of a value: CSVString is the field of a CSV result row, MarshalJSON the member
// of a JSON result row (it fails on a FLOAT that JSON cannot hold and on an ARRAY holding a field
// that is not JSON), String the form in messages (texts quoted, NULL named) and Repr the form with
// the kind that tests compare. None of them changes the value.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "libs/kelv/client/fs/sql/value.hpp"

namespace kelv::client::fs::sql {

std::string Value::CSVString() const {
  switch (kind_) {
    case Kind::Null:
      return {};
    case Kind::String:
    case Kind::Bytes:
      return s_;
    case Kind::Int:
      return fmt::format("{}", i_);
    case Kind::Float:
      return FormatFloat(f_);
    case Kind::Bool:
      return b_ ? "true" : "false";
    case Kind::Timestamp:
      return FormatSQLTimestamp(t_);
    case Kind::Array: {
      auto j = MarshalJSON();
      return j ? *j : std::string();
    }
  }
  return {};
}

namespace {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&')
      out += fmt::format("\\u{:04x}", c);
    else
      out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string jsonFloat(double f) {
  const double a = std::fabs(f);
  char b[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
    std::string s(b, r.ptr);
    // e-07 is written e-7.
    const auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(b, b + sizeof b, f, std::chars_format::fixed);
  return std::string(b, r.ptr);
}

}  // namespace

base::Result<std::string> Value::MarshalJSON() const {
  switch (kind_) {
    case Kind::Null:
      return std::string("null");
    case Kind::Bool:
      return std::string(b_ ? "true" : "false");
    case Kind::Int:
      return fmt::format("{}", i_);
    case Kind::Float:
      if (!std::isfinite(f_)) return base::failf("json: unsupported value: {}", FormatFloat(f_));
      return jsonFloat(f_);
    case Kind::String:
      return jsonString(s_);
    case Kind::Bytes:
      return s_;
    case Kind::Timestamp: {
      const CivilTime c = Civil(t_);
      std::string frac;
      if (t_.nsec != 0) {
        frac = fmt::format(".{:09}", t_.nsec);
        while (frac.back() == '0') frac.pop_back();
      }
      std::string zone = "Z";
      if (t_.offset != 0) {
        const int a = std::abs(t_.offset);
        zone = fmt::format("{}{:02}:{:02}", t_.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
      }
      return fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}\"", c.year, c.month, c.day,
                         c.hour, c.minute, c.second, frac, zone);
    }
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < a_.size(); ++i) {
        auto e = a_[i].MarshalJSON();
        if (!e) return e;
        // A field goes in as its raw bytes, so the array is JSON only when they are.
        if (a_[i].kind_ == Kind::Bytes && !nlohmann::json::accept(*e))
          return base::failf("json: field {} of the array is not valid JSON", i + 1);
        if (i > 0) out.push_back(',');
        out += *e;
      }
      out.push_back(']');
      return out;
    }
  }
  return std::string();
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes:
      return Quote(s_);
    case Kind::Null:
      return "NULL";
    default:
      return CSVString();
  }
}

std::string Value::Repr() const {
  switch (kind_) {
    case Kind::Null:
      return ":NULL";
    case Kind::String:
    case Kind::Bytes:
      return fmt::format("\"{}\":{}", s_, GetTypeString());
    case Kind::Timestamp: {
      const CivilTime c = Civil(t_);
      const int a = std::abs(t_.offset);
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {}{:02}{:02}:TIMESTAMP", c.year,
                         c.month, c.day, c.hour, c.minute, c.second, t_.nsec,
                         t_.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    }
    case Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < a_.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += a_[i].Repr();
      }
      return out + "]:ARRAY";
    }
    default:
      return fmt::format("{}:{}", CSVString(), GetTypeString());
  }
}

}  // namespace kelv::client::fs::sql
