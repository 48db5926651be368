// The generated stores against python3-jsonschema: every stored schema must be a valid draft-7
// schema, and validate_with_schema must agree with Draft7Validator (a resolver over the same
// store, formats off) on accept/refuse for generated instances.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"
#include "vantel-api/src/model/request_validation.hpp"
#include "vantel-api/src/model/schema_testing.hpp"

namespace vantel_api::model {
namespace {

using testing_support::load_unit;
using testing_support::read_file;
using testing_support::testdata;

// Instances shaped after a schema, with random omissions, extra members and wrong types, so
// that about half of them are refused. ASCII strings without line breaks, and valid texts where a
// format applies, since the reference checks no formats.
class InstanceGenerator {
 public:
  // Keeps a reference to `store`, which must outlive the generator. The same seed, store and
  // sequence of calls give the same instances.
  InstanceGenerator(const SchemaStore& store, unsigned seed) : store_(store), rng_(seed) {}

  // Follows `$ref` and `oneOf` first, then picks by `enum` and `type`. Each step down, references
  // included, adds one to `depth`, so a schema that refers to itself ends in a scalar at depth 9
  // at the latest.
  json make(const json& schema, int depth = 0) {
    if (depth > 8 || !schema.is_object()) return scalar();
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      auto target = store_.resolve(ref->get<std::string>());
      return target ? make(**target, depth + 1) : scalar();
    }
    if (auto one_of = schema.find("oneOf");
        one_of != schema.end() && one_of->is_array() && !one_of->empty()) {
      // The branch is picked without checking whether another one also matches; both validators
      // have to judge that alike.
      return make((*one_of)[pick(one_of->size())], depth + 1);
    }
    // Placed after the `$ref` and `oneOf` steps, so a chain of them gets one chance of a wrong
    // value at its end and not one per link.
    if (chance(0.08)) return scalar();
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) {
      return chance(0.15) ? json("zzz") : (*e)[pick(e->size())];
    }
    // Stays "any" when the schema names no type, which matches no case below and ends in scalar().
    std::string type = "any";
    if (auto t = schema.find("type"); t != schema.end()) {
      if (t->is_string()) type = t->get<std::string>();
      if (t->is_array() && !t->empty()) type = (*t)[pick(t->size())].get<std::string>();
    }
    if (type == "object") {
      json o = json::object();
      if (auto props = schema.find("properties"); props != schema.end()) {
        for (const auto& [name, sub] : props->items()) {
          if (chance(0.85)) o[name] = make(sub, depth + 1);
        }
      }
      if (chance(0.12)) o["extra_member"] = scalar();
      return o;
    }
    if (type == "array") {
      json a = json::array();
      auto items = schema.find("items");
      for (std::size_t i = pick(4); i > 0; --i) {
        a.push_back(items != schema.end() ? make(*items, depth + 1) : scalar());
      }
      return a;
    }
    if (type == "string") {
      if (auto f = schema.find("format"); f != schema.end()) {
        static const std::map<std::string, std::string> kValid = {
            {"date-time", "2023-03-28T12:00:00Z"}, {"date", "2023-03-28"}, {"time", "12:00:00Z"}};
        auto it = kValid.find(f->get<std::string>());
        if (it != kValid.end()) return it->second;
      }
      static const std::string kTexts[] = {"",
                                           "a",
                                           "abc",
                                           "Abc",
                                           "red",
                                           "green",
                                           "eth0",
                                           "192.168.1.1",
                                           "x y",
                                           "a-b_c",
                                           std::string(70, 'q')};
      return kTexts[pick(std::size(kTexts))];
    }
    if (type == "integer") {
      // 65536 is one past the unsigned 16-bit range and -2147483649 one below the signed 32-bit
      // range.
      static const std::int64_t kInts[] = {-5, 0, 1, 7, 1500, 65536, -2147483649LL};
      return kInts[pick(std::size(kInts))];
    }
    if (type == "number") {
      static const double kNumbers[] = {0.5, -3.25, 2.75, 1e10, 3};
      return kNumbers[pick(std::size(kNumbers))];
    }
    if (type == "boolean") return chance(0.5);
    if (type == "null") return nullptr;
    return scalar();
  }

 private:
  // Despite the name, one of the six outcomes is an empty object, so an object schema can also
  // meet a value that lacks all its members.
  json scalar() {
    switch (pick(6)) {
      case 0:
        return nullptr;
      case 1:
        return true;
      case 2:
        return 42;
      case 3:
        return 2.5;
      case 4:
        return "text";
      default:
        return json::object();
    }
  }
  // `n` must be above 0, since n - 1 would wrap around to the largest size; callers with arrays
  // from a schema test for an empty one first.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  const SchemaStore& store_;
  std::mt19937 rng_;
};

std::vector<std::string> unit_files() {
  std::vector<std::string> files;
  for (const char* u : {"one", "shop", "net", "types", "datatype"}) {
    files.push_back(testdata() + "/units/cu-" + u + "-v1-model.yaml");
  }
  for (const auto& e : std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) +
                                                           "/vantel-api/tests/units")) {
    if (e.path().string().ends_with("-model.yaml")) files.push_back(e.path().string());
  }
  // Directory order is unspecified, so the files found there are sorted, while the first five keep
  // their listed order. With none found, begin() + 5 equals end() and the sort does nothing.
  std::sort(files.begin() + 5, files.end());
  return files;
}

TEST(StoreReference, AgreesWithPythonJsonschema) {
  struct Case {
    std::string unit;
    std::string ref;
    json instance;
    bool ours;
    std::string message;
  };
  std::vector<Case> cases;
  json stores = json::object();
  std::vector<UnitModel> models;
  for (const std::string& file : unit_files()) {
    models.push_back(load_unit(file));
    // Refers into `models`, so it is valid only until the next push_back, which may move the
    // elements.
    const UnitModel& m = models.back();
    // load_unit reports a failed parse and returns an empty model; this check stops the test
    // before a missing store is dereferenced.
    ASSERT_TRUE(m.schema_store) << file;
    const SchemaStore& store = *m.schema_store;
    stores[m.root.name] = store.schemas();
    // A new generator with the same seed for each unit keeps one unit's instances independent of
    // the other files.
    InstanceGenerator gen(store, 7);
    for (const auto& [name, schema] : store.schemas().items()) {
      for (int i = 0; i < 12; ++i) {
        json instance = gen.make(schema);
        auto verdict = validate_with_schema(store, "/" + name, instance);
        // The verdict is taken before the instance is moved into the case. The unit and reference
        // stored with it tell the Python side which store and schema to use.
        cases.push_back({m.root.name, "/" + name, std::move(instance), verdict.has_value(),
                         verdict ? "" : verdict.error().text()});
      }
    }
  }

  const kvtest::TempDir tmp("store-reference");
  const std::string& dir = tmp.path;
  json input = {{"stores", stores}, {"cases", json::array()}};
  for (const Case& c : cases) input["cases"].push_back(json::array({c.unit, c.ref, c.instance}));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir + "/input.json") << input.dump();
  const auto py =
      kvtest::run({kvtest::kPython, testdata() + "/jsonschema_oracle.py", dir + "/input.json"}, {},
                  std::chrono::seconds(120));
  ASSERT_TRUE(py) << py.error().text();
  ASSERT_EQ(py->status, 0) << py->err;
  json result = json::parse(py->out);

  EXPECT_EQ(result["bad_schemas"], json::array()) << result["bad_schemas"].dump(2);
  // Verdicts are paired with cases by index, so a differing count must stop the test before the
  // loop.
  ASSERT_EQ(result["verdicts"].size(), cases.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    accepted += c.ours ? 1 : 0;
    EXPECT_EQ(result["verdicts"][i].get<bool>(), c.ours)
        << c.unit << " " << c.ref << " " << c.instance.dump() << " ours: " << c.message;
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(accepted, cases.size() / 5);
  // With 1000 cases, the two bounds let 201 to 799 accepted ones pass.
  EXPECT_LT(accepted, cases.size() * 4 / 5);
  std::printf("%zu cases, %zu accepted\n", cases.size(), accepted);
}

}  // namespace
}  // namespace vantel_api::model
