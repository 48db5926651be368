#pragma once
// What the Put benchmarks share: the object data, a scratch directory in memory, a reader over a
// descriptor, and rounds that alternate the client with its baseline.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "libs/kelv/client/reader.hpp"

namespace kvbench {

// `size` bytes of a fixed pattern, the same in every benchmark.
inline std::string PatternData(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  return data;
}

// A new directory <prefix>-XXXXXX below /dev/shm (below /tmp where there is none), so that the
// source files are read from memory; empty when it cannot be made.
inline std::string ScratchDir(const std::string& prefix) {
  const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string dir = base + "/" + prefix + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {};
  return dir;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Reads a descriptor with read(2). It names no descriptor to the client (NativeFd stays -1), so
// Put copies the bytes through its own buffer.
class FdReader final : public kelv::client::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::fail("read", errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// Runs `first` and `second` once a round, alternating which goes first, so that neither always
// meets the server right after the other's load; a round starts only while `more()` holds.
template <class First, class Second, class More>
void AlternateRounds(int rounds, First first, Second second, More more) {
  for (int round = 0; round < rounds && more(); ++round) {
    if (round % 2 == 0) {
      first();
      second();
    } else {
      second();
      first();
    }
  }
}

}  // namespace kvbench
