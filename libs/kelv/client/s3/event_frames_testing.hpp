/*
 * Builds each message from the inside out: headers are encoded, framed with their lengths and
 * sealed with checksums. The lower-level builders take lengths and header bytes as given, so a
 * message can also be put together with contents that do not agree.
 */
#pragma once
// Event-stream messages built by hand, for the event-stream tests.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelv::client::s3::testframes {

inline void putBe32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

inline std::uint32_t crcOf(const std::string& s, std::uint32_t seed = 0) {
  return static_cast<std::uint32_t>(
      crc32(seed, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The checksum is taken while only the eight length bytes are in the string.
inline std::string Prelude(std::uint32_t total, std::uint32_t headersLen) {
  std::string p;
  putBe32(p, total);
  putBe32(p, headersLen);
  putBe32(p, crcOf(p));
  return p;
}

// The total counts 12 prelude bytes and the 4 of the closing checksum: Records("ab") has 44 header
// bytes, so 12 + 44 + 2 + 4 = 62.
inline std::string RawFrame(const std::string& headers, const std::string& payload) {
  const auto total = static_cast<std::uint32_t>(12 + headers.size() + payload.size() + 4);
  std::string m = Prelude(total, static_cast<std::uint32_t>(headers.size())) + headers + payload;
  putBe32(m, crcOf(m));
  return m;
}

inline std::string Frame(const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& payload) {
  std::string h;
  for (const auto& [n, v] : headers) {
    h.push_back(static_cast<char>(n.size()));
    h += n;
    // Every value is written as type 7, a string.
    h.push_back(7);
    h.push_back(static_cast<char>((v.size() >> 8) & 0xff));
    h.push_back(static_cast<char>(v.size() & 0xff));
    h += v;
  }
  return RawFrame(h, payload);
}

inline std::string Event(const std::string& type, const std::string& payload) {
  return Frame({{":message-type", "event"}, {":event-type", type}}, payload);
}
inline std::string Records(const std::string& payload) { return Event("Records", payload); }
inline std::string End() { return Event("End", ""); }

}  // namespace kelv::client::s3::testframes
