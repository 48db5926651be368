// Feeds arbitrary filter patterns through the rewrite, the glob compiler and the matcher: the
// first line is the pattern, the rest the text it is matched against. The answers with and
// without the text's profile must agree.
#include "vantel-api/src/notification_handling/glob.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view pattern = input.substr(0, lf);
  const std::string_view text = lf == std::string_view::npos ? "" : input.substr(lf + 1);
  using namespace vantel_api::notification_handling;
  for (const auto& p : {std::string(pattern), rewrite_filter_pattern(pattern)}) {
    auto glob = Glob::compile(p);
    if (!glob) continue;
    (void)glob->matches(text);
    (void)glob->matches(filter_match_text(text));
    // With the text's profile, the same answers.
    const bool plain = glob->matches_path(text);
    const TextProfile profile = TextProfile::of_path(text);
    if (glob->matches_path(text, &profile) != plain) __builtin_trap();
    const TextProfile as_is = TextProfile::of(text);
    if (glob->matches(text, &as_is) != glob->matches(text)) __builtin_trap();
  }
  return 0;
}
