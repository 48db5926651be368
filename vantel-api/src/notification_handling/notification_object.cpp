#include "vantel-api/src/notification_handling/notification_object.hpp"

#include <nlohmann/json.hpp>

#include <map>

#include "vantel-api/src/notification_handling/glob.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::notification_handling {

std::shared_ptr<NotificationState> new_notification_state(
    std::shared_ptr<const model::ModelState> model, std::size_t slots) {
  auto state = std::make_shared<NotificationState>();
  state->channel = std::make_shared<BroadcastChannel>(slots);
  state->object_channel = state->channel;
  state->model = std::move(model);
  state->sessions = std::make_shared<std::atomic<std::uint32_t>>(0);
  return state;
}

std::string notify_message(const CuUpdateExtended& update) {
  nlohmann::ordered_json m;
  m["jsonrpc"] = "2.0";
  m["method"] = "notify";
  m["params"]["path"] = update.obj_path;
  m["params"]["notification_type"] = notification_type_text(update.obj_notification_type);
  return m.dump(2);
}

PreparedUpdates prepare_updates(const UpdateSet& set) {
  PreparedUpdates out;
  out.reserve(set.size());
  for (const CuUpdateExtended& update : set) {
    out.push_back(
        {update, glob_code_points(filter_match_text(update.obj_path)), notify_message(update)});
  }
  return out;
}

std::expected<void, std::string> cu_updated(BroadcastChannel& channel, const model::UnitMap& units,
                                            const std::vector<std::string>& texts,
                                            const SenderCheck& sender_owns) {
  auto set = process_cu_updates(units, texts, sender_owns);
  if (!set) return std::unexpected(std::move(set.error()));
  // Counting the receivers and storing the item happen under one lock, so an item is never
  // sent into a channel whose last receiver has just gone.
  // Nobody listens: nothing to prepare.
  if (channel.receiver_count() == 0) return {};
  (void)channel.send_if_received(std::make_shared<const PreparedUpdates>(prepare_updates(*set)));
  return {};
}

void serve_notification_object(const model::SharedBusConnection& bus,
                               SharedBroadcastChannel channel,
                               std::shared_ptr<const model::ModelState> model) {
  std::weak_ptr<dbus::Connection> weak_bus = bus;
  dbus::Handler handler = [weak_bus, channel, model](dbus::Call call) {
    auto args = call.args<std::vector<std::string>>();
    if (!args) {
      (void)call.replyError("org.freedesktop.DBus.Error.InvalidArgs", args.error().text());
      return;
    }
    // The owners are asked once per call and bus name: a backend that hands its name over is
    // refused from the next call on.
    std::map<std::string, bool> owners;
    SenderCheck sender_owns = [&](const std::string& bus_name) {
      auto known = owners.find(bus_name);
      if (known != owners.end()) return known->second;
      bool owns = false;
      if (auto conn = weak_bus.lock()) {
        auto owner = conn->getNameOwner(bus_name);
        owns = owner && *owner == call.sender();
      }
      owners.emplace(bus_name, owns);
      return owns;
    };
    auto done = cu_updated(*channel, model->units, std::get<0>(*args), sender_owns);
    if (!done) {
      (void)call.replyFailed(done.error());
      return;
    }
    (void)call.reply();
  };
  dbus::Interface iface{std::string(notification_interface),
                        {{.name = "CUUpdated",
                          .in = "as",
                          .out = "",
                          .handler = std::move(handler),
                          .inNames = {"cu_updates"}}}};
  const std::string path(notification_object_path);
  auto exported = bus->exportInterface(path, std::move(iface),
                                       {.subtree = false, .dispatch = dbus::Dispatch::OneAtATime});
  if (exported) {
    auto intro = bus->exportGeneratedIntrospection(path);
    if (!intro) exported = std::unexpected(intro.error());
  }
  if (!exported) {
    util::log_error("vantel_api::server",
                    "Failed to initialize D-Bus service: Failed to register Notification D-Bus "
                    "Interface: " +
                        exported.error().text());
  }
}

}  // namespace vantel_api::notification_handling
