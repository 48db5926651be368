// p50/p99 of cleaning plus validating a request body (strip_unknown_fields, then
// validate_with_schema) on bodies of about 1 KB, 100 KB and 1 MB, next to python3-jsonschema with
// a prebuilt Draft7Validator on the same (cleaned) bodies, measured in the same run.

#include "vantel-api/src/model/request_validation.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "vantel-api/src/model/unit_parser.hpp"

namespace {

using json = nlohmann::json;
using namespace vantel_api::model;

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// An array of map items, each with one undeclared member for the cleaning to remove.
json body_of_size(std::size_t bytes) {
  json body = json::array();
  std::size_t size = 2;  // "[]"
  for (std::size_t i = 0; size < bytes; ++i) {
    json item = {{"id", "host" + std::to_string(i)}, {"value", "abcdefgh"}, {"note", "x"}};
    size += item.dump().size() + 1;
    body.push_back(std::move(item));
  }
  return body;
}

}  // namespace

int main() {
  const std::string units = std::string(KV_SOURCE_DIR) + "/vantel-api/src/model/testdata/units";
  std::ifstream in(units + "/cu-net-v1-model.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto model = parse_unit_file(text.str(), nullptr);
  if (!model) {
    std::fprintf(stderr, "cannot load the unit: %s\n", model.error().c_str());
    return 1;
  }
  const SchemaStore& store = *model->schema_store;
  const std::string ref = "/net.v1.hosts";
  const json& schema = **store.resolve(ref);

  char dir_template[] = "/tmp/request-validation-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  std::ofstream(dir + "/store.json") << store.schemas().dump();

  struct Size {
    const char* label;
    std::size_t bytes;
    int iterations;
  };
  const Size sizes[] = {{"1 KB", 1000, 2000}, {"100 KB", 100000, 200}, {"1 MB", 1000000, 30}};
  std::string python = "/usr/bin/python3 " + std::string(KV_SOURCE_DIR) +
                       "/bench/request_validation_bench.py " + dir + "/store.json " + ref;
  std::vector<std::pair<double, double>> ours;
  std::vector<std::size_t> items;
  for (const Size& s : sizes) {
    json body = body_of_size(s.bytes);
    std::vector<double> samples;
    json cleaned;
    for (int i = 0; i < s.iterations; ++i) {
      json copy = body;
      std::vector<std::string> warnings;
      auto start = std::chrono::steady_clock::now();
      strip_unknown_fields(store, schema, copy, warnings);
      auto ok = validate_with_schema(store, ref, copy);
      auto stop = std::chrono::steady_clock::now();
      if (!ok) {
        std::fprintf(stderr, "unexpected violation: %s\n", ok.error().c_str());
        return 1;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      cleaned = std::move(copy);
    }
    ours.emplace_back(percentile(samples, 0.5), percentile(samples, 0.99));
    std::string file = dir + "/" + std::to_string(s.bytes) + ".json";
    items.push_back(body.size());
    std::ofstream(file) << cleaned.dump();
    python += " " + file + " " + std::to_string(s.iterations);
  }
  FILE* p = popen(python.c_str(), "r");
  std::vector<std::pair<double, double>> theirs;
  double bytes = 0, p50 = 0, p99 = 0;
  while (p != nullptr && std::fscanf(p, "%lf %lf %lf", &bytes, &p50, &p99) == 3) {
    theirs.emplace_back(p50, p99);
  }
  int status = p != nullptr ? pclose(p) : -1;
  std::filesystem::remove_all(dir);
  if (status != 0 || theirs.size() != ours.size()) {
    std::fprintf(stderr, "the python3-jsonschema baseline failed\n");
    return 1;
  }
  std::printf("### Request cleaning and validation\n\n");
  std::printf(
      "strip_unknown_fields then validate_with_schema on a map-items body, against\n"
      "python3-jsonschema with a Draft7Validator built once, on the same cleaned body.\n\n");
  std::printf("| body | p50 ours | p50 python | ratio | p99 ours | p99 python | ratio |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- |\n");
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::printf("| %s (%zu items) | %.1f us | %.1f us | %.3f | %.1f us | %.1f us | %.3f |\n",
                sizes[i].label, items[i], ours[i].first, theirs[i].first,
                ours[i].first / theirs[i].first, ours[i].second, theirs[i].second,
                ours[i].second / theirs[i].second);
  }
  return 0;
}
