// The whole query over random CSV: the text before the first \x01 is the condition, the rest the
// object's data; whatever comes out, the queue closes, the stream is closed once, and at most one
// error arrives, last.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/kelv/client/fs/fs_select.hpp"

namespace {

class Stream final : public kelv::client::ReadCloser {
 public:
  Stream(std::string_view t, bool* closed) : text_(t), closed_(closed) {}
  base::Result<std::size_t> Read(std::span<char> b) override {
    // Short reads of varying size, like a file read in pieces.
    const std::size_t n = std::min({b.size(), text_.size() - pos_, std::size_t{1} + pos_ % 7000});
    std::copy_n(text_.data() + pos_, n, b.data());
    pos_ += n;
    return n;
  }
  base::Result<void> Close() override {
    if (*closed_) std::abort();
    *closed_ = true;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool* closed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelv::client;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\x01');
  if (cut == std::string_view::npos) return 0;
  const std::string cond(in.substr(0, cut));
  if (!fs::sql::CheckCondition(cond)) return 0;
  auto sel = fs::FsSelect::New("select * from s3object where (" + cond + ")");
  if (!sel) return 0;
  bool closed = false;
  if (!(*sel)->Open(std::make_unique<Stream>(in.substr(cut + 1), &closed), 2)) {
    if (!closed) std::abort();
    return 0;
  }
  auto ch = (*sel)->Evaluate();
  bool sawError = false;
  while (auto r = ch->recv()) {
    if (sawError) std::abort();
    sawError = r->Err.has_value();
  }
  (void)(*sel)->Close();
  if (!closed) std::abort();
  return 0;
}
