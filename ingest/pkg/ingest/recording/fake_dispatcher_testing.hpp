#pragma once
// Test support: a Dispatcher that records every object it is handed and then does what a worker
// would (rewind, read to the end, release), and a temporary directory and log capture.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "ingest/pkg/ingest/recording/storage_segment.hpp"
#include "ingest/pkg/ingest/recording/upload.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest::testing {

struct Handed {
  std::string kind;  // "attributes", "index" or "chunk"
  std::string key;
  Metadata metadata;
  std::int64_t size = 0;
  const uploadSettings* settings = nullptr;
  std::string body;
  std::string lost;  // why a worker would lose it; empty when it was read
};

class FakeDispatcher : public Dispatcher {
 public:
  void GetStatistics(Metadata&, std::string_view) override {}
  base::Result<void> Start() override { return {}; }
  void Stop() override {}

  base::Result<void> PrepareUpload(std::shared_ptr<Uploadable> u, UploadSettingsPtr s) override {
    Handed h;
    if (dynamic_cast<IndexFile*>(u.get())) {
      h.kind = "index";
    } else if (dynamic_cast<UploadFile*>(u.get())) {
      h.kind = "attributes";
    } else {
      h.kind = "chunk";
    }
    h.key = u->getUploadPath();
    h.metadata = u->getAttributes();
    h.size = u->getSize();
    h.settings = s.get();
    {
      std::unique_lock lk(mu);
      ++entered[h.kind];
      cv.notify_all();
      cv.wait(lk, [&] { return !blocked.contains(h.kind); });
    }
    auto off = u->Rewind();
    if (!off || *off != 0) {
      h.lost = off ? "offset not 0" : off.error().text();
    } else {
      char buf[256];
      for (;;) {
        auto n = u->Read(buf);
        if (!n) {
          h.lost = n.error().text();
          break;
        }
        if (*n == 0) break;
        h.body.append(buf, *n);
      }
    }
    u->uploadFinished();
    std::lock_guard lk(mu);
    handed.push_back(std::move(h));
    cv.notify_all();
    return {};
  }

  // Hand-overs of this kind wait until released.
  void block(const std::string& kind) {
    std::lock_guard lk(mu);
    blocked.insert(kind);
  }
  void release(const std::string& kind) {
    std::lock_guard lk(mu);
    blocked.erase(kind);
    cv.notify_all();
  }
  void waitEntered(const std::string& kind, int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered[kind] >= n; });
  }
  std::vector<Handed> all() {
    std::lock_guard lk(mu);
    return handed;
  }
  std::vector<Handed> take() {
    std::lock_guard lk(mu);
    return std::exchange(handed, {});
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> blocked;
  std::map<std::string, int> entered;
  std::vector<Handed> handed;
};

// Captures the ingest log (journal form, level Debug) for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : file(std::tmpfile()) {
    // The logger writes through the descriptor while text() rewinds and reads through the FILE:
    // both share one offset, so without O_APPEND a line written during a read lands at the
    // start of the file over earlier lines.
    ::fcntl(::fileno(file), F_SETFL, ::fcntl(::fileno(file), F_GETFL) | O_APPEND);
    SetLogger(
        std::make_shared<kelv::logger::SystemdLogger>(kelv::logger::Level::Debug, ::fileno(file)));
  }
  ~LogCapture() {
    SetLogger(nullptr);
    std::fclose(file);
  }
  std::string text() {
    std::string out;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
  bool has(const std::string& line) { return text().find(line) != std::string::npos; }
  // A worker logs what it lost after counting it, so a test that saw the count waits for the line.
  bool await(const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!has(line)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::FILE* file;
};

using kvtest::TempDir;

inline int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

inline DispatcherLookup fixed(std::shared_ptr<Dispatcher> d) {
  return [d](const std::string&) -> base::Result<DispatcherPtr> { return d; };
}

}  // namespace kelv::ingest::testing
