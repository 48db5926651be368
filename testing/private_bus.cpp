#include "testing/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace kvtest {

namespace {

// The bus configuration, shared with with-private-bus.sh; "@DIR@" stands for the bus's directory.
constexpr const char* kConfigTemplate = KV_PRIVATE_BUS_CONF;

constexpr const char* kVars[] = {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"};

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kv-bus-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::fail(base::Error::fromErrno("private bus: mkdtemp", errno));
  }
  bus->dir_ = tmpl;
  std::string conf = bus->dir_ + "/bus.conf";
  {
    std::ifstream in(kConfigTemplate);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return base::failf("private bus: cannot read {}", kConfigTemplate);
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
      text.replace(at, 5, bus->dir_);
    }
    std::ofstream f(conf);
    f << text;
    if (!f) return base::fail("private bus: cannot write the configuration");
  }

  // The daemon's own complaints (such as an fd limit it may not raise) go to its log.
  int log = ::open((bus->dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int out[2];
  if (log < 0 || pipe2(out, O_CLOEXEC) < 0) {
    int e = errno;
    if (log >= 0) ::close(log);
    return base::fail(base::Error::fromErrno("private bus: pipe", e));
  }
  std::string confArg = "--config-file=" + conf;
  const char* argv[] = {"dbus-daemon", confArg.c_str(), "--nofork", "--print-address", nullptr};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    ::close(log);
    return base::fail(base::Error::fromErrno("private bus: fork", e));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    dup2(log, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(out[1]);
  ::close(log);
  bus->pid_ = pid;

  // The daemon prints its address once it listens.
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    int n = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    char buf[512];
    ssize_t r = n > 0 ? read(out[0], buf, sizeof buf) : -1;
    if (r <= 0) {
      ::close(out[0]);
      return base::fail("private bus: dbus-daemon did not start");
    }
    line.append(buf, std::size_t(r));
  }
  ::close(out[0]);
  bus->address_ = line.substr(0, line.find('\n'));

  Saved* saved[] = {&bus->savedSession_, &bus->savedSystem_};
  for (int i = 0; i < 2; ++i) {
    if (const char* v = getenv(kVars[i])) *saved[i] = {true, v};
    setenv(kVars[i], bus->address_.c_str(), 1);
  }
  bus->exported_ = true;
  return bus;
}

void PrivateBus::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int raw = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pid_t r = 0;
    while ((r = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
  }
  if (exported_) {
    exported_ = false;
    const Saved* saved[] = {&savedSession_, &savedSystem_};
    for (int i = 0; i < 2; ++i) {
      if (saved[i]->set) {
        setenv(kVars[i], saved[i]->value.c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

PrivateBus::~PrivateBus() { stop(); }

}  // namespace kvtest
