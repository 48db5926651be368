#pragma once
// Test helper: routes the ingest model's log into a file for the lifetime of the object, at level
// Debug, so a test can look for a line or prove that a secret never reached the log.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ingest/pkg/ingest/common/log.hpp"

namespace kelv::ingest::testing {

class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kv-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    kelv::ingest::SetLogger(
        std::make_shared<kelv::logger::TextLogger>(kelv::logger::Level::Debug, "kelv-ingest", fd_));
  }
  ~LogCapture() {
    kelv::ingest::SetLogger(nullptr);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  void clear() const {
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace kelv::ingest::testing
