/*
 * Pins down the update checks at three levels: the two parsers alone, whole calls to
 * process_cu_updates, and the debug text. Calls run against one unit model loaded from the
 * testdata directory, and most texts are built by update(). Accepted calls are compared as
 * complete record sets and refused ones by their exact failure text, so a changed wording or an
 * additional record fails a test.
 */
#include "vantel-api/src/notification_handling/updates.hpp"

#include <gtest/gtest.h>

#include "vantel-api/src/model/unit_loader.hpp"

namespace vantel_api::notification_handling {
namespace {

using NT = NotificationType;
using OT = ObjectType;

// Loaded once, at the first call, and shared by the tests as const. A failed load is recorded but
// does not stop the test that triggered it, so the unit lookups after it fail as well.
const model::UnitMap& units() {
  static const model::ModelState state = [] {
    model::ModelState s;
    auto loaded = model::load_unit_directory(
        s, std::string(KV_SOURCE_DIR) + "/vantel-api/src/notification_handling/testdata");
    EXPECT_TRUE(loaded.has_value());
    return s;
  }();
  return state.units;
}

// Takes the type as a plain int so that values outside the enumeration, such as 4, can be sent.
// The int is written out as text and parsed again, which is how it meets the parser's demand for
// an unsigned number.
std::string update(std::string_view path, int type, std::string_view version = "1",
                   std::string_view id = "notify") {
  return nlohmann::json{
      {"cu_id", id}, {"version", version}, {"path", path}, {"notification_type", type}}
      .dump();
}

// Covers both accepted forms, with an extra key that is ignored in the object form.
TEST(ParseUpdate, ObjectAndArrayFormsWithStrictTypes) {
  const auto object = parse_cu_update(
      R"({"cu_id":"a","version":"1","path":"x","notification_type":2,"extra":[1]})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->cu_id, "a");
  EXPECT_EQ(object->notification_type, 2u);
  const auto array = parse_cu_update(R"(["a","1","x",4294967295])");
  ASSERT_TRUE(array);
  // The parser accepts the full 32-bit range; the limit to 0 to 3 belongs to process_cu_updates.
  EXPECT_EQ(array->notification_type, 4294967295u);
  // Among these are a missing key, a repeated key, a wrong type for a value, a number one above
  // the 32-bit range, arrays of three and five values, and broken or empty text.
  for (const char* bad : {
           R"({"cu_id":"a","version":"1","path":"x"})",
           R"({"cu_id":"a","cu_id":"b","version":"1","path":"x","notification_type":2})",
           R"({"cu_id":"a","version":"1","path":"x","notification_type":2.0})",
           R"({"cu_id":"a","version":"1","path":"x","notification_type":-1})",
           R"({"cu_id":"a","version":"1","path":"x","notification_type":"2"})",
           R"({"cu_id":"a","version":1,"path":"x","notification_type":2})",
           R"({"cu_id":"a","version":"1","path":"x","notification_type":4294967296})",
           R"(["a","1","x"])",
           R"(["a","1","x",2,5])",
           R"("text")",
           R"({"cu_id":"a")",
           "",
       }) {
    EXPECT_FALSE(parse_cu_update(bad)) << bad;
  }
  // Balanced brackets far beyond the nesting limit of 128: the text has to be refused before the
  // recursive parser sees it.
  EXPECT_FALSE(parse_cu_update(std::string(100000, '[') + std::string(100000, ']')));
}

// The largest accepted value is tried with leading zeros, which do not count towards the range,
// and the value one above it is refused. Only a single "+" may stand in front, so "++1" fails.
TEST(ParseVersion, DigitsWithOptionalPlus) {
  EXPECT_EQ(parse_version("1"), 1u);
  EXPECT_EQ(parse_version("+01"), 1u);
  EXPECT_EQ(parse_version("0004294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-1", "v1", "1.0", " 1", "4294967296", "++1"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(ProcessUpdates, RecordSetsPerPath) {
  struct Row {
    std::vector<std::string> texts;
    UpdateSet want;
  };
  const std::string r = "notify.v1";
  // Each row lists the complete set, so the records of the upper levels count as much as the last
  // one. In the row with three texts the repeated "name" leaves one record, while the root appears
  // twice because Update and Reconfigure are different types.
  const std::vector<Row> rows = {
      {{update("", 3)}, {{r, OT::EntitySingleton, NT::Reconfigure}}},
      {{update("a.b", 2)},
       {{r, OT::EntitySingleton, NT::Update},
        {r + ".a", OT::EntitySingleton, NT::Update},
        {r + ".a.b", OT::PropertySingleton, NT::Update}}},
      {{update("items[k1]", 2)},
       {{r, OT::EntitySingleton, NT::Update},
        {r + ".items", OT::PropertyCollection, NT::Update},
        {r + ".items[k1]", OT::PropertyCollection, NT::Update}}},
      {{update("tags", 0)},
       {{r, OT::EntitySingleton, NT::Add}, {r + ".tags", OT::PropertyCollection, NT::Add}}},
      {{update("groups", 1)},
       {{r, OT::EntitySingleton, NT::Remove}, {r + ".groups", OT::EntityCollection, NT::Remove}}},
      {{update("teams.users", 0)},
       {{r, OT::EntitySingleton, NT::Add},
        {r + ".teams", OT::EntitySingleton, NT::Add},
        {r + ".teams.users", OT::EntityCollection, NT::Add}}},
      // The walked selector-free record of a singleton property gives way to the one as received.
      {{update("groups['g1'].label", 2, "+01")},
       {{r, OT::EntitySingleton, NT::Update},
        {r + ".groups", OT::EntityCollection, NT::Update},
        {r + ".groups['g1'].label", OT::PropertySingleton, NT::Update}}},
      {{update("name", 2), update("name", 2), update("", 3)},
       {{r, OT::EntitySingleton, NT::Update},
        {r, OT::EntitySingleton, NT::Reconfigure},
        {r + ".name", OT::PropertySingleton, NT::Update}}},
      {{R"(["notify","1","name",2])"},
       {{r, OT::EntitySingleton, NT::Update}, {r + ".name", OT::PropertySingleton, NT::Update}}},
  };
  for (const Row& row : rows) {
    auto got = process_cu_updates(units(), row.texts);
    // Stops here on a refused call, because the set must not be read from a result that holds an
    // error.
    ASSERT_TRUE(got) << row.texts[0] << ": " << got.error();
    EXPECT_EQ(*got, row.want) << row.texts[0] << ": " << debug_text(*got);
  }
}

TEST(ProcessUpdates, EveryFailureText) {
  struct Row {
    std::vector<std::string> texts;
    std::string want;
  };
  // Several rows have more than one possible complaint and so fix the order of the checks: type 4
  // for an unknown unit reports the type. The version in a message is the parsed number, so "+0"
  // appears as 0. A repeated update with a selector is refused, unlike the repeated "name" in the
  // accepted rows.
  const std::vector<Row> rows = {
      {{R"({"cu_id":"notify","version":"1","path":""})"}, "Invalid JSON data"},
      {{update("name", 4, "1", "nosuchunit")},
       "Invalid notification type. Requested: Add, Remove, Update or Reconfigure"},
      {{update("name", 2, "v1")}, "Invalid version"},
      {{update("name", 2, "2")},
       "Invalid configuration unit ID: notify 2. Cannot send notification"},
      {{update("name", 2, "+0", "other")},
       "Invalid configuration unit ID: other 0. Cannot send notification"},
      {{update("", 2)},
       "Invalid notification for restore. Received: Update, requested: Reconfigure"},
      {{update("reboot", 2)}, "Invalid path specified"},
      {{update("name.x", 2)}, "Invalid path specified"},
      {{update("nothing", 2)}, "Invalid path specified"},
      {{update("a..b", 2)}, "Invalid path specified"},
      {{update("[x]", 2)}, "Invalid path specified"},
      {{update("groups[g1].users", 0)}, "Invalid path specified"},
      {{update("groups[g1]", 0)}, "Invalid path specified"},
      {{update("a", 2)}, "It is not allowed to send an update for an entity singleton"},
      {{update("groups", 2)},
       "Invalid notification type for entity collection. Received: Update, requested: Add or "
       "Remove"},
      {{update("a.b", 0)},
       "Invalid notification type for singleton property. Received: Add, requested: Update"},
      {{update("items[k1]", 1)},
       "Invalid notification type for property collection with key property. Received: Remove, "
       "requested: Update"},
      {{update("items", 3)},
       "Invalid notification type for property collection. Received: Reconfigure, requested: Add "
       "or Remove"},
      // A "[" whose "]" lies beyond a line feed is no selector: the name stays unknown.
      {{update("items[k\n1]", 2)}, "Invalid path specified"},
      {{update("items[k1]", 2), update("items[k1]", 2)},
       "Unhandled internal error: Failed to insert notify.v1.items[k1]"},
      {{update("groups[g1].label", 2), update("groups[g1].label", 2)},
       "Unhandled internal error: Failed to insert notify.v1.groups[g1].label"},
      // The first failure decides, whatever was valid before it.
      {{update("name", 2), update("nothing", 2), "no json"}, "Invalid path specified"},
  };
  for (const Row& row : rows) {
    auto got = process_cu_updates(units(), row.texts);
    // error() may be called only on a result that holds no set, so an accepted call ends the test
    // here.
    ASSERT_FALSE(got) << row.texts[0];
    EXPECT_EQ(got.error(), row.want) << row.texts[0];
  }
}

// The sender can be judged only by the bus name stored with the unit, so the lookup has to come
// first.
TEST(ProcessUpdates, SenderCheckedAfterTheUnitLookup) {
  std::vector<std::string> asked;
  // Notes each name it is asked about and refuses them all, which shows both whether and with what
  // the check was called.
  SenderCheck refuse = [&](const std::string& bus_name) {
    asked.push_back(bus_name);
    return false;
  };
  auto got = process_cu_updates(units(), {update("name", 2)}, refuse);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "The sender is not the backend of configuration unit notify 1. Cannot send "
            "notification");
  // Exactly one question for one text, with the bus name from the loaded unit.
  EXPECT_EQ(asked, std::vector<std::string>{"com.quarn.Notify1"});
  asked.clear();
  got = process_cu_updates(units(), {update("name", 2, "7")}, refuse);
  EXPECT_EQ(got.error(), "Invalid configuration unit ID: notify 7. Cannot send notification");
  // Version 7 is not loaded, so the call fails at the lookup and the check is not reached.
  EXPECT_TRUE(asked.empty());
}

// The record for "n.v1" comes first because a path sorts before any longer path that begins with
// it. The kind None is given by hand here, as accepted calls do not produce it.
TEST(UpdateDebug, NamesEveryField) {
  EXPECT_EQ(
      debug_text(
          UpdateSet{{"n.v1", OT::None, NT::Add}, {"n.v1.x", OT::PropertySingleton, NT::Update}}),
      R"({CuUpdateExtended { obj_path: "n.v1", obj_type: None, obj_notification_type: Add }, )"
      R"(CuUpdateExtended { obj_path: "n.v1.x", obj_type: PropertySingleton, )"
      R"(obj_notification_type: Update }})");
}

}  // namespace
}  // namespace vantel_api::notification_handling
