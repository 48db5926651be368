/*
 * Turns the query of a notification request into a table of compiled filters, and decides whether
 * an update passes that table. The query is decoded, checked for depth, parsed and validated
 * against the schema before any filter is built from it. Patterns come from a process-wide
 * registry, so equal texts share one compiled entry and one id while somebody holds it. That id is
 * what lets a memo share one match between the sessions that look at the same update.
 */
#include "vantel-api/src/notification_handling/filters.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "vantel-api/src/jsonschema/validator.hpp"
#include "vantel-api/src/util/json_depth.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/percent.hpp"

namespace vantel_api::notification_handling {
namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "vantel_api::notification_handling";
constexpr std::size_t kMaxNesting = 128;

}  // namespace

// The registry's key is a view of this glob's own text, so a listed entry must keep its address
// and its text unchanged.
struct FilterPattern::Entry {
  Glob glob;
  std::uint64_t id;
};

namespace {

std::uint64_t next_pattern_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The shared patterns by their text; an entry goes when its last holder does.
struct PatternRegistry {
  std::mutex mutex;
  // Weak, so that being listed keeps no pattern alive. The pointer is to void because `Entry` is
  // private to FilterPattern; `compile` casts it back.
  std::unordered_map<std::string_view, std::weak_ptr<const void>> patterns;
};
PatternRegistry& registry() {
  static auto* r = new PatternRegistry;  // outlives every pattern, also at exit
  return *r;
}

}  // namespace

// Not entered in the registry, so its id differs from that of a compiled pattern with the same
// text, and a memo matches the two separately.
FilterPattern::FilterPattern(Glob glob)
    : entry_(std::make_shared<const Entry>(Entry{std::move(glob), next_pattern_id()})) {}

const Glob& FilterPattern::glob() const noexcept { return entry_->glob; }
std::uint64_t FilterPattern::id() const noexcept { return entry_->id; }

base::Result<FilterPattern> FilterPattern::compile(std::string_view text) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    const auto it = r.patterns.find(text);
    if (it != r.patterns.end()) {
      if (auto held = it->second.lock()) {
        return FilterPattern(std::static_pointer_cast<const Entry>(held));
      }
    }
  }
  // Compiled without the lock, so other requests are not held up. Two threads may both get here
  // with one text; the second lookup below settles on one entry.
  auto glob = Glob::compile(text);
  if (!glob) return std::unexpected(glob.error());
  auto* raw = new Entry{std::move(*glob), next_pattern_id()};
  std::shared_ptr<const Entry> entry(raw, [](const Entry* e) {
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      const auto it = reg.patterns.find(e->glob.text());
      // The listed entry may be a different one with equal text, if this one lost the race in
      // `compile` or was replaced. Only a key that views this entry's own text is erased, and
      // before the delete frees that text.
      if (it != reg.patterns.end() && it->first.data() == e->glob.text().data()) {
        reg.patterns.erase(it);
      }
    }
    delete e;
  });
  // Declared after `entry`, so released before it is destroyed: the deleter takes this same mutex
  // and would otherwise deadlock.
  std::lock_guard lock(r.mutex);
  const auto it = r.patterns.find(text);
  if (it != r.patterns.end()) {
    if (auto held = it->second.lock()) {
      // Compiled meanwhile for another request: `entry` goes.
      return FilterPattern(std::static_pointer_cast<const Entry>(held));
    }
    // The last holder is gone but its deleter has yet to get the lock. `emplace` would keep the
    // old key, a view of text about to be freed.
    r.patterns.erase(it);
  }
  r.patterns.emplace(entry->glob.text(), std::static_pointer_cast<const void>(entry));
  return FilterPattern(std::move(entry));
}

// The first caller with an id enters Pending, matches without the lock and stores the answer.
// `match` must not ask this memo for the same id: it would wait for itself.
bool MatchMemo::matched(std::uint64_t id, const std::function<bool()>& match) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = std::find_if(answers_.begin(), answers_.end(),
                           [id](const auto& a) { return a.first == id; });
    if (it == answers_.end()) break;
    if (it->second != Answer::Pending) return it->second == Answer::Yes;
    // The search starts over after each wake: a match that threw has removed its entry, and one
    // waiter then takes over.
    done_.wait(lock);
  }
  if (answers_.size() >= kMost) {
    lock.unlock();
    return match();
  }
  if (answers_.capacity() == 0) answers_.reserve(kMost);
  answers_.emplace_back(id, Answer::Pending);
  lock.unlock();
  // Whatever happens, the waiters are told: an answer, or that they must match for themselves.
  bool yes = false;
  try {
    yes = match();
  } catch (...) {
    lock.lock();
    std::erase_if(answers_, [id](const auto& a) { return a.first == id; });
    done_.notify_all();
    throw;
  }
  lock.lock();
  // Found again by id, since entries may have been added or erased while the lock was free.
  for (auto& a : answers_) {
    if (a.first == id) a.second = yes ? Answer::Yes : Answer::No;
  }
  done_.notify_all();
  return yes;
}

const TextProfile& MatchMemo::profile(std::string_view obj_path) {
  // Only the path of the first call is used, so a memo must not be reused for another update.
  std::call_once(profiled_, [&] { profile_ = TextProfile::of_path(obj_path); });
  return profile_;
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

const json& filter_schema() {
  static const json schema = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://vantel.quarn.com/schemas/vantel-notification-filter-schema",
    "$ref": "#/$defs/filters",
    "$defs": {
      "filters": {
        "oneOf": [
          {"$ref": "#/$defs/single_object_type"},
          {"type": "array", "items": {"$ref": "#/$defs/single_object_type"},
           "minItems": 1, "maxItems": 32}
        ]
      },
      "single_object_type": {
        "type": "object",
        "properties": {
          "pattern": {"$ref": "#/$defs/pattern"},
          "object_type": {"$ref": "#/$defs/object_type"},
          "id": {"$ref": "#/$defs/id"},
          "name": {"$ref": "#/$defs/name"}
        },
        "required": ["pattern"],
        "additionalProperties": false
      },
      "pattern": {"type": "string", "minLength": 4, "maxLength": 65535},
      "object_type": {"type": "string", "enum": ["ALL", "ENT", "PROP"]},
      "id": {"type": "string", "pattern": "^[A-Za-z][A-Za-z0-9_]*$", "minLength": 3,
             "maxLength": 4294967295},
      "name": {"type": "string", "minLength": 1, "maxLength": 1024}
    }
  })");
  return schema;
}

std::optional<std::string> build_subscription_filter(const json& object, Subscriptions& table) {
  // FilterPattern has no default constructor, so a placeholder stands here until the loop sets the
  // pattern, which the schema requires.
  SubscriptionFilter filter{*FilterPattern::compile(""), "ALL", new_uuid(), ""};
  for (const auto& [key, value] : object.items()) {
    if (key == "object_type" && value.is_string()) {
      filter.object_type = value.get<std::string>();
    } else if (key == "pattern" && value.is_string()) {
      auto glob =
          FilterPattern::compile(rewrite_filter_pattern(value.get_ref<const std::string&>()));
      if (!glob) return "Invalid filter pattern";
      filter.pattern = std::move(*glob);
    }
  }
  // The key is a random UUID, so the table's order, and with it which matching filter decides,
  // does not follow the order in the request.
  std::string key = filter.id;
  table.insert_or_assign(std::move(key), std::move(filter));
  return std::nullopt;
}

std::expected<Subscriptions, FilterError> build_filter_table(
    std::optional<std::string_view> query) {
  Subscriptions table;
  if (!query) {
    SubscriptionFilter filter{*FilterPattern::compile("**"), "ALL", new_uuid(), ""};
    std::string key = filter.id;
    table.emplace(std::move(key), std::move(filter));
    return table;
  }
  std::optional<std::string> filters;
  for (auto& [name, value] : util::form_decode(*query)) {
    if (name == "filters") filters = std::move(value);
  }
  if (!filters) return table;
  // Checked on the raw text, so that parsing and validation only meet bounded nesting.
  if (util::json_nested_deeper_than(*filters, kMaxNesting)) {
    return std::unexpected(FilterError{"Invalid JSON data"});
  }
  const json value = json::parse(*filters, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(FilterError{"Invalid JSON data"});
  static const jsonschema::PatternCache patterns;
  const auto errors = jsonschema::validate_node(filter_schema(), filter_schema(), value,
                                                jsonschema::ErrorMode::all, {}, patterns);
  if (!errors.empty()) {
    for (const auto& e : errors) util::log_debug(kTarget, "Validation error: " + e.message);
    return std::unexpected(FilterError{"Failed to validate filters"});
  }
  if (value.is_object()) {
    if (auto failed = build_subscription_filter(value, table)) {
      return std::unexpected(FilterError{*failed});
    }
  } else {
    for (const auto& element : value) {
      // One bad pattern fails the whole request; the filters already built go with the local
      // table.
      if (auto failed = build_subscription_filter(element, table)) {
        return std::unexpected(FilterError{*failed});
      }
    }
  }
  return table;
}

bool filters_pass(const Subscriptions& table, const CuUpdateExtended& update) {
  return filters_pass(table, update.obj_type, update.obj_path);
}

bool filters_pass(const Subscriptions& table, ObjectType kind, std::string_view obj_path,
                  MatchMemo* memo) {
  if (table.empty()) return false;
  for (const auto& [key, filter] : table) {
    const Glob& glob = filter.pattern.glob();
    const TextProfile* profile =
        memo != nullptr && glob.wants_profile() ? &memo->profile(obj_path) : nullptr;
    const bool matched = memo ? memo->matched(filter.pattern.id(),
                                              [&] { return glob.matches_path(obj_path, profile); })
                              : glob.matches_path(obj_path, profile);
    if (!matched) continue;
    // The first match is final, even when it refuses: if an ENT filter matches a property's path,
    // the result is false although a later ALL filter would match too.
    if (filter.object_type == "ENT") {
      return kind == ObjectType::EntitySingleton || kind == ObjectType::EntityCollection;
    }
    if (filter.object_type == "PROP") {
      return kind == ObjectType::PropertySingleton || kind == ObjectType::PropertyCollection;
    }
    return true;
  }
  return false;
}

}  // namespace vantel_api::notification_handling
