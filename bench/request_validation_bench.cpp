// p50/p99 of validating, of cleaning and of both for a request body (strip_unknown_fields, then
// validate_with_schema) on bodies of about 1 KB, 100 KB and 1 MB, next to ajv and
// python3-jsonschema validating the same (cleaned) bodies against the same store, in the same run.

#include "vantel-api/src/model/request_validation.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "testing/subprocess.hpp"
#include "vantel-api/src/model/unit_parser.hpp"
#include "vantel-api/src/util/malloc_settings.hpp"

namespace {

using json = nlohmann::json;
using namespace vantel_api::model;

// Takes the sample at index floor(q * n) of the sorted values, capped at the last one. For q =
// 0.99, 4000 samples give index 3960, while 40 samples give index 39, the largest. v is a copy, so
// the caller's order survives the sort; it must hold at least one sample.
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
    // The extra 1 is the comma between items. The first ten items take 44 + 1 bytes and the next
    // ones 45 + 1, so a target of 1000 is met after 22 items, at 2 + 450 + 552 = 1004. The body
    // overshoots its target by less than one item.
    size += item.dump().size() + 1;
    body.push_back(std::move(item));
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator set up as vantel-service sets it up.
  vantel_api::util::apply_malloc_settings();
  // --ours: only our figures, without the baselines (for profiling).
  const bool ours_only = argc > 1 && std::string_view(argv[1]) == "--ours";
  const std::string units = std::string(KV_SOURCE_DIR) + "/vantel-api/src/model/testdata/units";
  std::ifstream in(units + "/cu-net-v1-model.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto model = parse_unit_file(text.str(), nullptr);
  if (!model) {
    std::fprintf(stderr, "cannot load the unit: %s\n", model.error().c_str());
    return 1;
  }
  // A reference into the model, which therefore has to outlive every use of the store below.
  const SchemaStore& store = *model->schema_store;
  const std::string ref = "/net.v1.hosts";
  // Resolved once, outside the timings: strip_unknown_fields takes the schema itself, whereas
  // validate_with_schema takes the reference string.
  const json& schema = **store.resolve(ref);

  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/request-validation-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // baseline opens it. It holds all the schemas, and the baselines get the same reference to look
  // up.
  std::ofstream(dir + "/store.json") << store.schemas().dump();

  struct Size {
    const char* label;
    std::size_t bytes;
    int iterations;
  };
  // Larger bodies get fewer iterations to keep the run short. With 40 samples the p99 of the 1 MB
  // body is simply its slowest iteration.
  const Size sizes[] = {{"1 KB", 1000, 4000}, {"100 KB", 100000, 400}, {"1 MB", 1000000, 40}};
  // Both baselines get the same arguments: the store file, the reference, then a body file and an
  // iteration count for each size. Their output is matched to the sizes by this order.
  std::vector<std::string> baseline_args = {dir + "/store.json", ref};
  // Each pair is p50 then p99, in microseconds.
  struct Figures {
    std::size_t items = 0;
    std::pair<double, double> validate, strip, both, floor, ajv, python;
  };
  std::vector<Figures> figures;
  for (const Size& s : sizes) {
    Figures f;
    json body = body_of_size(s.bytes);
    f.items = body.size();
    json cleaned = body;
    std::vector<std::string> warnings;
    strip_unknown_fields(store, schema, cleaned, warnings);
    // Every item carries exactly one undeclared member, so any other count means that the cleaning
    // did not do the work the figures are meant to describe.
    if (warnings.size() != body.size()) {
      std::fprintf(stderr, "expected one removal per item, got %zu\n", warnings.size());
      return 1;
    }
    // Each measurement runs twice: the first round warms the caches and is not kept.
    auto measure = [&](auto&& step) -> std::pair<double, double> {
      std::vector<double> samples;
      for (int round = 0; round < 2; ++round) {
        samples.clear();
        // Each step returns the time it took itself, so its setup, such as copying the body, stays
        // out of the sample.
        for (int i = 0; i < s.iterations; ++i) samples.push_back(step());
      }
      return {percentile(samples, 0.5), percentile(samples, 0.99)};
    };
    auto micros = [](auto start, auto stop) {
      return std::chrono::duration<double, std::micro>(stop - start).count();
    };
    // The steps return only a time, so a violation is noted here and checked once all the
    // measurements of this size are done.
    bool failed = false;
    // Validation leaves the body as it is, so all iterations share the one cleaned body.
    f.validate = measure([&] {
      auto start = std::chrono::steady_clock::now();
      auto ok = validate_with_schema(store, ref, cleaned);
      auto stop = std::chrono::steady_clock::now();
      failed = failed || !ok;
      return micros(start, stop);
    });
    // Cleaning changes the body, so every iteration needs a fresh, uncleaned copy. It is made
    // before the clock starts and destroyed after it stops.
    f.strip = measure([&] {
      json copy = body;
      std::vector<std::string> w;
      auto start = std::chrono::steady_clock::now();
      strip_unknown_fields(store, schema, copy, w);
      auto stop = std::chrono::steady_clock::now();
      return micros(start, stop);
    });
    // The copy just cleaned is the one validated, so this also checks that the output of the
    // cleaning passes the schema.
    f.both = measure([&] {
      json copy = body;
      std::vector<std::string> w;
      auto start = std::chrono::steady_clock::now();
      strip_unknown_fields(store, schema, copy, w);
      auto ok = validate_with_schema(store, ref, copy);
      auto stop = std::chrono::steady_clock::now();
      failed = failed || !ok;
      return micros(start, stop);
    });
    // The least any cleaning does through this interface: find the member the body is known to
    // carry, erase it and append its warning, with no schema looked at. It bounds how close
    // strip can come to validate.
    f.floor = measure([&] {
      json copy = body;
      std::vector<std::string> w;
      auto start = std::chrono::steady_clock::now();
      w.reserve(copy.size());
      for (json& item : copy) {
        auto& members = item.get_ref<json::object_t&>();
        const auto found = members.find("note");
        // Sized as strip sizes its warnings, so that each reuses the block of the member
        // erased before it.
        std::string& text = w.emplace_back();
        // Asks for the size of a map node: four pointers' worth of tree header plus the key and
        // value, less one for the string's terminator. With 8-byte pointers, a 32-byte string and
        // a 16-byte json that is 32 + 48 - 1 = 79 characters, so the text of 46 fits without
        // another allocation.
        text.reserve(4 * sizeof(void*) + sizeof(json::object_t::value_type) - 1);
        text = "Field 'note' has been removed from the request";
        // Erased last, so that the freed node is there for the next item's warning; the first item
        // has none to reuse.
        members.erase(found);
      }
      auto stop = std::chrono::steady_clock::now();
      return micros(start, stop);
    });
    if (failed) {
      std::fprintf(stderr, "unexpected violation\n");
      return 1;
    }
    std::string file = dir + "/" + std::to_string(s.bytes) + ".json";
    std::ofstream(file) << cleaned.dump();
    // Keep this in step with figures: one file and count here for each entry added below.
    baseline_args.insert(baseline_args.end(), {file, std::to_string(s.iterations)});
    figures.push_back(f);
  }
  if (ours_only) {
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const Figures& f = figures[i];
      std::printf("%s: validate %.1f / %.1f, strip %.1f / %.1f, both %.1f / %.1f, floor %.1f us\n",
                  sizes[i].label, f.validate.first, f.validate.second, f.strip.first,
                  f.strip.second, f.both.first, f.both.second, f.floor.first);
    }
    std::filesystem::remove_all(dir);
    return 0;
  }
  // The two baselines on the same store file and the same cleaned bodies.
  auto run_baseline = [&](std::vector<std::string> command,
                          std::pair<double, double> Figures::*field) -> bool {
    // command is the function's own copy, so the shared arguments can be appended without touching
    // the caller's list.
    command.insert(command.end(), baseline_args.begin(), baseline_args.end());
    const auto r = kvtest::run(command, {}, std::chrono::minutes(30));
    if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    if (r && r->status != 0) std::fprintf(stderr, "%s", r->err.c_str());
    if (!r || r->status != 0) return false;
    std::istringstream out(r->out);
    std::size_t n = 0;
    double bytes = 0, p50 = 0, p99 = 0;
    // Reads three numbers per size: the body's bytes, which are not used further, then p50 and
    // p99. The member pointer picks the column to fill.
    while (out >> bytes >> p50 >> p99) {
      if (n < figures.size()) figures[n].*field = {p50, p99};
      ++n;
    }
    // Too few results or too many both count as a failure; three sizes need exactly three triples.
    // The bound in the loop keeps surplus ones from writing past the end.
    return n == figures.size();
  };
  const std::string src = KV_SOURCE_DIR;
  bool python_ok =
      run_baseline({kvtest::kPython, src + "/bench/request_validation_bench.py"}, &Figures::python);
  // Runs even if the Python baseline failed. When both fail, the message below names only
  // python3-jsonschema.
  bool ajv_ok = run_baseline({"node", src + "/bench/request_validation_bench.js"}, &Figures::ajv);
  // Both baselines have read their files by now, so the directory can go before the results are
  // checked, and the failure path leaves nothing behind.
  std::filesystem::remove_all(dir);
  if (!python_ok || !ajv_ok) {
    std::fprintf(stderr, "the %s baseline failed\n", python_ok ? "ajv" : "python3-jsonschema");
    return 1;
  }
  std::printf("### Request cleaning and validation\n\n");
  std::printf(
      "validate_with_schema (validate) on a cleaned map-items body, strip_unknown_fields (strip) "
      "on\n"
      "the same body with one undeclared member per item, and both in a row, against ajv 8 "
      "(schema\n"
      "compiled to code once) and python3-jsonschema (a Draft7Validator built once) validating "
      "the\n"
      "same cleaned body. p50 / p99 in microseconds.\n\n");
  std::printf(
      "| body | validate | strip | strip + validate | ajv | python | validate / ajv | "
      "strip / validate | strip + validate / ajv | validate / python |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Figures& f = figures[i];
    auto pair = [](std::pair<double, double> v) {
      return fmt::format("{:.1f} / {:.1f}", v.first, v.second);
    };
    // The cells show p50 / p99, but the ratios are of p50 alone. At 30 us for validate and 20 us
    // for ajv, validate / ajv prints as 1.50.
    std::printf("| %s (%zu items) | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.3f |\n",
                sizes[i].label, f.items, pair(f.validate).c_str(), pair(f.strip).c_str(),
                pair(f.both).c_str(), pair(f.ajv).c_str(), pair(f.python).c_str(),
                f.validate.first / f.ajv.first, f.strip.first / f.validate.first,
                f.both.first / f.ajv.first, f.validate.first / f.python.first);
  }
  // The goals are only printed: the exit status does not depend on the ratios.
  std::printf(
      "\nGoal: validate / ajv at most 2, strip / validate at most 1, strip + validate / ajv at "
      "most 3 (p50).\n\n");
  std::printf(
      "Least cleaning through this interface (find, erase and one warning string per removed\n"
      "member, no schema; on the same copy as strip), p50 / p99 and against validate:\n\n");
  std::printf("| body | erase + warning only | / validate | strip / it |\n");
  std::printf("| --- | --- | --- | --- |\n");
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Figures& f = figures[i];
    // The second ratio is the lowest that strip / validate could reach through this interface; the
    // third shows how far strip is from that floor, with 1.00 meaning no cost beyond it.
    std::printf("| %s | %.1f / %.1f | %.2f | %.2f |\n", sizes[i].label, f.floor.first,
                f.floor.second, f.floor.first / f.validate.first, f.strip.first / f.floor.first);
  }
  return 0;
}
