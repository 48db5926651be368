/*
 * Creates, deletes and locates a named certificate set through a D-Bus service on the system bus.
 * Each public function opens its own connection, hands it to a ConnectionGuard and makes one
 * method call, so no connection state carries over between calls. Failures to open or call come
 * back as error results.
 */
#include "ingest/pkg/ingest/auth/certset.hpp"

#include <fmt/format.h>

#include "ingest/pkg/ingest/common/log.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest {

namespace {

dbus::Callee callee(const char* member) {
  return {"com.quarn.Morvane", "/com/quarn/Morvane", "com.quarn.Morvane", member};
}

// Closes the connection on every way out.
struct ConnectionGuard {
  // Holding a share keeps the connection alive until the destructor has closed it. The result of
  // close is dropped, since a destructor has no way to return it.
  std::shared_ptr<dbus::Connection> bus;
  ~ConnectionGuard() {
    if (bus) (void)bus->close();
  }
};

}  // namespace

base::Result<void> CreateCertSet(const std::string& name) {
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) return base::fail(bus.error());
  ConnectionGuard guard{*bus};
  auto reply = (*bus)->call(callee("CertSetCreateUnpriv"), {}, name, std::string("kelv-ingest"),
                            std::string("client"), std::string("http"));
  if (reply) return {};
  const std::string& text = reply.error().text();
  Log()->Debug("The error is {}", text);
  // An existing set is recognised by this message alone, name included. If the service worded it
  // differently, creating the same set twice would become a failure.
  if (text.find(fmt::format("Certificate set name '{}' exists", name)) != std::string::npos) {
    return {};
  }
  Log()->Warning("can not create the certset: {}", text);
  return base::fail(reply.error());
}

base::Result<void> DeleteCertSet(const std::string& name) {
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) {
    Log()->Warning("can not delete cert-set {}: {}", name, bus.error().text());
    return base::fail(bus.error());
  }
  ConnectionGuard guard{*bus};
  auto reply = (*bus)->call(callee("CertSetDeleteUnpriv"), {}, name);
  if (!reply) return base::fail(reply.error());
  return {};
}

base::Result<std::string> GetCertSetPath(const std::string& name) {
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) {
    Log()->Warning("could not get path for {}, {}", name, bus.error().text());
    return base::fail(bus.error());
  }
  ConnectionGuard guard{*bus};
  auto reply = (*bus)->call(callee("CertSetGetPath"), {}, name);
  if (!reply) {
    Log()->Warning("get cert path cmd failure, {}", reply.error().text());
    return base::fail(reply.error());
  }
  // A successful call can still carry something other than one string, which is reported as an
  // error of its own.
  auto path = reply->value<std::string>();
  if (!path) {
    Log()->Warning("could not store the cert path, {}", path.error().text());
    return base::fail(path.error());
  }
  return *path;
}

}  // namespace kelv::ingest
