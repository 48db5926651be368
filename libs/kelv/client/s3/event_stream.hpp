#pragma once
// The binary event stream of an S3 select answer. Each message is big-endian: a prelude (total
// length, headers length, CRC32 of those eight bytes), the headers (u8 name length, name, u8 value
// type, value; strings carry a u16 length), the payload and a CRC32 of everything before it.
// The payloads of the "Records" events form one byte stream (a CSV row may span messages);
// "Stats", "Progress" and "Cont" carry nothing for us; "End" ends the answer; an "error" message
// carries the server's code and text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/reader.hpp"

namespace kelv::client::s3 {

struct EventMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // value of non-text types as raw bytes
  std::string payload;

  const std::string* header(std::string_view name) const;
};

// The largest message accepted; the server's are far smaller.
inline constexpr std::uint32_t kMaxEventMessage = 16u << 20;

// The next message, nullopt at the end of the input exactly between two messages.
base::Result<std::optional<EventMessage>> ReadEventMessage(Reader& src);

// Reads the Records bytes of an event stream: 0 after the End event, an error for an error
// event, a broken message or a stream that stops before End.
class RecordsReader final : public Reader {
 public:
  explicit RecordsReader(Reader& src) : src_(src) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  Reader& src_;
  std::string pending_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// The reading task of a select: every CSV row of the Records bytes is sent as one Record; a
// failure is sent as one Err and ends it. The caller closes the stream and then the queue.
void SendSelectRows(Reader& events, Channel<SelectResult>& out, const Context& ctx);

}  // namespace kelv::client::s3
