/*
 * Drives the Notification object end to end over a private D-Bus daemon and checks the messages
 * prepared for the sessions. In the fixture tests one connection serves the object, one owns the
 * unit's bus name and one is a stranger; a call travels over the bus, through the sender check and
 * into the broadcast channel, from which the test reads the items back as sets. The PreparedUpdate
 * tests need no bus and call the message functions directly.
 */
#include "vantel-api/src/notification_handling/notification_object.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/private_bus.hpp"
#include "vantel-api/src/model/unit_loader.hpp"

namespace vantel_api::notification_handling {
namespace {

namespace asio = boost::asio;
constexpr std::chrono::seconds kTimeout{10};

class NotificationObject : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = kvtest::PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().text();
    bus_ = std::move(*bus);
    auto service = dbus::Connection::openAddress(bus_->address());
    auto backend = dbus::Connection::openAddress(bus_->address());
    auto foreign = dbus::Connection::openAddress(bus_->address());
    ASSERT_TRUE(service && backend && foreign);
    service_ = *service, backend_ = *backend, foreign_ = *foreign;
    // D-Bus answers 1 when the caller becomes the primary owner. A failed request turns into 0 and
    // so fails here too. Without the name, the handler would refuse this connection's updates like
    // those of a stranger.
    ASSERT_EQ(backend_->requestName("com.quarn.Notify1", 4).value_or(0), 1u);
    auto model = std::make_shared<model::ModelState>();
    ASSERT_TRUE(model::load_unit_directory(
        *model, std::string(KV_SOURCE_DIR) + "/vantel-api/src/notification_handling/testdata"));
    state_ = new_notification_state(model, 16);
    // Registration failures are only logged, not returned, so they would first show as failing
    // calls in the tests.
    serve_notification_object(service_, state_->object_channel, state_->model);
  }

  // Goes over the bus, so the handler sees the unique name of `from` as the sender. The handler
  // replies after broadcasting, so once a successful reply is here the item has already been
  // offered to the channel.
  base::Result<dbus::Reply> cu_updated(dbus::Connection& from, std::vector<std::string> texts) {
    return from.call({service_->uniqueName(), std::string(notification_object_path),
                      std::string(notification_interface), "CUUpdated"},
                     kTimeout, texts);
  }

  // The items a receiver subscribed before the calls holds now.
  std::vector<UpdateSet> drain(BroadcastChannel::Receiver& rx, std::size_t n) {
    std::vector<UpdateSet> got;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          while (got.size() < n) {
            auto r = co_await rx.recv();
            auto* item = std::get_if<BroadcastChannel::Item>(&r);
            // Anything but an item ends the loop early; callers must check the size before
            // indexing.
            if (item == nullptr) co_return;
            UpdateSet set;
            for (const PreparedUpdate& p : **item) set.insert(p.record());
            got.push_back(std::move(set));
          }
        },
        asio::detached);
    // The coroutine holds references to locals of this function, so it has to finish before the
    // return.
    io_.run();
    // An io_context that ran out of work stays stopped until restarted; a second drain would
    // otherwise do nothing.
    io_.restart();
    return got;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its connections before the
  // bus they were opened on.
  std::unique_ptr<kvtest::PrivateBus> bus_;
  std::shared_ptr<dbus::Connection> service_, backend_, foreign_;
  std::shared_ptr<NotificationState> state_;
  asio::io_context io_;
};

std::string update(std::string_view path, int type) {
  return nlohmann::json{
      {"cu_id", "notify"}, {"version", "1"}, {"path", path}, {"notification_type", type}}
      .dump();
}

TEST_F(NotificationObject, OwnerUpdatesAreBroadcastOthersRefused) {
  // No receiver yet: the call succeeds and nothing is kept for later receivers.
  ASSERT_TRUE(cu_updated(*backend_, {update("name", 2)}));
  auto rx = state_->channel->subscribe(io_.get_executor());

  // One call gives one item, here of four updates: "a.b" also reports its parents notify.v1.a and
  // notify.v1, and "name" adds only itself because the root is already there.
  ASSERT_TRUE(cu_updated(*backend_, {update("name", 2), update("a.b", 2)}));
  auto refused = cu_updated(*foreign_, {update("name", 2)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(dbus::errorName(refused.error()), "org.freedesktop.DBus.Error.Failed");
  EXPECT_NE(refused.error().text().find("The sender is not the backend of configuration unit "
                                        "notify 1. Cannot send notification"),
            std::string::npos)
      << refused.error().text();
  // One malformed text rejects the whole call, so the valid "name" update beside it is not
  // broadcast either.
  auto bad = cu_updated(*backend_, {update("name", 2), "{"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(dbus::errorName(bad.error()), "org.freedesktop.DBus.Error.Failed");
  EXPECT_NE(bad.error().text().find("Invalid JSON data"), std::string::npos);
  ASSERT_TRUE(cu_updated(*backend_, {update("", 3)}));

  // Two items for four calls since subscribing: the refused and the malformed call left nothing
  // between them.
  const auto items = drain(*rx, 2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(
      items[0],
      (UpdateSet{{"notify.v1", ObjectType::EntitySingleton, NotificationType::Update},
                 {"notify.v1.a", ObjectType::EntitySingleton, NotificationType::Update},
                 {"notify.v1.a.b", ObjectType::PropertySingleton, NotificationType::Update},
                 {"notify.v1.name", ObjectType::PropertySingleton, NotificationType::Update}}));
  EXPECT_EQ(items[1],
            (UpdateSet{{"notify.v1", ObjectType::EntitySingleton, NotificationType::Reconfigure}}));
}

TEST_F(NotificationObject, LibraryAnswers) {
  const std::string dest = service_->uniqueName();
  const std::string path(notification_object_path);
  // A single string has signature "s" where the method takes "as", so reading the arguments fails
  // before any update is looked at.
  auto wrong = backend_->call({dest, path, std::string(notification_interface), "CUUpdated"},
                              kTimeout, std::string("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(dbus::errorName(wrong.error()), "org.freedesktop.DBus.Error.InvalidArgs");
  auto unknown =
      backend_->call({dest, path, std::string(notification_interface), "Other"}, kTimeout);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(dbus::errorName(unknown.error()), "org.freedesktop.DBus.Error.UnknownMethod");
  auto all = backend_->getAll(dest, path, std::string(notification_interface), kTimeout);
  ASSERT_TRUE(all);
  // The interface declares a method and no properties, so the answer is an empty map, not an
  // error.
  EXPECT_TRUE(all->empty());
  auto prop = backend_->call({dest, path, "org.freedesktop.DBus.Properties", "Get"}, kTimeout,
                             std::string(notification_interface), std::string("x"));
  ASSERT_FALSE(prop);
  EXPECT_EQ(dbus::errorName(prop.error()), "org.freedesktop.DBus.Error.UnknownProperty");
  auto intro =
      backend_->call({dest, path, "org.freedesktop.DBus.Introspectable", "Introspect"}, kTimeout);
  ASSERT_TRUE(intro);
  const std::string doc = intro->value<std::string>().value_or("");
  EXPECT_NE(doc.find("<interface name=\"com.quarn.Vantel1.Notification\">"), std::string::npos);
  EXPECT_NE(doc.find("<method name=\"CUUpdated\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("name=\"cu_updates\" type=\"as\" direction=\"in\""), std::string::npos) << doc;
}

TEST(PreparedUpdate, MessageAsTheJsonWriterWritesIt) {
  for (const std::string& path :
       {std::string("n.v1"), std::string("n.v1.items[a\"b\\c]"),
        std::string("x\x01\x1f\x7f\b\f\n\r\t"),
        std::string("n.v1.items[\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80]"), std::string(70000, 'k')}) {
    for (const auto type : {NotificationType::Add, NotificationType::Reconfigure}) {
      // Keeps insertion order; the default json type sorts its keys and would put
      // notification_type before path.
      nlohmann::ordered_json m;
      m["jsonrpc"] = "2.0";
      m["method"] = "notify";
      m["params"]["path"] = path;
      m["params"]["notification_type"] = notification_type_text(type);
      const CuUpdateExtended update{path, ObjectType::PropertyCollection, type};
      EXPECT_EQ(notify_message(update), m.dump(2)) << path.substr(0, 40);
    }
  }
}

TEST(PreparedUpdate, ThePathIsKeptOnceInItsMessage) {
  const PreparedUpdate plain =
      prepare_update({"n.v1.items[k1]", ObjectType::PropertyCollection, NotificationType::Update});
  // The fixed text before the path is 71 bytes and this path 14, so obj_path() is the view at 71
  // of length 14, with the closing quote at 85.
  EXPECT_TRUE(plain.path_in_message);
  EXPECT_TRUE(plain.own_path.empty());
  EXPECT_EQ(plain.obj_path(), "n.v1.items[k1]");
  EXPECT_EQ(plain.message, notify_message(plain.record()));
  // A path the message has to escape is kept on its own.
  const PreparedUpdate escaped = prepare_update(
      {"n.v1.items[a\"b\\c]", ObjectType::PropertyCollection, NotificationType::Add});
  // The message has a backslash where the path has its first quote, so the comparison in
  // prepare_update fails and obj_path() reads own_path instead.
  EXPECT_FALSE(escaped.path_in_message);
  EXPECT_EQ(escaped.obj_path(), "n.v1.items[a\"b\\c]");
  EXPECT_NE(escaped.message.find(R"("path": "n.v1.items[a\"b\\c]")"), std::string::npos);
  EXPECT_EQ(escaped.record(),
            (CuUpdateExtended{"n.v1.items[a\"b\\c]", ObjectType::PropertyCollection,
                              NotificationType::Add}));
}

}  // namespace
}  // namespace vantel_api::notification_handling
