// Unix descriptors passed in method calls: owned copies, and the message's own descriptor kept
// with the message.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>

#include "libs/dbus/dbus.hpp"
#include "libs/dbus/dbus_testing.hpp"

namespace dbus {
namespace {

using namespace std::chrono_literals;

TEST_F(DbusTest, PassedFdOutlivesTheMessage) {
  char path[] = "/tmp/kv-fd-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  const std::string content = "chunk bytes \x01\x02";
  ASSERT_EQ(write(tmp, content.data(), content.size()), ssize_t(content.size()));
  ::close(tmp);

  std::promise<Fd> got;
  ASSERT_TRUE(conn->exportInterface(
      "/seg", {"x.Seg1", {{.name = "AddChunkFd", .in = "sh", .out = "b", .handler = [&](Call c) {
                             auto args = c.args<std::string, Fd>();
                             ASSERT_TRUE(args) << args.error().text();
                             (void)c.reply(false);
                             got.set_value(std::move(std::get<1>(*args)));
                           }}}}));
  json out = python({to("/seg", "x.Seg1", "AddChunkFd", "sh", {"t", {{"fd", path}}})});
  unlink(path);
  EXPECT_EQ(out["results"][0], reply({false}));
  // The python client has exited and the call is answered and released: the fd is still ours.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  Fd fd = f.get();
  ASSERT_TRUE(fd);
  EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string back(64, '\0');
  ssize_t n = pread(fd.get(), back.data(), back.size(), 0);
  ASSERT_GE(n, 0);
  back.resize(std::size_t(n));
  EXPECT_EQ(back, content);
}

// A descriptor read as the message carries it is the message's own, no copy: it stays open for
// as long as the kept message does, after the answer too, and closes with it.
TEST_F(DbusTest, KeptMessageHoldsItsDescriptorWithoutACopy) {
  char path[] = "/tmp/kv-fd-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  const std::string content = "kept bytes";
  ASSERT_EQ(write(tmp, content.data(), content.size()), ssize_t(content.size()));
  ::close(tmp);

  std::promise<std::pair<int, std::shared_ptr<const void>>> got;
  ASSERT_TRUE(conn->exportInterface(
      "/seg", {"x.Seg1", {{.name = "AddChunkFd", .in = "sh", .out = "b", .handler = [&](Call c) {
                             auto args = c.args<std::string, MessageFd>();
                             ASSERT_TRUE(args) << args.error().text();
                             auto kept = c.keep();
                             (void)c.reply(false);
                             got.set_value({std::get<1>(*args).fd, std::move(kept)});
                           }}}}));
  json out = python({to("/seg", "x.Seg1", "AddChunkFd", "sh", {"t", {{"fd", path}}})});
  unlink(path);
  EXPECT_EQ(out["results"][0], reply({false}));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [fd, kept] = f.get();
  ASSERT_GE(fd, 0);
  std::string back(64, '\0');
  ssize_t n = pread(fd, back.data(), back.size(), 0);
  ASSERT_GE(n, 0);
  back.resize(std::size_t(n));
  EXPECT_EQ(back, content);
  kept.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace dbus
