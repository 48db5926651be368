/*
 * Checks the numbers and the text of the answer directly, then runs the object on a private bus
 * with a service and a client connection, so that calls pass through real D-Bus messages. The bus
 * test registers once, calls the methods with the right arguments, with wrong counts of arguments
 * and with a misspelt name, and last reads the introspection document.
 */
#include "vantel-api/src/self_configuration/self_configuration.hpp"

#include <gtest/gtest.h>

#include "testing/private_bus.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::self_configuration {
namespace {

constexpr std::chrono::seconds kTimeout{10};

TEST(SelfConfiguration, DecimalAndAverage) {
  EXPECT_EQ(decimal_text(0), "0");
  Timing big = ~Timing{0};
  EXPECT_EQ(decimal_text(big), "340282366920938463463374607431768211455");
  RequestTimings timings;
  EXPECT_EQ(self_configuration_get(timings),
            std::make_pair(1, std::string(R"({"data":{"average":0,"description":"Average time )"
                                          R"(required for last 0 get requests"}})")));
  // Here big / 2 is 2^127 - 1, so the sum is 2^128 - 3 and still fits in 128 bits. Divided by 3 it
  // leaves a remainder of 1, which is cut off.
  timings.get_requests = {big / 2, big / 2 - 2, 1};
  EXPECT_EQ(self_configuration_get(timings).second,
            R"({"data":{"average":113427455640312821154458202477256070484,"description":)"
            R"("Average time required for last 3 get requests"}})");
}

TEST(SelfConfiguration, AnswersOnTheBus) {
  auto bus = kvtest::PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error().text();
  auto service = dbus::Connection::openAddress((*bus)->address());
  auto client = dbus::Connection::openAddress((*bus)->address());
  ASSERT_TRUE(service && client);
  util::LogCapture capture;
  // The capture has to be in place by now, as the registration logs at once. The exact comparison
  // below also shows that no failure line was logged.
  serve_self_configuration_object(*service, std::make_shared<RequestTimings>());
  EXPECT_EQ(capture.records("vantel_api::self_configuration"),
            (std::vector<util::LogRecord>{{util::LogLevel::Debug, "vantel_api::self_configuration",
                                           "Self configuration - Registered DBus object"}}));
  const std::string dest = (*service)->uniqueName();
  const std::string path(object_path);
  const std::string iface(interface_name);
  const std::string a = "a", one = "1";
  auto call4 = [&](const char* method) {
    return (*client)->call({dest, path, iface, method}, kTimeout, a, one, a, a);
  };
  auto call3 = [&](const char* method) {
    return (*client)->call({dest, path, iface, method}, kTimeout, a, one, a);
  };
  for (const char* m : {"Set", "Add", "Remove", "TriggerAction"}) {
    auto r = call4(m);
    ASSERT_TRUE(r) << m << ": " << r.error().text();
    EXPECT_EQ((r->values<std::int32_t, std::string>().value()),
              std::make_tuple(0, std::string(not_found_reply)))
        << m;
  }
  for (const char* m : {"Backup", "Restore"}) {
    auto r = call3(m);
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(std::get<1>(r->values<std::int32_t, std::string>().value()), not_found_reply);
  }
  auto got = call4("Get");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(got->values<std::int32_t, std::string>().value()), 1);
  // The counts are swapped here: Backup gets four strings, then Set and Get get three. The error
  // shows that no handler answered, as even the not-found handler sends a normal reply.
  for (int i = 0; i < 3; ++i) {
    auto r = i == 0 ? call4("Backup") : call3(i == 1 ? "Set" : "Get");
    ASSERT_FALSE(r);
    EXPECT_EQ(dbus::errorName(r.error()), "org.freedesktop.DBus.Error.InvalidArgs");
  }
  auto lower = call4("get");
  ASSERT_FALSE(lower);
  EXPECT_EQ(dbus::errorName(lower.error()), "org.freedesktop.DBus.Error.UnknownMethod");
  auto intro =
      (*client)->call({dest, path, "org.freedesktop.DBus.Introspectable", "Introspect"}, kTimeout);
  ASSERT_TRUE(intro);
  const std::string doc = intro->value<std::string>().value_or("");
  std::size_t at = doc.find("<interface name=\"com.quarn.Vantel1\">");
  ASSERT_NE(at, std::string::npos) << doc;
  // Each search starts where the last one hit, so the methods must appear in this order. Starting
  // at the interface's own tag keeps out names that stand before it.
  for (const char* m : {"Get", "Set", "Add", "Remove", "Backup", "Restore", "TriggerAction"}) {
    const std::size_t next = doc.find(std::string("<method name=\"") + m + "\">", at);
    ASSERT_NE(next, std::string::npos) << m << " in " << doc;
    at = next;
  }
  const std::size_t backup = doc.find("<method name=\"Backup\">");
  // Cut down to Backup's own element, since other methods do have a "path" argument.
  const std::string block = doc.substr(backup, doc.find("</method>", backup) - backup);
  EXPECT_EQ(block.find("name=\"path\""), std::string::npos) << block;
  EXPECT_NE(block.find("name=\"request\""), std::string::npos) << block;
}

}  // namespace
}  // namespace vantel_api::self_configuration
