/*
 * Turns readers into strings and builds the query text, lower-case keys and statistics entries
 * that a storage client works with. Apart from the read position of StringReader, nothing is kept
 * between calls. ReadAll drives a Reader by its return value alone, so zero bytes has to mean the
 * end.
 */
#include "libs/kelv/client/client.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace kelv::client {

base::Result<std::size_t> StringReader::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), text_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), text_.data() + pos_, n);  // an empty view may have no data
  pos_ += n;
  return n;
}

base::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    // Bytes gathered so far are dropped on an error; the caller gets no partial text.
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

base::Error InvalidReaderError() { return base::Error("invalid reader"); }

std::string SelectQueryText(std::string_view head, const std::vector<std::string>& conditions) {
  std::string q(head);
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    q += i == 0 ? " where " : " and ";
    q += conditions[i];
  }
  return q;
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid or cut sequence costs one byte, so decoding resumes at the very next one: in C3
    // 41 the C3 is copied and the 41 still becomes 'a'.
    if (n <= 0 || cp < 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t enc[4];
    // Input and output advance by separate lengths because the lower-case form may be shorter: the
    // Kelvin sign takes three bytes, its 'k' one.
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
    out.append(reinterpret_cast<const char*>(enc), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

void WriteStatistics(
    StringMap& stats, std::string_view prefix,
    std::initializer_list<std::pair<std::string_view, const StatCounter*>> counters) {
  for (const auto& [name, c] : counters) {
    std::string key(prefix);
    key += name;
    stats[std::move(key)] = std::to_string(c->value());
  }
}

}  // namespace kelv::client
