#pragma once
// The request body of one transfer as libcurl pulls it, for http.cpp only. Exactly size() bytes
// go out: a reader that ends earlier is an error, and a reader's own error is returned as it is.
// libcurl rewinds the body when it sends the request again on a fresh connection (a kept-alive
// connection that the server closed as the request went out): a memory body can always start
// over, a reader body only while nothing of it has been read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "libs/base/error.hpp"
#include "libs/kelv/client/http/http.hpp"

namespace kelv::client::http {

class RequestBody {
 public:
  RequestBody() = default;  // none
  explicit RequestBody(std::string_view memory)
      : memory_(memory), size_(static_cast<std::int64_t>(memory.size())) {}
  // The reader must be set and the size not negative (the transfer checks both first).
  explicit RequestBody(ReaderBody reader) : reader_(reader), size_(reader.size) {}

  std::int64_t size() const { return size_; }
  std::int64_t sent() const { return sent_; }

  // The next bytes of the body into `buf`, at most what is left of it; 0 once all is sent.
  base::Result<std::size_t> read(std::span<char> buf);
  // Starts the body over from its first byte; false for a reader body of which something was read.
  bool rewind();

 private:
  std::string_view memory_{};
  ReaderBody reader_{};
  std::int64_t size_ = 0;
  std::int64_t sent_ = 0;
};

}  // namespace kelv::client::http
