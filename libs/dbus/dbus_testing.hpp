#pragma once
// What the tests of the D-Bus layer share: a private bus for each test suite and a connection of
// our own to it for each test, calls made from a python3-dbus client or a python peer in the
// background (test_peer.py), and a program loop of its own for SocketWatch.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/dbus/dbus.hpp"
#include "testing/private_bus.hpp"
#include "testing/subprocess.hpp"

namespace dbus {

using json = nlohmann::json;

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kPeer = std::string(KV_SOURCE_DIR) + "/libs/dbus/test_peer.py";

// A method without arguments that answers `text`.
inline Method answering(std::string name, std::string text) {
  return {.name = std::move(name), .in = "", .out = "s", .handler = [text](Call c) {
            (void)c.reply(text);
          }};
}

// A program loop of its own for SocketWatch: one thread that polls the descriptor it was given
// and runs the waiting `ready` once it is readable. Held, it runs nothing (a loop that is busy
// with other work for a long time).
class PollWatch : public SocketWatch {
 public:
  PollWatch() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { loop(); }) {}
  ~PollWatch() override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    poke();
    thread_.join();
    ::close(wake_);
  }
  void watchReadable(int fd, std::function<void()> ready) override {
    {
      std::lock_guard lk(mu_);
      fd_ = fd;
      ready_ = std::move(ready);
    }
    poke();
  }
  void forget() override {
    {
      std::lock_guard lk(mu_);
      forgotten_ = true;
      ready_ = nullptr;
    }
    poke();
  }
  void hold(bool held) {
    {
      std::lock_guard lk(mu_);
      held_ = held;
    }
    poke();
  }
  bool forgotten() {
    std::lock_guard lk(mu_);
    return forgotten_;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void loop() {
    for (;;) {
      int fd = -1;
      {
        std::lock_guard lk(mu_);
        if (done_) return;
        if (ready_ && !held_) fd = fd_;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      if ((p[1].revents & POLLIN) != 0) {
        std::uint64_t n;
        while (::read(wake_, &n, sizeof n) > 0) {
        }
      }
      if (p[0].revents == 0) continue;
      std::function<void()> ready;
      {
        std::lock_guard lk(mu_);
        if (held_) continue;
        ready = std::move(ready_);
        ready_ = nullptr;
      }
      if (ready) ready();
    }
  }
  std::mutex mu_;
  int fd_ = -1;
  std::function<void()> ready_;
  bool held_ = false;
  bool forgotten_ = false;
  bool done_ = false;
  int wake_;
  std::thread thread_;
};

class DbusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = kvtest::PrivateBus::start();
    ASSERT_TRUE(b) << b.error().text();
    bus_ = std::move(*b);
  }
  static void TearDownTestSuite() { bus_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(bus_);
    auto c = Connection::openAddress(bus_->address());
    ASSERT_TRUE(c) << c.error().text();
    conn = *c;
    me = conn->uniqueName();
  }
  void TearDown() override {
    if (conn) {
      EXPECT_TRUE(conn->close());
    }
  }

  // One python call description addressed to our connection.
  json to(const std::string& path, const std::string& iface, const std::string& member,
          const std::string& sig = "", json args = json::array()) const {
    return {{"dest", me},       {"path", path}, {"iface", iface},
            {"member", member}, {"sig", sig},   {"args", std::move(args)}};
  }
  // Runs the calls from a python3-dbus client; returns {"unique", "results"}.
  static json python(const std::vector<json>& calls, bool concurrent = false) {
    json request = {{"concurrent", concurrent}, {"calls", json(calls)}};
    using namespace std::chrono_literals;
    auto r = kvtest::run({kPython, kPeer, "calls"}, request.dump(), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return json::object();
    EXPECT_EQ(r->status, 0) << r->err;
    return json::parse(r->out, nullptr, false);
  }
  // A python peer in the background, once it has printed its first line.
  static kvtest::Child peer(std::vector<std::string> args, std::string* firstLine = nullptr) {
    args.insert(args.begin(), {kPython, kPeer});
    auto c = kvtest::Child::spawn(args);
    EXPECT_TRUE(c);
    auto line = c->readLine();
    EXPECT_TRUE(line) << line.error().text();
    if (firstLine != nullptr && line) *firstLine = *line;
    return std::move(*c);
  }
  std::shared_ptr<Connection> client() const {
    auto c = Connection::openAddress(bus_->address());
    EXPECT_TRUE(c);
    return *c;
  }

  static inline std::unique_ptr<kvtest::PrivateBus> bus_;
  std::shared_ptr<Connection> conn;
  std::string me;
};

inline json error(const std::string& name, const std::string& message) {
  return {{"error", name}, {"message", message}};
}
inline json reply(json values) { return {{"reply", std::move(values)}}; }

}  // namespace dbus
