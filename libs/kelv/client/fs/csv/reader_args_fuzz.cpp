// Reads the CSV options from arbitrary XML: a refusal leaves them incomplete, accepted options
// hold what a reader needs, and a reader set up with them reads the rest of the input (after a
// NUL byte) without fault.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libs/kelv/client/fs/csv/reader.hpp"
#include "libs/kelv/client/fs/csvparser/utf8.hpp"

namespace {

using namespace kelv::client;

class TextStream final : public ReadCloser {
 public:
  explicit TextStream(std::string_view text) : text_(text) {}
  base::Result<std::size_t> Read(std::span<char> b) override {
    const std::size_t n = std::min(b.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, b.data());
    pos_ += n;
    return n;
  }
  base::Result<void> Close() override { return {}; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::size_t chars(std::string_view s) { return kelv::csvparser::RuneCount(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string_view xml = in.substr(0, cut);
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata))
    return 0;
  fs::csv::ReaderArgs args = fs::csv::ReaderArgs::Defaults();
  auto r = args.UnmarshalXML(doc.document_element());
  if (!r) {
    if (args.unmarshaled || r.error().text().empty()) std::abort();
    return 0;
  }
  if (!args.unmarshaled || chars(args.QuoteCharacter) > 1 ||
      chars(args.QuoteEscapeCharacter) != 1) {
    std::abort();
  }
  for (char c : args.FileHeaderInfo) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  if (cut == std::string_view::npos) return 0;
  fs::csv::Reader rd(std::make_unique<TextStream>(in.substr(cut + 1)), args, 1);
  if (rd.Start()) {
    for (int n = 0; n < 10000; ++n) {
      auto row = rd.Read();
      if (!row) break;
    }
  }
  (void)rd.Close();
  return 0;
}
