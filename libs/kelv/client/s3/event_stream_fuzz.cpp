// The event stream of a select answer comes from the server: any bytes must end in rows or one
// error, never a crash.
#include "libs/kelv/client/s3/event_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelv::client;
  StringReader src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto q = MakeChannel<SelectResult>(1u << 20);
  s3::SendSelectRows(src, *q, Context());
  q->close();
  while (q->recv()) {
  }
  return 0;
}
