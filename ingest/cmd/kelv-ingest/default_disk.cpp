/*
 * Turns the device's default disk into a file destination in the caller's store. The disk's id and
 * mount point are read over the system bus, a destination is built from them, and it is stored
 * once its bucket exists. Both waits block the calling thread: the one for the properties gives up
 * after a fixed number of attempts, the one for the bucket has no limit.
 */
#include "ingest/cmd/kelv-ingest/default_disk.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "ingest/cmd/kelv-ingest/process_exit.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::cmd {
namespace {

// The last failed attempt returns without a pause, so 16 attempts sleep 15 times: about 15 seconds
// plus the time the calls take.
constexpr int kAttempts = 16;
constexpr std::chrono::seconds kPause{1};

base::Result<std::string> textProperty(const dbus::PropertyMap& props, const std::string& name) {
  auto it = props.find(name);
  if (it == props.end()) return base::failf("the storage manager gave no {}", name);
  auto text = it->second.text();
  if (!text)
    return base::failf("the storage manager gave {} as \"{}\", not as a text", name,
                       it->second.signature());
  return text;
}

}  // namespace

base::Result<DefaultDisk> getDefaultDisk() {
  // A bus that cannot be opened fails at once; only the property call below is retried.
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) return std::unexpected(bus.error());
  std::shared_ptr<dbus::Connection> conn = *bus;
  std::optional<dbus::PropertyMap> props;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = conn->getAll("com.quarn.Storage", "/com/quarn/Storage/S0", "com.quarn.Storage.Device");
    if (r) {
      props = std::move(*r);
      break;
    }
    // Only the last attempt's error reaches the caller; earlier ones are dropped unlogged.
    if (attempt == kAttempts) {
      (void)conn->close();
      return std::unexpected(base::Error::wrap("get properties", r.error()));
    }
    StartupLog()->Info("Waiting for Storage Manager");
    std::this_thread::sleep_for(kPause);
  }
  (void)conn->close();
  // The loop is left only with props filled or by returning, so the dereference holds.
  auto id = textProperty(*props, "DiskId");
  if (!id) return std::unexpected(id.error());
  auto mount = textProperty(*props, "MountPoint");
  if (!mount) return std::unexpected(mount.error());
  return DefaultDisk{*id, *mount};
}

base::Result<kelv::ingest::DestinationPtr> getDefaultDiskDestination(const std::string& bucket) {
  auto disk = getDefaultDisk();
  if (!disk) {
    StartupLog()->Error("Could not get default disk from storage manager: {}", disk.error());
    return std::unexpected(
        base::Error::wrap("Could not get default disk from storage manager", disk.error()));
  }
  // A mount point of "/mnt" gives the root "/mnt/kelv".
  auto params =
      std::make_shared<kelv::ingest::DestinationFileParams>(kelv::ingest::DestinationFileParams{
          disk->mountPoint + "/kelv", bucket, std::chrono::seconds(10)});
  auto dest = kelv::ingest::CreateFileDestinationFromParams(disk->diskId, params);
  if (!dest) return std::unexpected(dest.error());
  // The directory tree is another program's to make; a failed look counts as "not yet".
  for (;;) {
    // Requested again in each round, since an earlier request may have failed.
    auto client = (*dest)->Client();
    auto exists =
        client ? client->BucketExists(client::Context(), bucket) : base::Result<bool>(false);
    if (exists && *exists) break;
    StartupLog()->Warning("Waiting for kelv manager to setup file structures");
    std::this_thread::sleep_for(kPause);
  }
  return dest;
}

// Every failure returns before the push, so an error leaves the store unchanged.
base::Result<std::string> createDefaultDiskDestination(kelv::ingest::DestinationStore& store) {
  auto dest = getDefaultDiskDestination("quarn");
  if (!dest) return std::unexpected(base::Error::wrap("default disk destination", dest.error()));
  store.Push(*dest, false);
  StartupLog()->Info("Added default file destination '{}'", (*dest)->GetTargetId());
  (*dest)->SetUploader(kelv::ingest::NewUploader(**dest));
  return (*dest)->GetTargetId();
}

}  // namespace kelv::ingest::cmd
