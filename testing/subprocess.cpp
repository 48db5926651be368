#include "testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for the child up to `grace`, then kills it. Returns the status.
int reap(pid_t pid, std::chrono::milliseconds grace) {
  auto end = Clock::now() + grace;
  int raw = 0;
  for (;;) {
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return statusOf(raw);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return statusOf(raw);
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

// fork + exec with the three standard streams on pipes (err < 0: stderr is inherited).
base::Result<pid_t> startChild(const std::vector<std::string>& argv, Pipes& p, bool captureErr) {
  if (argv.empty()) return base::fail("subprocess: empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (pipe2(p.in, O_CLOEXEC) < 0 || pipe2(p.out, O_CLOEXEC) < 0 ||
      (captureErr && pipe2(p.err, O_CLOEXEC) < 0)) {
    int e = errno;
    p.closeAll();
    return base::fail(base::Error::fromErrno("subprocess: pipe", e));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    p.closeAll();
    return base::fail(base::Error::fromErrno("subprocess: fork", e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(p.in[0], 0);
    dup2(p.out[1], 1);
    if (captureErr) dup2(p.err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    const char msg[] = "subprocess: exec failed\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    _exit(127);
  }
  ::close(p.in[0]);
  ::close(p.out[1]);
  p.in[0] = p.out[1] = -1;
  if (captureErr) {
    ::close(p.err[1]);
    p.err[1] = -1;
  }
  return pid;
}

}  // namespace

base::Result<RunResult> run(const std::vector<std::string>& argv, std::string_view input,
                            std::chrono::milliseconds timeout) {
  // A child that exits before reading all of its input must not take the test down with it.
  signal(SIGPIPE, SIG_IGN);
  Pipes p;
  auto pid = startChild(argv, p, true);
  if (!pid) return std::unexpected(pid.error());
  RunResult res;
  fcntl(p.in[1], F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(p.in[1]);
    p.in[1] = -1;
  }
  std::size_t written = 0;
  auto end = Clock::now() + timeout;
  bool timedOut = false;
  while (p.out[0] >= 0 || p.err[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}, {p.in[1], POLLOUT, 0}};
    int n = poll(fds, 3, int(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (fds[2].revents != 0 && p.in[1] >= 0) {
      ssize_t w = write(p.in[1], input.data() + written, input.size() - written);
      if (w > 0) written += std::size_t(w);
      if (w < 0 || written == input.size()) {
        ::close(p.in[1]);
        p.in[1] = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? p.out[0] : p.err[0];
      if (fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? res.out : res.err).append(buf, std::size_t(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  p.closeAll();
  res.status = reap(*pid, timedOut ? std::chrono::milliseconds(0) : std::chrono::seconds(5));
  if (timedOut) return base::failf("subprocess: {} did not finish in time", argv[0]);
  return res;
}

base::Result<Child> Child::spawn(const std::vector<std::string>& argv) {
  Pipes p;
  auto pid = startChild(argv, p, false);
  if (!pid) return std::unexpected(pid.error());
  Child c;
  c.pid_ = *pid;
  c.out_ = p.out[0];
  c.in_ = p.in[1];
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      in_(std::exchange(o.in_, -1)),
      status_(o.status_),
      buffer_(std::move(o.buffer_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    in_ = std::exchange(o.in_, -1);
    status_ = o.status_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

Child::~Child() { stop(); }

base::Result<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return base::fail("subprocess: end of output");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return base::fail("subprocess: no line in time");
    pollfd fd{out_, POLLIN, 0};
    int n = poll(&fd, 1, int(left.count()));
    if (n < 0 && errno != EINTR)
      return base::fail(base::Error::fromErrno("subprocess: poll", errno));
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = read(out_, buf, sizeof buf);
    if (r > 0) {
      buffer_.append(buf, std::size_t(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(out_);
      out_ = -1;
    }
  }
}

int Child::stop() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    status_ = reap(std::exchange(pid_, -1), std::chrono::seconds(3));
  }
  return status_;
}

}  // namespace kvtest
