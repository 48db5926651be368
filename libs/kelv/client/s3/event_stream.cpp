/*
 * Turns a select answer into CSV rows by pulling: the parser asks RecordsReader for bytes, which
 * fetches the next message whenever its current payload is used up. A failure at any level travels
 * back up the same calls and leaves as the last item on the channel.
 */
#include "libs/kelv/client/s3/event_stream.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <cstring>

#include "libs/kelv/client/fs/csvparser/plain_csv.hpp"

namespace kelv::client::s3 {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint32_t crc(const unsigned char* p, std::size_t n, std::uint32_t seed = 0) {
  return static_cast<std::uint32_t>(crc32(seed, p, static_cast<uInt>(n)));
}

// Reads exactly buf.size() bytes; false at the end of the input before the first byte.
base::Result<bool> readFull(Reader& src, std::span<char> buf) {
  // A Read may give fewer bytes than asked, so reading goes on until the buffer is full; an end
  // after the first byte is an error.
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (got == 0) return false;
      return base::fail("select: event stream cut inside a message");
    }
    got += *n;
  }
  return true;
}

base::Error broken(std::string_view what) {
  return base::Error(fmt::format("select: malformed event stream: {}", what));
}

}  // namespace

// Gives the first header of that name, or null; the pointer is into this message and lives no
// longer than it.
const std::string* EventMessage::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

base::Result<std::optional<EventMessage>> ReadEventMessage(Reader& src) {
  unsigned char prelude[12];
  auto have = readFull(src, std::span<char>(reinterpret_cast<char*>(prelude), sizeof prelude));
  if (!have) return std::unexpected(have.error());
  if (!*have) return std::optional<EventMessage>();
  const std::uint32_t total = be32(prelude), headersLen = be32(prelude + 4);
  // Checked before the lengths are used, so a damaged length never decides how much is allocated
  // or read.
  if (crc(prelude, 8) != be32(prelude + 8))
    return std::unexpected(broken("prelude checksum mismatch"));
  // 16 is the prelude plus the closing checksum. Testing the total first keeps total - 16 from
  // wrapping around; a total of 62 leaves room for at most 46 header bytes.
  if (total < 16 || total > kMaxEventMessage || headersLen > total - 16) {
    return std::unexpected(
        broken(fmt::format("message length {} with headers length {}", total, headersLen)));
  }
  std::string rest(total - 12, '\0');
  auto full = readFull(src, rest);
  if (!full) return std::unexpected(full.error());
  // At least the four checksum bytes are still due here, so an end right after the prelude is a
  // cut too.
  if (!*full) return std::unexpected(base::Error("select: event stream cut inside a message"));
  const auto* body = reinterpret_cast<const unsigned char*>(rest.data());
  const std::uint32_t want = be32(body + rest.size() - 4);
  // Continues the checksum over all 12 prelude bytes, its own checksum included, then everything
  // up to the last four bytes.
  if (crc(body, rest.size() - 4, crc(prelude, sizeof prelude)) != want) {
    return std::unexpected(broken("message checksum mismatch"));
  }

  EventMessage m;
  std::size_t i = 0;
  // Bounds each step by the headers, not the whole message, so a wrong length cannot reach into
  // the payload.
  auto need = [&](std::size_t n) { return i + n <= headersLen; };
  while (i < headersLen) {
    if (!need(1)) return std::unexpected(broken("header name"));
    const std::size_t nameLen = body[i++];
    // The extra byte is the value type read after the name.
    if (nameLen == 0 || !need(nameLen + 1)) return std::unexpected(broken("header name"));
    std::string name(rest.data() + i, nameLen);
    i += nameLen;
    const unsigned type = body[i++];
    std::size_t valueLen = 0;
    switch (type) {
      case 0:
      case 1:
        valueLen = 0;
        break;  // true, false
      case 2:
        valueLen = 1;
        break;  // byte
      case 3:
        valueLen = 2;
        break;  // short
      case 4:
        valueLen = 4;
        break;  // int
      case 5:
      case 8:
        valueLen = 8;
        break;  // long, timestamp
      case 9:
        valueLen = 16;
        break;  // uuid
      case 6:
      case 7:  // bytes, string
        if (!need(2)) return std::unexpected(broken("header value length"));
        valueLen = (std::size_t{body[i]} << 8) | body[i + 1];
        i += 2;
        break;
      default:
        return std::unexpected(broken(fmt::format("header value type {}", type)));
    }
    if (!need(valueLen)) return std::unexpected(broken("header value"));
    m.headers.emplace_back(std::move(name), std::string(rest.data() + i, valueLen));
    i += valueLen;
  }
  // For a total of 62 with 44 header bytes, rest holds 50, and 50 - 4 - 44 leaves a payload of 2.
  m.payload.assign(rest.data() + headersLen, rest.size() - 4 - headersLen);
  return std::optional<EventMessage>(std::move(m));
}

base::Result<std::size_t> RecordsReader::Read(std::span<char> buf) {
  // Loops because 0 would mean the end of the data: an empty Records payload or another kind of
  // event must lead on to the next message.
  while (pos_ == pending_.size()) {
    if (ended_ || buf.empty()) return 0;
    auto m = ReadEventMessage(src_);
    if (!m) return std::unexpected(m.error());
    // Without this, an answer cut between two messages would pass for a complete one.
    if (!*m) return base::fail("select: event stream ended before its End event");
    const std::string* type = (*m)->header(":message-type");
    if (type != nullptr && *type == "error") {
      const std::string* code = (*m)->header(":error-code");
      const std::string* msg = (*m)->header(":error-message");
      return base::failf("{}: {}", code ? *code : "error", msg ? *msg : "");
    }
    const std::string* event = (*m)->header(":event-type");
    if (event == nullptr) continue;
    if (*event == "End") {
      // The payload is used up at this point, so the loop turns once more and returns 0, as does
      // every later call.
      ended_ = true;
    } else if (*event == "Records") {
      pending_ = std::move((*m)->payload);
      pos_ = 0;
    }
  }
  // What does not fit stays for the next call: 10 bytes read through a buffer of 4 come out as 4,
  // 4 and 2.
  const std::size_t n = std::min(buf.size(), pending_.size() - pos_);
  std::memcpy(buf.data(), pending_.data() + pos_, n);
  pos_ += n;
  return n;
}

void SendSelectRows(Reader& events, Channel<SelectResult>& out, const Context& ctx) {
  RecordsReader records(events);
  csvparser::Parser parser(csvparser::ResultDialect(),
                           [&](std::span<char> buf) { return records.Read(buf); });
  for (;;) {
    auto rec = parser.next();
    if (!rec) {
      (void)out.send(SelectResult{{}, rec.error()}, ctx);
      return;
    }
    if (!*rec) return;
    // A send that reports false ends the task without reading the remaining rows.
    if (!out.send(SelectResult{std::move(**rec), std::nullopt}, ctx)) return;
  }
}

}  // namespace kelv::client::s3
