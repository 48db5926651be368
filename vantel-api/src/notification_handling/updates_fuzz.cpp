// Feeds arbitrary CUUpdated texts (one per line) through the update checks against the test
// unit.
#include "vantel-api/src/notification_handling/updates.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantel-api/src/model/unit_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantel_api;
  // The unit is loaded on the first input only; later inputs reuse it, and process_cu_updates
  // takes it as const.
  static const model::ModelState state = [] {
    model::ModelState s;
    (void)model::load_unit_directory(
        s, std::string(KV_SOURCE_DIR) + "/vantel-api/src/notification_handling/testdata");
    return s;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::size_t start = 0;
  // "<=" lets an empty input, or the end after a final line feed, still give one empty text.
  while (start <= input.size()) {
    const std::size_t lf = input.find('\n', start);
    texts.push_back(input.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  auto set = notification_handling::process_cu_updates(state.units, texts);
  if (set) {
    for (const auto& u : *set) {
      // Every record's path begins with the root's name, so any other beginning is a broken result
      // and stops the run. Refused inputs are a normal outcome.
      if (u.obj_path.rfind("notify.v1", 0) != 0) __builtin_trap();
    }
  }
  return 0;
}
