// Feeds arbitrary bytes to the query engine's CSV reader under several settings, whole and one
// byte per read (both must agree), and checks that rows the writer makes read back unchanged.
#include "libs/kelv/client/fs/csvparser/query_csv.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelv::csvparser::Reader;

std::vector<std::string> readAll(Reader& r) {
  std::vector<std::string> out;
  Reader::Result res;
  for (int n = 0; n < 100000; ++n) {
    r.Read(res);
    if (res.eof) break;
    std::string rec;
    for (auto f : res.fields) rec.append(f).push_back('\x1f');
    if (!res.ok()) rec += "!" + res.errorText();
    out.push_back(std::move(rec));
    if (!res.ok()) break;
  }
  return out;
}

kelv::csvparser::Delimiters delimiters(int variant) {
  return {.QuoteEscape = (variant & 4) ? U'\\' : U'"'};
}

void setup(Reader& r, int variant) {
  r.LazyQuotes = variant & 1;
  r.Comment = (variant & 2) ? '#' : 0;
  r.FieldsPerRecord = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int variant = 0; variant < 8; ++variant) {
    Reader whole(in, delimiters(variant));
    setup(whole, variant);
    std::size_t pos = 0;
    Reader bytes(
        [&](std::span<char> b) -> base::Result<std::size_t> {
          if (pos >= in.size()) return std::size_t{0};
          b[0] = in[pos++];
          return std::size_t{1};
        },
        delimiters(variant));
    setup(bytes, variant);
    if (readAll(whole) != readAll(bytes)) std::abort();
  }
  // Two fields cut from the input, written and read back.
  const std::size_t cut = in.find('\x01');
  std::vector<std::string> rec = {
      std::string(in.substr(0, cut)),
      cut == std::string_view::npos ? std::string() : std::string(in.substr(cut + 1))};
  if (rec[0].empty() && rec[1].empty()) return 0;
  std::string text;
  kelv::csvparser::Writer w(text);
  if (!w.Write(rec)) return 0;
  Reader back{std::string_view(text)};
  Reader::Result res;
  back.Read(res);
  // CR LF inside a field reads back as LF.
  if (in.find('\r') != std::string_view::npos) return 0;
  if (!res.ok() || res.fields.size() != 2 || res.fields[0] != rec[0] || res.fields[1] != rec[1])
    std::abort();
  return 0;
}
