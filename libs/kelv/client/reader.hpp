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
  // Whether SendTo can move this reader's bytes inside the kernel: for a reader that reads a
  // file with an offset of its own rather than the descriptor's file offset (which every
  // duplicate of the descriptor shares, so another reader could move it meanwhile).
  virtual bool CanSendTo() const { return false; }
  // Moves the rest of the data into the descriptor `out` inside the kernel. True when all of it
  // went; false when the kernel could not, and the writer then goes on with Read from wherever
  // this stopped; an error when the data itself is wrong.
  virtual base::Result<bool> SendTo(int out) {
    (void)out;
    return false;
  }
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
