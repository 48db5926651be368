// The reads and the start over of a request body (body.hpp has the contract).
#include "libs/kelv/client/http/body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelv::client::http {

base::Result<std::size_t> RequestBody::read(std::span<char> buf) {
  const std::size_t want =
      std::min<std::size_t>(buf.size(), static_cast<std::size_t>(size_ - sent_));
  // Once size_ bytes went out the reader is not called again, so any surplus it holds stays
  // unread.
  if (want == 0) return 0;
  std::size_t got = 0;
  if (reader_.reader != nullptr) {
    auto r = reader_.reader->Read(buf.first(want));
    if (!r) return std::unexpected(r.error());
    got = *r;
    // Returning 0 would signal the end of the body to libcurl, so stopping at 60 of 100 bytes must
    // fail.
    if (got == 0) return base::failf("reader ended after {} of {} bytes", sent_, size_);
  } else {
    got = want;
    std::memcpy(buf.data(), memory_.data() + sent_, got);
  }
  sent_ += static_cast<std::int64_t>(got);
  return got;
}

bool RequestBody::rewind() {
  // A reader with nothing sent is still at its start, so no seek is needed.
  if (reader_.reader != nullptr && sent_ != 0) return false;
  sent_ = 0;
  return true;
}

}  // namespace kelv::client::http
