// The bus's limit of pending replies, read from a dbus-daemon configuration and command line.
#include "vantel-api/src/dbus_handling/bus_limits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/private_bus.hpp"
#include "testing/temp_dir.hpp"

namespace vantel_api::dbus_handling {
namespace {

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before the code under test opens it.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string config(const std::string& body) { return "<busconfig>" + body + "</busconfig>"; }
std::string limit(const std::string& n) {
  return "<limit name=\"max_replies_per_connection\">" + n + "</limit>";
}

TEST(BusLimits, LastSettingWinsIncludesCountWhereTheyStand) {
  kvtest::TempDir dir;
  const std::filesystem::path d = dir.path;
  write(d / "inc.conf", config(limit("300")));
  write(d / "more/b.conf", config(limit("500")));
  // Written after b.conf although it sorts before it; the expected 500 comes from b.conf being
  // read last.
  write(d / "more/a.conf", config(limit("400")));
  // Sorts after both .conf files, so its 1 would win if the extension were not checked.
  write(d / "more/c.txt", config(limit("1")));
  // Includes itself, so only the depth limit ends the walk; the case below expects the 9 that
  // follows the include to be read still.
  write(d / "loop.conf", config("<include>loop.conf</include>"));
  struct Case {
    std::string body;
    std::optional<std::size_t> want;
  } cases[] = {
      {"", std::nullopt},
      {limit("50000"), 50000},
      {limit(" 64 ") + "<limit name=\"max_match_rules_per_connection\">9</limit>", 64},
      {limit("12") + limit("x"), 12},
      {limit("12") + "<include>inc.conf</include>", 300},
      {"<include>inc.conf</include>" + limit("12"), 12},
      {"<include ignore_missing=\"yes\">missing.conf</include>" + limit("7"), 7},
      {"<includedir>more</includedir>", 500},
      {"<include>loop.conf</include>" + limit("9"), 9},
  };
  // Each round overwrites bus.conf, while the files it includes stay as written above.
  for (const auto& c : cases) {
    write(d / "bus.conf", config(c.body));
    EXPECT_EQ(configured_reply_limit((d / "bus.conf").string()), c.want) << c.body;
  }
  EXPECT_EQ(configured_reply_limit((d / "none.conf").string()), std::nullopt);
  // Cut off inside a tag, so the parser rejects the file and no limit is found.
  write(d / "broken.conf", "<busconfig><limit");
  EXPECT_EQ(configured_reply_limit((d / "broken.conf").string()), std::nullopt);
}

TEST(BusLimits, ConfigurationFileOfTheDaemonsCommandLine) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literals; a plain literal converted to std::string
  // would end at the first one, leaving just the program name.
  struct Case {
    std::string cmdline;
    std::optional<std::string> want;
  } cases[] = {
      {"dbus-daemon\0--system\0--nofork\0"s, "/usr/share/dbus-1/system.conf"},
      {"/usr/bin/dbus-daemon\0--session\0--address=systemd:\0"s, "/usr/share/dbus-1/session.conf"},
      {"dbus-daemon\0--config-file=/tmp/x/bus.conf\0--print-address\0"s, "/tmp/x/bus.conf"},
      {"dbus-daemon\0--config-file\0/tmp/y.conf\0"s, "/tmp/y.conf"},
      {"dbus-daemon\0--nofork\0"s, std::nullopt},
      {"dbus-broker\0--config-file=/tmp/x\0"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon_config_file(c.cmdline), c.want) << c.cmdline;
}

// Runs the whole chain against a live daemon: process id, command line, configuration file, limit.
// As 50000 differs from the default of 128, a fallback at one of the steps cannot pass for
// success.
TEST(BusLimits, ReadFromTheRunningDaemonsConfiguration) {
  // The private test bus raises the limit to 50000 in its configuration file.
  auto bus = kvtest::PrivateBus::start();
  // ASSERT rather than EXPECT, as the next line dereferences the result.
  ASSERT_TRUE(bus) << bus.error().text();
  auto c = dbus::Connection::openAddress((*bus)->address());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(bus_reply_limit(**c), 50000u);
}

}  // namespace
}  // namespace vantel_api::dbus_handling
