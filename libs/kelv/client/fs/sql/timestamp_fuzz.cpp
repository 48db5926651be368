// Every text that reads as a timestamp is written back as one that reads as the same instant and
// offset.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/kelv/client/fs/sql/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelv::client::fs::sql;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = ParseSQLTimestamp(in);
  if (!t) return 0;
  auto back = ParseSQLTimestamp(FormatSQLTimestamp(*t));
  if (!back || !(*back == *t)) std::abort();
  return 0;
}
