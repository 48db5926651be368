// Feeds arbitrary bytes to the plain CSV reader in both dialects, and checks that what the writer
// makes of two fields cut from the input reads back unchanged.
#include "libs/kelv/client/fs/csvparser/plain_csv.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const kelv::csvparser::Dialect& d :
       {kelv::csvparser::MetadataDialect(), kelv::csvparser::ResultDialect()}) {
    (void)kelv::csvparser::ParseAll(in, d);
  }
  const std::size_t cut = in.find('\x01');
  const std::string_view key = in.substr(0, cut == std::string_view::npos ? in.size() : cut);
  const std::string_view value =
      cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  // CR LF inside a value reads back as LF, and a key starting with "#" turns its row into a
  // comment.
  if (in.find('\r') != std::string_view::npos || (!key.empty() && key[0] == '#')) return 0;
  std::string text;
  const std::string_view row[] = {key, value};
  kelv::csvparser::WriteRow(text, row);
  auto got = kelv::csvparser::ParseAll(text, kelv::csvparser::MetadataDialect());
  if (!got || got->size() != 1 || (*got)[0].size() != 2 || (*got)[0][0] != key ||
      (*got)[0][1] != value)
    std::abort();
  return 0;
}
