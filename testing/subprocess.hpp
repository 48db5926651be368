#pragma once
// Child processes for tests: run a command to its end, or keep a peer running in the background.
// Every child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so a test
// that crashes leaves no peer behind; start children from the test's main thread. Every peer
// launcher (dbus-daemon, moto, Azurite, nginx, the Python fakes) is built on these two.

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

// The interpreter with the reference libraries (python3-dbus, jsonschema, ruamel.yaml, PyYAML):
// Debian's, not whichever python3 comes first in PATH.
inline const std::string kPython = "/usr/bin/python3";

// Runs `script` under kPython with `args` as sys.argv[1:] and `input` on its stdin.
base::Result<RunResult> python(std::string_view script, std::string_view input = {},
                               const std::vector<std::string>& args = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(120));

struct ChildOptions {
  // "NAME=value" entries that the child sees over this process's environment.
  std::vector<std::string> env = {};
  // Standard error on a pipe, read beside standard output (see err()); else it is inherited.
  bool captureStderr = false;
  // Or: standard error appended to this file.
  std::string stderrFile = {};
};

// A background process whose stdout (and, if asked, stderr) is read as it comes; its stdin is a
// pipe that is closed when the child is finished or stopped. Stopped (SIGTERM, then SIGKILL) when
// the object goes away.
class Child {
 public:
  static base::Result<Child> spawn(const std::vector<std::string>& argv,
                                   const ChildOptions& options = {});
  Child() = default;  // no process
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // The next line of stdout without its line feed; an error at end of file or after `timeout`.
  base::Result<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until stdout holds `text`; false at the end of the output or after `timeout`.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `sig` to the child.
  void signal(int sig) const;
  // Closes stdin, reads stdout and stderr to their end and reaps the child, which must end by
  // itself within `timeout` (else it is killed; the default is generous, as a test under load or
  // ASan starts and ends slowly). Returns its status (as in RunResult).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Stops the child: closes stdin, sends SIGTERM and reads its output until it has ended (SIGKILL
  // after 10 s). Returns its status (as in RunResult). Idempotent.
  int stop();

  // Everything read so far.
  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  // Waits up to `timeout` for output and reads what there is; false once no pipe is left open.
  bool pump(std::chrono::milliseconds timeout);
  void closeAll();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
  std::size_t lineAt_ = 0;  // where readLine goes on in out_
};

}  // namespace kvtest
