#include "vantel-api/src/notification_handling/notification_object.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

#include "libs/base/free_memory.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::notification_handling {
namespace {

// The start of every message, up to its path.
constexpr std::string_view kBeforePath =
    "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"notify\",\n  \"params\": {\n    \"path\": \"";

// Paths this long have their patterns' answers shared between the sessions.
constexpr std::size_t kMemoPath = 128;

// The items of a burst of large updates leave their memory free in the middle of the heap, where
// the allocator keeps it for good. Once the last item is gone, and enough has been freed since
// the last time, it is given back to the system.
class ItemMemory {
 public:
  void made(std::size_t bytes) { live_.fetch_add(bytes, std::memory_order_relaxed); }
  void gone(std::size_t bytes) {
    const std::size_t freed = freed_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (live_.fetch_sub(bytes, std::memory_order_acq_rel) != bytes) return;
    if (freed < kGiveBackAfter) return;
    freed_.store(0, std::memory_order_relaxed);
    base::giveBackFreeMemory();
  }

 private:
  static constexpr std::size_t kGiveBackAfter = std::size_t{1} << 20;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> freed_{0};
};

ItemMemory& item_memory() {
  static ItemMemory memory;
  return memory;
}

}  // namespace

std::shared_ptr<NotificationState> new_notification_state(
    std::shared_ptr<const model::ModelState> model, std::size_t slots, std::size_t bytes) {
  auto state = std::make_shared<NotificationState>();
  state->channel = std::make_shared<BroadcastChannel>(slots, bytes);
  state->object_channel = state->channel;
  state->model = std::move(model);
  state->sessions = std::make_shared<std::atomic<std::uint32_t>>(0);
  return state;
}

std::string notify_message(const CuUpdateExtended& update) {
  // Written directly, as the JSON writer writes it (two-space indentation, UTF-8 kept, control
  // characters escaped), but in one allocation of its final size: a path of megabytes is not
  // copied into a JSON value first, nor its text grown by doubling.
  const std::string_view path = update.obj_path;
  const std::string_view type = notification_type_text(update.obj_notification_type);
  constexpr std::string_view kBetween = "\",\n    \"notification_type\": \"";
  constexpr std::string_view kEnd = "\"\n  }\n}";
  std::size_t escaped = 0;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      escaped += 1;
    } else if (c < 0x20) {
      escaped += 5;
    }
  }
  std::string m;
  m.reserve(kBeforePath.size() + path.size() + escaped + kBetween.size() + type.size() +
            kEnd.size());
  m.append(kBeforePath);
  if (escaped == 0) {
    m.append(path);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : path) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          m.append("\\\"");
          break;
        case '\\':
          m.append("\\\\");
          break;
        case '\b':
          m.append("\\b");
          break;
        case '\f':
          m.append("\\f");
          break;
        case '\n':
          m.append("\\n");
          break;
        case '\r':
          m.append("\\r");
          break;
        case '\t':
          m.append("\\t");
          break;
        default:
          if (c < 0x20) {
            m.append("\\u00");
            m.push_back(kHex[c >> 4]);
            m.push_back(kHex[c & 0xF]);
          } else {
            m.push_back(ch);
          }
      }
    }
  }
  m.append(kBetween);
  m.append(type);
  m.append(kEnd);
  return m;
}

PreparedUpdate prepare_update(const CuUpdateExtended& update) {
  PreparedUpdate p;
  p.obj_type = update.obj_type;
  p.obj_notification_type = update.obj_notification_type;
  p.message = notify_message(update);
  const std::string_view message = p.message;
  const std::string_view path = update.obj_path;
  if (message.starts_with(kBeforePath) && message.size() > kBeforePath.size() + path.size() &&
      message.compare(kBeforePath.size(), path.size(), path) == 0 &&
      message[kBeforePath.size() + path.size()] == '"') {
    p.path_in_message = true;
    p.path_at = kBeforePath.size();
    p.path_size = path.size();
  } else {
    p.own_path = update.obj_path;
  }
  // A short path costs little to match again; a long one is matched once per pattern.
  if (update.obj_path.size() >= kMemoPath) p.memo = std::make_unique<MatchMemo>();
  return p;
}

PreparedUpdates prepare_updates(const UpdateSet& set) {
  PreparedUpdates out;
  out.reserve(set.size());
  for (const CuUpdateExtended& update : set) out.push_back(prepare_update(update));
  return out;
}

std::size_t held_bytes(const PreparedUpdates& updates) {
  // The vector, its elements and the shared pointer's control block, then the texts.
  std::size_t bytes = sizeof(PreparedUpdates) + 2 * sizeof(void*) + 16 +
                      updates.capacity() * sizeof(PreparedUpdate);
  for (const PreparedUpdate& p : updates) {
    bytes += p.message.capacity() + p.own_path.capacity() + (p.memo ? MatchMemo::kBytes : 0);
  }
  return bytes;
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
  auto* prepared = new PreparedUpdates(prepare_updates(*set));
  const std::size_t bytes = held_bytes(*prepared);
  item_memory().made(bytes);
  BroadcastChannel::Item item(prepared, [bytes](const PreparedUpdates* p) {
    delete p;
    item_memory().gone(bytes);
  });
  (void)channel.send_if_received(std::move(item), bytes);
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
