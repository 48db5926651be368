#pragma once
// The data streams of the storage client: a Reader is read to its end by Put and stays its
// owner's; a ReadCloser (what Get returns) is also closed by whoever holds it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace kelv::client {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the data (for a non-empty buf).
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  // The operating-system descriptor the bytes come from, read from its current file offset as
  // Read would; -1 when there is none. A writer may then let the kernel move the bytes.
  virtual int NativeFd() const { return -1; }
};

class ReadCloser : public Reader {
 public:
  virtual base::Result<void> Close() = 0;
};

// Reads a text held in memory (the view must outlive the reader).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads `r` to its end.
base::Result<std::string> ReadAll(Reader& r);

}  // namespace kelv::client
