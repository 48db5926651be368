#pragma once
// The filters of one notification session, built from the "filters" query parameter of the
// WebSocket request: one filter object or an array of 1 to 32, each
//   {"pattern": "network.v1.interfaces[*].mtu", "object_type": "PROP"}
// ("object_type" "ALL", "ENT" or "PROP", default "ALL"; "id" and "name" are checked, not kept).

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantel-api/src/notification_handling/glob.hpp"
#include "vantel-api/src/notification_handling/updates.hpp"

namespace vantel_api::notification_handling {

// A compiled pattern, shared by every filter of every session that holds the same text: it is
// in memory once, and an update's long path is matched against it once, however many sessions
// hold it.
class FilterPattern {
 public:
  FilterPattern(Glob glob);  // NOLINT: a pattern of its own, shared with no other
  // The shared pattern of that text (the glob compiler's error when it does not compile).
  static base::Result<FilterPattern> compile(std::string_view text);
  const Glob& glob() const noexcept;
  const std::string& text() const noexcept { return glob().text(); }
  // Unique among all patterns made while the service runs.
  std::uint64_t id() const noexcept;

 private:
  struct Entry;
  explicit FilterPattern(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<const Entry> entry_;
};

// The answers of the patterns matched against one update's path, shared by the sessions that
// receive it: the first session to need a pattern's answer matches it, the others wait for that
// answer rather than match it again at the same time. At most a few dozen, so that it stays
// small; beyond them each session matches for itself. It also holds what every pattern's match
// needs to know of the path, found once by the first session that asks.
class MatchMemo {
 public:
  bool matched(std::uint64_t id, const std::function<bool()>& match);
  // The profile of `obj_path`, the path of the update this memo is for.
  const TextProfile& profile(std::string_view obj_path);
  static constexpr std::size_t kMost = 64;
  static constexpr std::size_t kBytes = kMost * 16 + 128 + sizeof(TextProfile);

 private:
  std::once_flag profiled_;
  TextProfile profile_;
  enum class Answer : std::uint8_t { Pending, Yes, No };
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::pair<std::uint64_t, Answer>> answers_;
};

struct SubscriptionFilter {
  FilterPattern pattern;  // compiled from the rewritten pattern
  std::string object_type = "ALL";
  std::string id;  // a fresh v4 UUID, also the key in the table
  std::string name;
};

// Ordered by the keys' bytes: the first filter that matches an update decides.
using Subscriptions = std::map<std::string, SubscriptionFilter>;

// A fresh version-4 UUID, hyphenated, in lower case.
std::string new_uuid();

// The JSON Schema document the "filters" value is checked against.
const nlohmann::json& filter_schema();

// Adds one filter made from `object` (which passed the schema); "Invalid filter pattern" when its
// pattern does not compile, and nothing is added.
std::optional<std::string> build_subscription_filter(const nlohmann::json& object,
                                                     Subscriptions& table);

// Why a filter table could not be built: "Invalid JSON data", "Failed to validate filters" or
// "Invalid filter pattern" (each answered 400).
struct FilterError {
  std::string text;
};

// The table of a request's query: none (no "?") gives the one default filter "**"/ALL; a query
// without "filters" an empty table; otherwise the filters it holds (the last "filters" counts).
// Each validation error is logged at debug.
std::expected<Subscriptions, FilterError> build_filter_table(std::optional<std::string_view> query);

// Whether the first filter whose pattern matches `update` lets it through.
bool filters_pass(const Subscriptions& table, const CuUpdateExtended& update);
// The same for an update of that kind and path.
// With `memo`, the answers of the patterns are shared with the other sessions matching the same
// update.
bool filters_pass(const Subscriptions& table, ObjectType kind, std::string_view obj_path,
                  MatchMemo* memo = nullptr);

}  // namespace vantel_api::notification_handling
