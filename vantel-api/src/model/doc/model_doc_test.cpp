/*
 * Checks the JSON document byte for byte against stored texts, once for a record built by hand and
 * once for one read by the YAML parser. Smaller tests cover appending to a filled buffer, the
 * failure on malformed UTF-8 and the two shared entry helpers on plain json. sample_unit supplies
 * the record for the first golden test and for the UTF-8 test, which damages one text in it.
 */
#include "vantel-api/src/model/doc/model_doc.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vantel-api/src/model/unit_parser.hpp"

namespace vantel_api::model::doc {
namespace {

// Binary mode keeps line ends as stored, which the byte comparison needs. A file that cannot be
// opened gives an empty string, so the comparison fails rather than passing unnoticed.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record as the loader leaves it: defaults filled, a meta property generated.
CMLConfUnit sample_unit() {
  CMLConfUnit u;
  u.id = "net";
  u.name = "Network";
  u.version = "1.2";
  u.state = CMLState::Released;
  u.function_team = "Connectivity";
  // Mixes a two-byte character, quotes, a tab and a control byte, so the golden text also covers
  // JSON string escaping.
  u.short_description = "Caf\xc3\xa9 \"lan\"\tline\x01";
  u.backup_restore = true;
  // The members are given out of byte order on purpose for this check: the json value sorts them
  // to description, minimum, type, and the document must show that order.
  u.data_types["speed"] =
      nlohmann::json::parse(R"({"type":"integer","minimum":10,"description":"Mb/s"})");
  u.data_types["addr"] = nlohmann::json::parse(R"({"type":"string","pattern":"^[0-9.]+$"})");
  u.backend.dbus = {"com.quarn.Net", "/com/quarn/Net"};

  CMLEntity& root = u.root_entity;
  root.collection = CMLCollection::Singleton;
  root.notification = false;
  root.dynamic_support = false;
  root.global = true;
  root.deprecated = false;
  root.operations.get = CMLGetOperation{};
  // The required list is absent and the optional one holds "hostname", so only "optional" appears
  // under "fields".
  root.operations.set = CMLSetOperation{{}, CMLOperationFields{std::nullopt, {{"hostname"}}}};

  CMLProperty host;
  host.short_description = "Host name";
  host.data_type = "string";
  host.operations.get = CMLGetOperation{{CMLRole::Viewer, CMLRole::Admin}};
  // A set without fields: its object in the document has "roles" and no "fields" key.
  host.operations.set = CMLSetOperation{{CMLRole::Admin}, std::nullopt};
  host.ref_value_loc = "/etc/hostname";
  root.properties["hostname"] = host;

  CMLProperty supported;
  supported.short_description = "Whether the device supports it";
  supported.data_type = "boolean";
  supported.operations.get = CMLGetOperation{};
  supported.is_meta_property = true;
  root.properties["hostname_supported"] = supported;

  CMLProperty dns;
  dns.short_description = "DNS servers";
  dns.collection = CMLCollection::List;
  dns.data_type = "addr";
  dns.nullable = true;
  dns.operations.get = CMLGetOperation{{CMLRole::Operator}};
  // The same absent fields on an add must appear as "fields": null, the counterpart of the set on
  // "hostname".
  dns.operations.add = CMLAddOperation{{CMLRole::Admin}, std::nullopt};
  // The repeated role must come out twice, since the list is copied without removing duplicates.
  dns.operations.remove = CMLRemoveOperation{{CMLRole::Admin, CMLRole::Admin}};
  root.properties["dns"] = dns;

  CMLAction reboot;
  reboot.short_description = "Reboot";
  reboot.response_data_type = "speed";
  reboot.operations.trigger = CMLTriggerOperation{{CMLRole::Anonymous}};
  reboot.deprecated = false;
  root.actions["reboot"] = reboot;

  CMLEntity eth;
  eth.short_description = "";
  eth.collection = CMLCollection::Map;
  eth.key_property = "name";
  eth.operations.get = CMLGetOperation{};
  // Required is ["name"] and optional is present but empty, which must print as [] and not be
  // dropped like an absent list.
  eth.operations.add = CMLAddOperation{{CMLRole::Admin}, CMLOperationFields{{{"name"}}, {{}}}};
  root.entities["eth"] = eth;

  CMLEntity bare;  // nothing filled in: nulls and an empty operations object
  bare.short_description = "bare";
  root.entities["bare"] = bare;
  return u;
}

TEST(ModelDoc, MatchesGoldenText) {
  std::string out;
  ASSERT_TRUE(write_unit_model_json(sample_unit(), out));
  std::string golden =
      read_file(std::string(KV_SOURCE_DIR) + "/vantel-api/src/model/doc/testdata/model_net.json");
  EXPECT_EQ(out, golden);
  // Stops the test here on empty output, because back() on an empty string is undefined.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '}');  // no trailing line break
}

// Through the real loader: the document shows the record as the service uses it.
TEST(ModelDoc, LoadedUnitMatchesGoldenText) {
  const std::string dir = std::string(KV_SOURCE_DIR) + "/vantel-api/src/model/doc/testdata";
  auto model = parse_unit_file(read_file(dir + "/cu-dev-v2-model.yaml"), nullptr);
  ASSERT_TRUE(model) << model.error().text();
  std::string out;
  ASSERT_TRUE(write_unit_model_json(model->conf_unit, out));
  EXPECT_EQ(out, read_file(dir + "/model_dev_loaded.json"));
}

TEST(ModelDoc, AppendsToTheCallersBuffer) {
  std::string out = "prefix";
  CMLConfUnit u;
  ASSERT_TRUE(write_unit_model_json(u, out));
  // rfind with start position 0 can only match at the beginning, so this is a prefix test. It also
  // shows that a default record is written with empty texts instead of failing.
  EXPECT_EQ(out.rfind("prefix{\n  \"id\": \"\",", 0), 0u);
  // An absent backup_restore and an empty dependency list.
  EXPECT_NE(out.find("\"dependencies\": [],\n  \"backup_restore\": null,"), std::string::npos);
}

TEST(ModelDoc, InvalidUtf8IsAnErrorNotACrash) {
  CMLConfUnit u = sample_unit();
  // The byte 0xff cannot occur in UTF-8. It sits in a nested property, so the error has to come up
  // from deep in the tree.
  u.root_entity.properties["hostname"].short_description = "bad \xff byte";
  std::string out = "kept";
  auto r = write_unit_model_json(u, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("UTF-8"), std::string::npos) << r.error().text();
  // The buffer must be exactly as before the failed call, with no partial document behind it.
  EXPECT_EQ(out, "kept");
}

TEST(ModelDoc, OperationEntriesOnGenericJson) {
  nlohmann::json op = nlohmann::json::object();
  roles_entry(op, {CMLRole::Viewer, CMLRole::Admin, CMLRole::Viewer});
  fields_entry(op, std::nullopt);
  // Plain json sorts its keys, so "fields" comes before "roles" although it was set second. The
  // role list itself keeps its order and its duplicate.
  EXPECT_EQ(op.dump(), R"({"fields":null,"roles":["viewer","admin","viewer"]})");
  struct Row {
    std::optional<CMLOperationFields> fields;
    const char* want;
  };
  // The rows separate a present record with no lists, which gives {}, from an absent record, which
  // gives null above, and an empty list from an absent one.
  const Row rows[] = {
      {CMLOperationFields{}, R"({})"},
      {CMLOperationFields{std::nullopt, {{"a"}}}, R"({"optional":["a"]})"},
      {CMLOperationFields{{{"k"}}, {{}}}, R"({"optional":[],"required":["k"]})"},
  };
  for (const Row& r : rows) {
    nlohmann::json o = nlohmann::json::object();
    fields_entry(o, r.fields);
    EXPECT_EQ(o["fields"].dump(), r.want);
  }
}

}  // namespace
}  // namespace vantel_api::model::doc
