#pragma once
// Test support: one real D-Bus connection to a private bus, started once per test process, for
// the units' backend handles (which only keep a reference to it).

#include <gtest/gtest.h>

#include <memory>

#include "testing/private_bus.hpp"
#include "vantel-api/src/model/bus_connection.hpp"

namespace vantel_api::model::testing {

inline SharedBusConnection test_connection() {
  static std::unique_ptr<kvtest::PrivateBus> bus;
  static SharedBusConnection connection;
  if (!connection) {
    auto started = kvtest::PrivateBus::start();
    EXPECT_TRUE(started.has_value()) << started.error().text();
    if (!started) return nullptr;
    bus = std::move(*started);
    auto opened = dbus::Connection::openAddress(bus->address());
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    if (opened) connection = std::move(*opened);
  }
  return connection;
}

}  // namespace vantel_api::model::testing
