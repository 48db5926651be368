/*
 * Starts children by fork and exec with their standard streams on pipes. run() feeds the input,
 * collects the output and reaps the child in one call; Child keeps the process and buffers its
 * output across calls. Both start through startChild() and end through reap(). In a Child, pid_ >
 * 0 means a process still to be reaped, and -1 marks a closed descriptor. Its pipes are read only
 * while one of its methods runs, so a talkative peer can block on a full pipe between calls.
 */
#include "testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

// A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, as a shell reports it.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for the child up to `grace`, then kills it. Returns the status. `wait` passes the time
// between two looks (it waits up to the time it is given).
template <class Wait>
int reap(pid_t pid, std::chrono::milliseconds grace, Wait wait) {
  auto end = Clock::now() + grace;
  int raw = 0;
  for (;;) {
    // This look comes before the deadline check, so even with a grace of 0 a child that has
    // already ended gives its own status.
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return statusOf(raw);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= end) break;
    wait(std::chrono::milliseconds(2));
  }
  // The child has not been reaped yet, so its pid cannot belong to another process.
  kill(pid, SIGKILL);
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return statusOf(raw);
}

int reap(pid_t pid, std::chrono::milliseconds grace) {
  return reap(pid, grace, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  void closeAll() {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  }
};

// The environment of a child: this process's, with the entries of `extra` replacing or adding
// variables of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: an extra "A=2" drops an inherited "A=1" but keeps "AB=1".
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used; exec
// needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// fork + exec with stdin and stdout on pipes; stderr on a pipe (captureStderr), appended to
// stderrFile, or inherited.
base::Result<pid_t> startChild(const std::vector<std::string>& argv, const ChildOptions& options,
                               Pipes& p) {
  if (argv.empty()) return base::fail("subprocess: empty command");
  // Copies, as exec takes writable char pointers. They are built before the fork because the child
  // must not allocate memory.
  std::vector<std::string> argText = argv;
  std::vector<std::string> envText = childEnvironment(options.env);
  const std::vector<char*> args = pointers(argText);
  const std::vector<char*> envp = pointers(envText);
  int errFile = -1;
  if (!options.stderrFile.empty()) {
    errFile = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (errFile < 0) return base::fail(base::Error::fromErrno("subprocess: open", errno));
  }
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // the end of output. The copies dup2 makes below do not carry the flag, so they survive exec.
  if (pipe2(p.in, O_CLOEXEC) < 0 || pipe2(p.out, O_CLOEXEC) < 0 ||
      (options.captureStderr && pipe2(p.err, O_CLOEXEC) < 0)) {
    // Saved first, since the closes below may change errno.
    int e = errno;
    p.closeAll();
    if (errFile >= 0) ::close(errFile);
    return base::fail(base::Error::fromErrno("subprocess: pipe", e));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    p.closeAll();
    if (errFile >= 0) ::close(errFile);
    return base::fail(base::Error::fromErrno("subprocess: fork", e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that case.
    if (getppid() != parent) _exit(127);
    dup2(p.in[0], 0);
    dup2(p.out[1], 1);
    if (options.captureStderr) dup2(p.err[1], 2);
    if (errFile >= 0) dup2(errFile, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec. A SIGTERM left blocked would never reach the peer, and stop()
    // would have to wait for its SIGKILL.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(args[0], args.data(), envp.data());
    const char msg[] = "subprocess: exec failed\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be flushed twice.
    _exit(127);
  }
  if (errFile >= 0) ::close(errFile);
  ::close(p.in[0]);
  ::close(p.out[1]);
  // The parent must give up the child's ends: while it held the write end of stdout itself,
  // reading would never come to an end.
  p.in[0] = p.out[1] = -1;
  if (options.captureStderr) {
    ::close(p.err[1]);
    p.err[1] = -1;
  }
  return pid;
}

// Reads what `fd` has into `to`; closes it (fd = -1) at its end or on an error.
void readInto(int& fd, std::string& to) {
  char buf[8192];
  ssize_t r = read(fd, buf, sizeof buf);
  if (r > 0) {
    to.append(buf, std::size_t(r));
  } else if (r == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

std::chrono::milliseconds leftUntil(Clock::time_point end) {
  // Never below 0, because poll takes a negative timeout as waiting without limit.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

}  // namespace

base::Result<RunResult> run(const std::vector<std::string>& argv, std::string_view input,
                            std::chrono::milliseconds timeout) {
  // A child that exits before reading all of its input must not take the test down with it.
  signal(SIGPIPE, SIG_IGN);
  Pipes p;
  auto pid = startChild(argv, {.captureStderr = true}, p);
  if (!pid) return std::unexpected(pid.error());
  RunResult res;
  // A blocking write of a large input could deadlock with a child that is itself stuck writing
  // output nobody reads.
  fcntl(p.in[1], F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(p.in[1]);
    p.in[1] = -1;
  }
  std::size_t written = 0;
  auto end = Clock::now() + timeout;
  bool timedOut = false;
  // The loop ends when both outputs are closed, not when the child exits; a grandchild that holds
  // them open keeps it going until the timeout.
  while (p.out[0] >= 0 || p.err[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // poll skips negative descriptors, so closed pipes need no special case.
    pollfd fds[3] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}, {p.in[1], POLLOUT, 0}};
    int n = poll(fds, 3, int(left.count()));
    if (n < 0 && errno != EINTR) break;
    // Any event counts, also the error reported once the child has closed its stdin: the write
    // then fails and the pipe is closed.
    if (fds[2].revents != 0 && p.in[1] >= 0) {
      ssize_t w = write(p.in[1], input.data() + written, input.size() - written);
      if (w > 0) written += std::size_t(w);
      if (w < 0 || written == input.size()) {
        ::close(p.in[1]);
        p.in[1] = -1;
      }
    }
    if (p.out[0] >= 0 && fds[0].revents != 0) readInto(p.out[0], res.out);
    if (p.err[0] >= 0 && fds[1].revents != 0) readInto(p.err[0], res.err);
  }
  p.closeAll();
  // After a timeout there is no grace. Otherwise the child has closed its outputs and gets 5 s to
  // exit.
  res.status = reap(*pid, timedOut ? std::chrono::milliseconds(0) : std::chrono::seconds(5));
  if (timedOut) return base::failf("subprocess: {} did not finish in time", argv[0]);
  return res;
}

base::Result<RunResult> python(std::string_view script, std::string_view input,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {kPython, "-c", std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input, timeout);
}

base::Result<Child> Child::spawn(const std::vector<std::string>& argv,
                                 const ChildOptions& options) {
  Pipes p;
  auto pid = startChild(argv, options, p);
  if (!pid) return std::unexpected(pid.error());
  Child c;
  c.pid_ = *pid;
  // Pipes has no destructor, so the ends taken here belong to the Child alone.
  c.outFd_ = std::exchange(p.out[0], -1);
  c.errFd_ = std::exchange(p.err[0], -1);
  c.inFd_ = std::exchange(p.in[1], -1);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      outFd_(std::exchange(o.outFd_, -1)),
      errFd_(std::exchange(o.errFd_, -1)),
      inFd_(std::exchange(o.inFd_, -1)),
      status_(o.status_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      lineAt_(o.lineAt_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Ends the process held so far before its pid and pipes are overwritten; this can take as long
    // as stop() does.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    outFd_ = std::exchange(o.outFd_, -1);
    errFd_ = std::exchange(o.errFd_, -1);
    inFd_ = std::exchange(o.inFd_, -1);
    status_ = o.status_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    lineAt_ = o.lineAt_;
  }
  return *this;
}

Child::~Child() { stop(); }

bool Child::pump(std::chrono::milliseconds timeout) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int n = poll(fds, 2, int(timeout.count()));
  // A timeout or an interrupted poll still returns true, as the pipes are open; callers check
  // their own deadline.
  if (n <= 0) return true;
  if (outFd_ >= 0 && fds[0].revents != 0) readInto(outFd_, out_);
  if (errFd_ >= 0 && fds[1].revents != 0) readInto(errFd_, err_);
  return outFd_ >= 0 || errFd_ >= 0;
}

base::Result<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are handed out before the end or the deadline is checked. A last line without
    // a line feed is not returned, but stays in out().
    if (auto nl = out_.find('\n', lineAt_); nl != std::string::npos) {
      std::string line = out_.substr(lineAt_, nl - lineAt_);
      lineAt_ = nl + 1;
      return line;
    }
    if (outFd_ < 0) return base::fail("subprocess: end of output");
    const auto left = leftUntil(end);
    if (left.count() == 0) return base::fail("subprocess: no line in time");
    pump(left);
  }
}

// Searches all output since the start, including lines readLine() has returned, and does not move
// its position.
bool Child::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    const auto left = leftUntil(end);
    // The final search is needed because the pump that saw the end may also have read the text.
    if (left.count() == 0 || !pump(left)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void Child::signal(int sig) const {
  // Without the check, a pid of -1 would signal every process this one may signal.
  if (pid_ > 0) kill(pid_, sig);
}

int Child::finish(std::chrono::milliseconds timeout) {
  // A peer that reads its stdin to the end can only finish once this is closed.
  if (inFd_ >= 0) ::close(std::exchange(inFd_, -1));
  const auto end = Clock::now() + timeout;
  while (leftUntil(end).count() > 0 && pump(leftUntil(end))) {
  }
  closeAll();
  if (pid_ > 0) {
    // Reaping gets at least 2 s: with 0.5 s left of the timeout, the grace is still 2 s.
    status_ =
        reap(std::exchange(pid_, -1), std::max(leftUntil(end), std::chrono::milliseconds(2000)));
  }
  return status_;
}

void Child::closeAll() {
  for (int* fd : {&inFd_, &outFd_, &errFd_}) {
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
}

int Child::stop() {
  if (inFd_ >= 0) ::close(std::exchange(inFd_, -1));
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Its output is read until it has ended: a peer that reports its shutdown (Azurite logs
    // "closing") would die of EPIPE on a pipe closed before, or hang on a full one.
    status_ = reap(std::exchange(pid_, -1), std::chrono::seconds(10),
                   [this](std::chrono::milliseconds d) {
                     // With no pipe left open pump() returns at once, so the sleep keeps reap()
                     // from spinning.
                     if (!pump(d)) std::this_thread::sleep_for(d);
                   });
  }
  closeAll();
  return status_;
}

}  // namespace kvtest
