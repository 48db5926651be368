// Fuzz entry: the first line is a schema, the rest an instance. Whatever they hold, compiling and
// validating must end without a crash, a hang or an exception; a first line that is no JSON is
// tried as a pattern against the rest.
#include "vantel-api/src/jsonschema/validator.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using vantel_api::jsonschema::CompiledPattern;
using vantel_api::jsonschema::ErrorMode;
using vantel_api::jsonschema::json;
using vantel_api::jsonschema::Validator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view head = input.substr(0, newline);
  std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  json schema = json::parse(head, nullptr, false);
  if (schema.is_discarded()) {
    if (auto pattern = CompiledPattern::compile(head)) (void)(*pattern)->search(rest);
    return 0;
  }
  json instance = json::parse(rest, nullptr, false);
  if (instance.is_discarded()) instance = json(std::string(rest));
  auto validator = Validator::compile(std::move(schema));
  if (!validator) return 0;
  auto all = validator->validate(instance, ErrorMode::all);
  auto first = validator->validate(instance, ErrorMode::first);
  // The first-error mode reports exactly the first error of the all-errors mode.
  if (all.empty() != first.empty() || (!first.empty() && !(first.front() == all.front()))) {
    __builtin_trap();
  }
  return 0;
}
