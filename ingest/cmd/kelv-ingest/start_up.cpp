#include "ingest/cmd/kelv-ingest/start_up.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/cmd/kelv-ingest/default_disk.hpp"
#include "ingest/cmd/kelv-ingest/frame.hpp"
#include "ingest/cmd/kelv-ingest/process_exit.hpp"
#include "ingest/internal/dbusingest/dbusingest.hpp"
#include "ingest/internal/httpingest/fcgi_server.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"
#include "ingest/pkg/ingest/destinations/destination.hpp"
#include "ingest/pkg/ingest/destinations/destination_azure.hpp"
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"
#include "ingest/pkg/ingest/destinations/destination_s3.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/dispatch/dispatcher.hpp"
#include "libs/base/open_files.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::cmd {
namespace {

namespace in = kelv::ingest;

const std::string kBusName = "com.quarn.kelv.ingest";
constexpr std::uint32_t kDoNotQueue = 4;  // the wire value of the RequestName flag
constexpr std::uint32_t kPrimaryOwner = 1;

// The daemon's one connection, on the session or the system bus, holding the well-known name.
// A name that someone else owns ends the daemon: a second instance must not run beside it.
base::Result<std::shared_ptr<dbus::Connection>> openAndRegisterDbus(bool useSessionBus) {
  auto bus = dbus::Connection::open(useSessionBus ? dbus::Bus::Session : dbus::Bus::System);
  if (!bus) return std::unexpected(bus.error());
  PublishBus(*bus);
  // Without its bus the daemon can no longer serve: end it, so that the service manager starts
  // it again.
  (*bus)->onLost([](const base::Error& e) {
    StartupLog()->Error("lost the connection to Dbus, terminating: {}", e);
    Exit(1);
  });
  const base::Result<std::uint32_t> reply = (*bus)->requestName(kBusName, kDoNotQueue);
  if (!reply) return std::unexpected(reply.error());
  if (*reply != kPrimaryOwner) {
    StartupLog()->Error("Dbus name already taken");
    Exit(1);
  }
  return *bus;
}

// Every chunk in flight holds a descriptor, so the daemon takes all the descriptors its hard
// limit allows (systemd's soft limit of 1024 would stop it at a few hundred chunks).
void raiseOpenFileLimit() {
  const auto limit = base::raiseOpenFileLimit();
  if (!limit) {
    StartupLog()->Warning("could not raise the open-file limit: {}", limit.error());
  } else if (limit->now != limit->before) {
    StartupLog()->Debug("open-file limit raised from {} to {}", limit->before, limit->now);
  }
}

// The stored proxy of the Azure connections.
std::optional<base::Error> loadProxyConfig(const Options& o) {
  in::SetProxyConfigLocation(o.proxyConfigDir, o.proxyConfigFilename);
  auto r = in::LoadProxyConfig();
  if (r) return std::nullopt;
  return r.error();
}

std::string errorText(const std::optional<base::Error>& e) {
  return e ? e->text() : std::string("no error");
}

struct created {
  bool attempted = false;
  in::DestinationPtr dest;
  std::optional<base::Error> err;
};

void take(created& c, base::Result<in::DestinationPtr> d) {
  if (d) {
    c.dest = std::move(*d);
  } else {
    c.err = std::move(d.error());
  }
}

// The default destination named by the option `destination`.
created createDefaultDestination(const Options& o, const std::string& diskId) {
  const Options defaults;
  created c;
  const std::string& kind = o.destination;
  if (kind == "none") return c;
  if (kind == "file") {
    if (o.destinationid == diskId) {
      StartupLog()->Info("Specified destinationID '{}' is same as local disk '{}', reusing",
                         o.destinationid, diskId);
      return c;
    }
    StartupLog()->Info("Creating a File destination ");
    c.attempted = true;
    auto params = std::make_shared<in::DestinationFileParams>(
        in::DestinationFileParams{o.rootdir, o.bucketname, std::chrono::seconds(10)});
    take(c, in::CreateFileDestinationFromParams(o.destinationid, params));
    return c;
  }
  if (kind == "azure") {
    StartupLog()->Info("Creating a Azure destination");
    if (o.accesskeyid == defaults.accesskeyid || o.secretaccesskey == defaults.secretaccesskey) {
      StartupLog()->Error("You need to provide values for -accesskeyid and/or -secreteaccesskey");
      Exit(1);
    }
    c.attempted = true;
    auto params = std::make_shared<in::ParamsDestinationAzureWithSasAuth>(
        in::ParamsDestinationAzureWithSasAuth{"AzureSasClient", o.destinationid, o.accesskeyid,
                                              o.bucketname, o.secretaccesskey});
    take(c, in::CreateDestinationAzureWithSasAuth(o.destinationid, params));
    return c;
  }
  if (kind == "minio") {
    StartupLog()->Info("Creating a minio destination");
    auto hp = GetHostAndPort(o.endpoint);
    if (!hp) {
      StartupLog()->Error("endpoint is not correct '{}'\n", o.endpoint);
      Exit(1);
    }
    // An empty secret sends every request unsigned; the destination warns of it.
    c.attempted = true;
    auto params = std::make_shared<in::DestinationS3Params>(in::DestinationS3Params{
        o.accesskeyid, o.secretaccesskey, "", hp->first, hp->second, o.useSSL, o.bucketname});
    take(c, in::CreateS3DestinationFromParams(o.destinationid, params));
    return c;
  }
  if (kind == "azurite") {
    StartupLog()->Info("Creating a Azurite destination");
    if (o.azuriteAccountName == defaults.azuriteAccountName ||
        o.azuriteAccountKey == defaults.azuriteAccountKey) {
      StartupLog()->Error(
          "You need to provide values for -azuriteAccountName and/or -azuriteAccountKey");
      Exit(1);
    }
    if (o.azuriteUrl == defaults.azuriteUrl) {
      StartupLog()->Error("You need to provide values for -azuriteUrl");
      Exit(1);
    }
    c.attempted = true;
    auto params = std::make_shared<in::ParamsDestinationAzurite>(
        in::ParamsDestinationAzurite{"Azurite", o.destinationid, o.azuriteAccountName,
                                     o.azuriteAccountKey, o.bucketname, o.azuriteUrl});
    take(c, in::CreateDestinationAzurite(o.destinationid, params));
    return c;
  }
  StartupLog()->Error("'{}' destination is not supported\n", kind);
  WriteAll(STDERR_FILENO, UsageText("kelv-ingest"));
  return c;
}

}  // namespace

base::Result<std::pair<std::string, std::int64_t>> GetHostAndPort(const std::string& endpoint) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = endpoint.find(':', start);
    parts.push_back(endpoint.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2) return base::fail("Can not split " + endpoint);
  if (parts[0].empty()) return base::fail("Invalid hostname from input: " + endpoint);
  std::int64_t port = 0;
  const std::string& p = parts[1];
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  const bool numeric = !p.empty() && ec == std::errc() && end == p.data() + p.size();
  if (!numeric) port = 0;
  if (!numeric || port < 0 || port > 65535) return base::failf("invalid port number: {}", port);
  return std::pair{parts[0], port};
}

void StartUp(const Options& o) {
  raiseOpenFileLimit();
  // The bus connection, holding the well-known name. Still to come after it: the proxy, the
  // stores, the default disk and destination, the service object and the FastCGI endpoint.
  auto bus = openAndRegisterDbus(o.usesessionbus);
  if (!bus) {
    StartupLog()->Error("not possible to connect to Dbus, terminating: {}", bus.error());
    Exit(1);
  }
  // The stored proxy setting; its error is what the default destination's report below names when
  // nothing later failed.
  std::optional<base::Error> lastErr = loadProxyConfig(o);
  if (lastErr)
    StartupLog()->Info("could not retrieve a pre-existing proxy setting: {}", lastErr->text());

  // The destination and dispatcher stores, with the destinations created over FastCGI before (a
  // directory that cannot be made ends the daemon with 2).
  auto destStore =
      std::make_shared<in::DestinationStore>(in::CreateConfigDestFileManager(o.configDir));
  in::LoadPersistedConfig(*destStore);
  auto dispatcherStore = std::make_shared<in::DispatcherStore>(destStore);

  // The default disk from the storage manager, made a file destination.
  std::string diskId;
  if (o.localdisks) {
    auto id = createDefaultDiskDestination(*destStore);
    if (!id) {
      StartupLog()->Error("No disks are defined, can't continue: {}", id.error());
      Exit(1);
    }
    diskId = *id;
    lastErr.reset();
  }

  // The default destination of the command line (none, file, minio, azure or azurite).
  created c = createDefaultDestination(o, diskId);

  // The destination a recording uploads to when it names none: the default disk when no other
  // default destination is asked for, else the one of the command line.
  const std::string defaultId = o.localdisks && o.destination == "none" ? diskId : o.destinationid;

  // The default destination joins the store with its uploader, or the log says why it is not
  // active.
  if (c.dest) {
    destStore->Push(c.dest, false);
    c.dest->SetUploader(in::NewUploader(*c.dest));
  } else if (c.attempted) {
    StartupLog()->Info("default destination not active ({})", errorText(c.err));
  } else if (o.destination != "none") {
    StartupLog()->Info("default destination not active ({})", errorText(lastErr));
  }

  // The D-Bus service object; it lives as long as the process.
  static std::unique_ptr<dbusingest::RecordingUploader> service;
  service = std::make_unique<dbusingest::RecordingUploader>(*bus, destStore, dispatcherStore,
                                                            o.segmentperiod, defaultId);
  auto path = service->RegisterDbus();
  if (!path) {
    StartupLog()->Error("Could not register DBus API object, terminating : {}", path.error());
    Exit(1);
  }
  StartupLog()->Info("Main DBus API registered at {}\n", *path);

  // Last, the FastCGI endpoint of the destination management; it cannot listen only on its own
  // thread, which then ends the daemon with 1.
  httpingest::ActivateCGIComm(*destStore, static_cast<int>(o.workers), Exit);
}

}  // namespace kelv::ingest::cmd
