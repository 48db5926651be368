/*
 * Requests go through `discovery_route` as raw captures, so decoding, the UTF-8 check, dispatch
 * and document building are tested together. The fixture writes unit files into a temporary
 * directory and loads them into a fresh `ModelState` for each test, which lets tests add damaged
 * units without disturbing others. Bodies are compared as parsed JSON where only values matter and
 * as text where the layout does. Tests that count log records open a `LogCapture` before the
 * request they observe.
 */
#include "vantel-api/src/discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"
#include "vantel-api/src/model/unit_loader.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::discovery {
namespace {

using nlohmann::json;
namespace http = server::router::http;

// Only id, version and state vary. The version is quoted so that YAML keeps it as text: "2.05"
// must not turn into a number. The single property `p` is the one the broken-store test alters.
std::string unit_yaml(const std::string& id, const std::string& version, const std::string& state) {
  return "id: " + id + "\nname: N\nversion: \"" + version + "\"\nstate: " + state +
         "\nfunction_team: T\nshort_description: S\ndependencies: []\n"
         "backend:\n  dbus:\n    bus_name: com.quarn.X\n    object: /com/quarn/X\n"
         "data_types: {}\nroot_entity:\n  short_description: R\n  operations: {}\n"
         "  properties:\n    p:\n"
         "      short_description: P\n      data_type: string\n"
         "      operations:\n        get: {roles: [viewer]}\n";
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Two majors of one unit, an alpha unit and a unit whose file name and record disagree; the
  // tests below rely on exactly these four. The size check shows that none was dropped or merged
  // on loading.
  void SetUp() override {
    dir.file("cu-net-v1-model.yaml", unit_yaml("net", "1.4", "released"));
    dir.file("cu-net-v2-model.yaml", unit_yaml("net", "2.05", "beta"));
    dir.file("cu-early-v1-model.yaml", unit_yaml("early", "1.0", "alpha"));
    // The file name says one id, the record another.
    dir.file("cu-file-v3-model.yaml", unit_yaml("record", "3.1", "deprecated"));
    state.cu_dir_1 = dir.path;
    ASSERT_TRUE(model::load_unit_directory(state, dir.path));
    ASSERT_EQ(state.units.size(), 4u);
  }
  Response get(std::string_view tail) { return discovery_route(state, tail); }
  static json body(const Response& r) { return json::parse(r.message.body()); }
  static std::string content_type(const Response& r) {
    // Indexing by field yields just one value, so the count is what would reveal a header that was
    // set twice.
    EXPECT_EQ(r.message.count(http::field::content_type), 1u);
    return std::string(r.message[http::field::content_type]);
  }

  kvtest::TempDir dir{"discovery-test"};
  model::ModelState state;
};

TEST_F(DiscoveryTest, ListingsCarryTheRecordIdsAndVersions) {
  // Set before the listing so that the message about the skipped alpha unit can be captured, and
  // put back to Info at the end because the level outlasts this test.
  util::set_max_level(util::LogLevel::Debug);
  util::LogCapture logs;
  const Response all = get("");
  EXPECT_EQ(all.message.result(), http::status::ok);
  EXPECT_EQ(content_type(all), "application/json");
  const json doc = body(all);
  EXPECT_EQ(doc["device"], json::parse(R"({"rest_openapi": "/config/discover/openapi.json",
      "rest_ui": "/config/web-ui/swagger-ui/?url=/config/discover/openapi.json"})"));
  const json& units = doc["configuration_units"];
  EXPECT_EQ(units.size(), 2u);  // the alpha unit is left out
  // The file says "2.05"; major and minor are printed as numbers, so 05 becomes 5.
  EXPECT_EQ(units["net"]["v2"]["version"], "2.5");
  EXPECT_EQ(units["net"]["v2"]["state"], "beta");
  // The links are built from the record's id, not from the id in the file name.
  EXPECT_EQ(units["record"]["v3"]["model"], "/config/discover/cu/record/v3/model.json");
  EXPECT_FALSE(units.contains("file"));
  // Counted before the next listing, which goes through the units again and would log the alpha
  // unit a second time.
  ASSERT_EQ(logs.records("vantel_api::discovery").size(), 1u);
  EXPECT_EQ(logs.records("vantel_api::discovery")[0].message,
            "Skipping CU unit early - it is in alpha state");
  EXPECT_EQ(get("cu").message.body(), all.message.body());
  // The printed form: keys sorted, two-space indentation, the version keys as texts.
  const std::string text = all.message.body();
  EXPECT_LT(text.find("\"configuration_units\""), text.find("\"device\""));
  EXPECT_LT(text.find("\"v1\""), text.find("\"v2\""));
  util::set_max_level(util::LogLevel::Info);
}

TEST_F(DiscoveryTest, OneUnitAndOneVersion) {
  // Compared byte for byte, so this also fixes key order, indentation and the missing newline at
  // the end.
  const std::string expected = R"({
  "configuration_units": {
    "net": {
      "v1": {
        "doc": "/config/discover/cu/net/v1/doc.md",
        "doc_html": "/config/web-ui/cu-doc.html?md-doc-loc=/config/discover/cu/net/v1/doc.md",
        "model": "/config/discover/cu/net/v1/model.json",
        "rest_api": "/config/rest/net/v1",
        "rest_openapi": "/config/discover/cu/net/v1/openapi.json",
        "rest_ui": "/config/web-ui/swagger-ui/?url=/config/discover/cu/net/v1/openapi.json",
        "state": "released",
        "version": "1.4"
      }
    }
  }
})";
  EXPECT_EQ(get("cu/net/v1").message.body(), expected);
  EXPECT_EQ(get("cu/net/v12").message.body(), expected);  // the first digit is the major
  // The capture is decoded before it is split, so %2F separates segments just as "/" does.
  EXPECT_EQ(get("cu%2Fnet%2Fv1").message.body(), expected);

  // A filter on one id returns all its listed versions and leaves out the device block.
  const json net = body(get("cu/net"));
  EXPECT_FALSE(net.contains("device"));
  EXPECT_EQ(net["configuration_units"]["net"].size(), 2u);
  // A filter that matches nothing gives an empty list, not the empty body of a 404; an alpha unit
  // stays hidden even when it is named.
  EXPECT_EQ(body(get("cu/unknown")), json::parse(R"({"configuration_units": {}})"));
  EXPECT_EQ(body(get("cu/early")), json::parse(R"({"configuration_units": {}})"));

  // Served by id and version: the alpha unit, and the file-name id of a unit.
  EXPECT_EQ(body(get("cu/early/v1"))["configuration_units"]["early"]["v1"]["state"], "alpha");
  // Lookup goes by the file-name id, while the entry is keyed by the record's id. The record's id
  // is therefore no address of its own, as the next check shows.
  EXPECT_TRUE(body(get("cu/file/v3"))["configuration_units"].contains("record"));
  EXPECT_EQ(get("cu/record/v3").message.result(), http::status::not_found);
}

// Near misses of served paths: trailing or doubled slashes, wrong case, extra segments and refused
// versions. "v\xc3\xa9" is valid UTF-8, so it passes the encoding check and fails as a version,
// with 404 instead of 400.
TEST_F(DiscoveryTest, NotFoundTails) {
  util::LogCapture logs;
  for (const char* tail :
       {"cu/", "cu/net/", "cu/net/v1/", "openapi.json/", "cu/net/v1/doc.md/x", "cu/net/v1/DOC.md",
        "cu/net/v1.0", "cu/net/V1", "cu/net/v", "cu/net/v\xc3\xa9", "cu/net/vx1", "cu/unknown/v1",
        "cu/net/v3", "cu//v1", "/cu", "CU", "x", "cu/net/v1/model.json/", "cu/net/v1/x/y/z"}) {
    const Response r = get(tail);
    EXPECT_EQ(r.message.result(), http::status::not_found) << tail;
    EXPECT_EQ(r.message.body(), "") << tail;
    EXPECT_EQ(content_type(r), "text/plain") << tail;
  }
  // A path that names nothing is an ordinary answer and must leave no log record.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(DiscoveryTest, TailThatIsNotUtf8IsRefused) {
  // %FF is plain ASCII until it is decoded, so the check has to run on the decoded bytes. The
  // second tail holds a raw lead byte with no continuation byte after it.
  EXPECT_EQ(get("cu/%FF").message.result(), http::status::bad_request);
  EXPECT_EQ(get("cu/\xc3").message.result(), http::status::bad_request);
}

TEST_F(DiscoveryTest, Documents) {
  const Response model = get("cu/file/v3/model.json");
  EXPECT_EQ(model.message.result(), http::status::ok);
  EXPECT_EQ(content_type(model), "application/json");
  EXPECT_EQ(body(model)["id"], "record");
  // These 17 characters pin the two-space indentation and "id" as the first key, which sorted keys
  // would not give, as "backend" would precede it.
  EXPECT_EQ(model.message.body().substr(0, 17), "{\n  \"id\": \"record");

  // The fixture writes no markdown file, so this also shows that the document is served without
  // one, and for an alpha unit.
  const Response doc = get("cu/early/v1/doc.md");
  EXPECT_EQ(doc.message.result(), http::status::ok);
  EXPECT_EQ(content_type(doc), "text/plain");
  EXPECT_EQ(doc.message.body().substr(0, 27), "# early.v1 (Version 1.0)\n\n#");

  const Response api = get("cu/net/v2/openapi.json");
  EXPECT_EQ(api.message.result(), http::status::ok);
  EXPECT_EQ(content_type(api), "application/json");
  // Here the version is the record's own text, "2.05", whereas the listing prints the same unit as
  // "2.5".
  EXPECT_EQ(body(api)["info"]["version"], "2.05");

  const Response device = get("openapi.json");
  EXPECT_EQ(body(device)["info"], json::parse(R"({"title": "Device", "version": "0.1"})"));
}

TEST_F(DiscoveryTest, BrokenStoreGivesAnInternalErrorAndServingGoesOn) {
  // A copy, so that net v1 keeps its intact store and can be requested again at the end.
  model::UnitModel unit = *state.units.find({"net", 1});
  json schemas = unit.schema_store->schemas();
  // A type array is expected to pair a type with "null"; this one has two real types. `create`
  // still accepts it, so the error first appears when the OpenAPI document is built.
  schemas["net.v1"]["properties"]["p"]["type"] = json::array({"string", "integer"});
  auto broken = model::SchemaStore::create(schemas);
  ASSERT_TRUE(broken);
  unit.schema_store = std::make_shared<const model::SchemaStore>(std::move(*broken));
  state.units.insert({"broken", 1}, std::move(unit));
  util::LogCapture logs;
  const Response r = get("cu/broken/v1/openapi.json");
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(r.message.body(), "Unhandled internal error: Type array without 'null' type");
  EXPECT_EQ(content_type(r), "text/plain");
  EXPECT_EQ(logs.records("vantel_api::discovery").size(), 1u);
  // The failure stays with the one request: the unit that the broken one was copied from is still
  // served.
  EXPECT_EQ(get("cu/net/v1/openapi.json").message.result(), http::status::ok);
}

TEST_F(DiscoveryTest, ModelWriterFailureIsSerializationFailed) {
  model::UnitModel unit = *state.units.find({"net", 1});
  // The byte 0xFF occurs nowhere in UTF-8. It is set after loading, directly in the model, so the
  // writer is the first to meet it.
  unit.conf_unit.short_description = "bad \xff";
  state.units.insert({"bad", 1}, std::move(unit));
  util::LogCapture logs;
  const Response r = get("cu/bad/v1/model.json");
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(r.message.body(), "Unhandled internal error: Serialization failed.");
  EXPECT_EQ(content_type(r), "text/plain");
  ASSERT_EQ(logs.records("vantel_api::discovery").size(), 1u);
  EXPECT_EQ(logs.records("vantel_api::discovery")[0].level, util::LogLevel::Error);
}

// An empty state and one holding just an alpha unit must list alike: an empty object rather than a
// missing key, with the device links still present. The alpha unit's document can nevertheless be
// fetched by its path.
TEST(DiscoveryWithoutListedUnits, ListsNothingButTheDevice) {
  const std::string expected = R"({
  "configuration_units": {},
  "device": {
    "rest_openapi": "/config/discover/openapi.json",
    "rest_ui": "/config/web-ui/swagger-ui/?url=/config/discover/openapi.json"
  }
})";
  model::ModelState none;
  EXPECT_EQ(discovery_route(none, "").message.body(), expected);
  kvtest::TempDir dir{"discovery-alpha"};
  dir.file("cu-a-v1-model.yaml", unit_yaml("a", "1.0", "alpha"));
  model::ModelState alpha;
  ASSERT_TRUE(model::load_unit_directory(alpha, dir.path));
  EXPECT_EQ(discovery_route(alpha, "cu").message.body(), expected);
  EXPECT_EQ(discovery_route(alpha, "cu/a/v1/doc.md").message.result(), http::status::ok);
}

TEST(DiscoveryErrors, InternalErrorsAreTextAndLogged) {
  util::LogCapture logs;
  const Response r = discovery_error_response({"Serialization failed.", 500});
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(r.message.body(), "Unhandled internal error: Serialization failed.");
  EXPECT_EQ(r.message[http::field::content_type], "text/plain");
  ASSERT_EQ(logs.records("vantel_api::discovery").size(), 1u);
  // The log message and the body are the same text, prefix included.
  EXPECT_EQ(logs.records("vantel_api::discovery")[0].message, r.message.body());
}

TEST(DiscoveryVersion, Segments) {
  EXPECT_EQ(parse_version_segment("v0"), 0u);
  EXPECT_EQ(parse_version_segment("v9"), 9u);
  EXPECT_EQ(parse_version_segment("v1x"), 1u);
  EXPECT_EQ(parse_version_segment("v12"), 1u);
  // The digit must follow "v" directly, and a "." anywhere after it refuses the segment. The last
  // entry is a non-ASCII decimal digit, which does not count as one.
  for (const char* s : {"", "v", "V1", "1", "v1.2", "v.1", "vx", "v\xd9\xa1"})
    EXPECT_EQ(parse_version_segment(s), std::nullopt) << s;
}

}  // namespace
}  // namespace vantel_api::discovery
