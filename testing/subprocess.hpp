#pragma once
// Child processes for tests: run a command to its end, or keep a peer running in the background.
// Every child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so a test
// that crashes leaves no peer behind; start children from the test's main thread.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.hpp"

namespace kvtest {

struct RunResult {
  int status = -1;  // the exit code, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with `input` on its stdin and collects stdout and stderr. A
// child still running after `timeout` is killed and reported as an error.
base::Result<RunResult> run(const std::vector<std::string>& argv, std::string_view input = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A background process whose stdout is read line by line; its stdin is a pipe that is closed
// when the child is stopped. Stopped (SIGTERM, then SIGKILL) when the object goes away.
class Child {
 public:
  static base::Result<Child> spawn(const std::vector<std::string>& argv);
  Child() = default;  // no process
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // The next line of stdout without its line feed; an error at end of file or after `timeout`.
  base::Result<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops the child and returns its status (as in RunResult). Idempotent.
  int stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace kvtest
