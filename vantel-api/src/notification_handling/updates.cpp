/*
 * Takes the JSON texts of one call from raw text to broadcast records. Each text passes through
 * parse_cu_update, the type range check, parse_version, the unit lookup and the sender check. Its
 * path is then cut into selector-free names, which resolve_notification_target follows through the
 * unit's model. The walk reports the kind of the last element, and that kind decides which
 * notification types are accepted. One set is passed by reference through all of this, so records
 * of earlier texts are already in it while a later text is checked.
 */
#include "vantel-api/src/notification_handling/updates.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "vantel-api/src/util/json_depth.hpp"

namespace vantel_api::notification_handling {
namespace {

using json = nlohmann::json;

// Texts nesting deeper than this are refused before they are parsed (the parser and the value's
// destruction recurse).
constexpr std::size_t kMaxNesting = 128;

// A key's position here is its index in the counters of parse_cu_update. The array form reads its
// values in the same order by plain index, so a reordering has to be made in both places.
constexpr std::array<std::string_view, 4> kFields = {"cu_id", "version", "path",
                                                     "notification_type"};

// The texts are moved out of the parsed value: a path of megabytes is not copied.
bool read_fields(json& cu_id, json& version, json& path, const json& type,
                 CuUpdateFromBackend& out) {
  if (!cu_id.is_string() || !version.is_string() || !path.is_string()) return false;
  // The JSON library stores only integer literals without a minus sign as unsigned, so 2.0 (a
  // float) and -1 (signed) are refused here.
  if (!type.is_number_unsigned()) return false;
  const auto n = type.get<std::uint64_t>();
  // Checked while still 64 bits wide: 4294967296 would become 0 after the narrowing below and pass
  // for an Add.
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  // get_ref needs a value that really is a string, so the moves come after the checks. It also
  // means that `out` is untouched when false is returned.
  out.cu_id = std::move(cu_id.get_ref<std::string&>());
  out.version = std::move(version.get_ref<std::string&>());
  out.path = std::move(path.get_ref<std::string&>());
  out.notification_type = static_cast<std::uint32_t>(n);
  return true;
}

// The selector-free names of a path and whether it had a selector: every "[" up to the next "]"
// on the same line is taken out (a "[" whose next "]" lies beyond a line feed is kept). Each
// character is looked at once: when no "]" follows a "[" before the line ends, none follows any
// other "[" before that point either, so the whole stretch is kept as it is.
std::vector<std::string> path_names(std::string_view path, bool& has_selector) {
  std::string rest;
  rest.reserve(path.size());
  has_selector = false;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '[') {
      rest.push_back(path[i]);
      ++i;
      continue;
    }
    // The first "]" ends the selector, whatever stands between: "[]" is taken out too, and
    // "[a[b]]" leaves one "]" behind. Dots inside a selector vanish with it, which is why the
    // names are split only afterwards: "items[a.b].c" gives "items" and "c".
    const std::size_t stop = path.find_first_of("]\n", i + 1);
    if (stop != std::string_view::npos && path[stop] == ']') {
      has_selector = true;
      i = stop + 1;
      continue;
    }
    // The scan goes on at the line feed itself, which the next round copies like any other
    // character.
    const std::size_t kept_to = stop == std::string_view::npos ? path.size() : stop;
    rest.append(path.substr(i, kept_to - i));
    i = kept_to;
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  // There is at least one name in the result, and empty ones are kept: "a..b" gives "a", "" and
  // "b", and "[x]" gives a single "". The walk refuses empty names, so they must not be dropped
  // here.
  for (;;) {
    const std::size_t dot = rest.find('.', start);
    if (dot == std::string::npos) {
      names.push_back(rest.substr(start));
      break;
    }
    names.push_back(rest.substr(start, dot - start));
    start = dot + 1;
  }
  return names;
}

std::string received(NotificationType t) {
  return "Received: " + std::string(notification_type_text(t));
}

}  // namespace

// With no default label a compiler can warn when an enumerator is added without its text. The
// return after the switch covers values outside the enumeration.
std::string_view notification_type_text(NotificationType t) noexcept {
  switch (t) {
    case NotificationType::Add:
      return "Add";
    case NotificationType::Remove:
      return "Remove";
    case NotificationType::Update:
      return "Update";
    case NotificationType::Reconfigure:
      return "Reconfigure";
  }
  return "Update";
}

std::string_view object_type_text(ObjectType t) noexcept {
  switch (t) {
    case ObjectType::EntitySingleton:
      return "EntitySingleton";
    case ObjectType::EntityCollection:
      return "EntityCollection";
    case ObjectType::PropertySingleton:
      return "PropertySingleton";
    case ObjectType::PropertyCollection:
      return "PropertyCollection";
    case ObjectType::None:
      return "None";
  }
  return "None";
}

std::string debug_text(const CuUpdateExtended& u) {
  // Going through json puts the path in quotes and escapes it, so a quote or line feed in a
  // selector cannot break the text up. dump() throws on a path that is not valid UTF-8.
  return "CuUpdateExtended { obj_path: " + json(u.obj_path).dump() +
         ", obj_type: " + std::string(object_type_text(u.obj_type)) + ", obj_notification_type: " +
         std::string(notification_type_text(u.obj_notification_type)) + " }";
}

std::string debug_text(const UpdateSet& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& u : set) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(u);
  }
  return out + "}";
}

std::optional<CuUpdateFromBackend> parse_cu_update(std::string_view text) {
  if (util::json_nested_deeper_than(text, kMaxNesting)) return std::nullopt;
  // nlohmann keeps the last of two equal keys silently: count the known keys of the top level.
  std::array<int, 4> seen{};
  // At depth 1 the key belongs to the outermost object, so a "path" inside some ignored extra
  // value is not counted. Returning true keeps every element in the parsed value.
  json::parser_callback_t count = [&seen](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (key == kFields[i]) ++seen[i];
      }
    }
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, which is neither object nor array
  // and so ends at the last return.
  json value = json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false);
  CuUpdateFromBackend out;
  if (value.is_object()) {
    // A count of 0 is a missing key and 2 or more a repeated one. Since every key is known to be
    // present after this loop, the at() calls below cannot throw.
    for (int n : seen) {
      if (n != 1) return std::nullopt;
    }
    if (!read_fields(value.at("cu_id"), value.at("version"), value.at("path"),
                     value.at("notification_type"), out)) {
      return std::nullopt;
    }
    return out;
  }
  if (value.is_array() && value.size() == 4) {
    if (!read_fields(value[0], value[1], value[2], value[3], out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Leading zeros are accepted in any number: "+01" gives 1 and "0004294967295" gives 4294967295.
std::optional<std::uint32_t> parse_version(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot overflow, however long the text is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Handles names[next] and calls itself for the rest with the found entity and the longer prefix.
// For "teams.users" below "notify.v1" it adds "notify.v1.teams" and then "notify.v1.teams.users",
// and `kind` ends as that of the last name. Where the path fails, `kind` is None and the set is
// emptied, including records of earlier texts; the caller must then give up the whole call, as
// process_cu_updates does.
void resolve_notification_target(const model::EntityNode& entity, const std::string& prefix,
                                 std::vector<std::string>& names, std::size_t next,
                                 NotificationType type, bool has_selector, UpdateSet& set,
                                 ObjectType& kind) {
  if (next >= names.size()) return;
  const std::string& name = names[next];
  const bool last = next + 1 == names.size();
  const std::string path = prefix + "." + name;
  // Properties are looked up before entities, so a property wins if both have the same name.
  if (const auto* p = entity.find_property(name); p != nullptr && !name.empty()) {
    kind = p->collection == model::CMLCollection::Singleton ? ObjectType::PropertySingleton
                                                            : ObjectType::PropertyCollection;
    set.insert({path, kind, type});
    // Nothing lies below a property: "name.x" is an invalid path although "name" exists.
    if (!last) {
      set.clear();
      kind = ObjectType::None;
    }
    return;
  }
  const auto* sub = name.empty() ? nullptr : entity.find_entity(name);
  if (sub == nullptr) {
    set.clear();
    kind = ObjectType::None;
    return;
  }
  if (sub->collection == model::CMLCollection::Singleton) {
    kind = ObjectType::EntitySingleton;
  } else if (last && has_selector) {
    set.clear();
    kind = ObjectType::None;
    return;
  } else {
    kind = ObjectType::EntityCollection;
  }
  set.insert({path, kind, type});
  resolve_notification_target(*sub, path, names, next + 1, type, has_selector, set, kind);
}

// The order of the checks is visible to senders, because the first one that fails supplies the
// text: a bad type is reported before a bad version, and both before an unknown unit.
std::expected<UpdateSet, std::string> process_cu_updates(const model::UnitMap& units,
                                                         const std::vector<std::string>& texts,
                                                         const SenderCheck& sender_owns) {
  UpdateSet set;
  auto failure = [](std::string text) { return std::unexpected(std::move(text)); };
  for (const std::string& text : texts) {
    const auto update = parse_cu_update(text);
    if (!update) return failure("Invalid JSON data");
    // Must precede the cast below, since the enumeration has only the values 0 to 3.
    if (update->notification_type > 3) {
      return failure("Invalid notification type. Requested: Add, Remove, Update or Reconfigure");
    }
    const auto type = static_cast<NotificationType>(update->notification_type);
    const auto version = parse_version(update->version);
    if (!version) return failure("Invalid version");
    // The lookup uses the number, not the text, so "1" and "+01" find the same unit.
    const model::UnitModel* unit = units.find({update->cu_id, *version});
    const std::string unit_text = update->cu_id + " " + std::to_string(*version);
    if (unit == nullptr) {
      return failure("Invalid configuration unit ID: " + unit_text + ". Cannot send notification");
    }
    if (sender_owns && !sender_owns(unit->bus_name)) {
      return failure("The sender is not the backend of configuration unit " + unit_text +
                     ". Cannot send notification");
    }
    const std::string& root = unit->root.name;
    // Updates of the same unit and type share this record, as the set drops equal ones; a
    // different type adds a second record for the root.
    set.insert({root, ObjectType::EntitySingleton, type});
    // An empty path addresses the unit as a whole and is accepted only as Reconfigure. It skips
    // the walk, so the root's record is all it adds.
    if (update->path.empty()) {
      if (type != NotificationType::Reconfigure) {
        return failure("Invalid notification for restore. " + received(type) +
                       ", requested: Reconfigure");
      }
      continue;
    }
    bool has_selector = false;
    std::vector<std::string> names = path_names(update->path, has_selector);
    ObjectType kind = ObjectType::None;
    // path_names gives at least one name, so the walk sets `kind` here and None can only mean a
    // path that was not found or not allowed.
    resolve_notification_target(unit->root, root, names, 0, type, has_selector, set, kind);
    switch (kind) {
      case ObjectType::None:
        return failure("Invalid path specified");
      case ObjectType::EntitySingleton:
        return failure("It is not allowed to send an update for an entity singleton");
      case ObjectType::EntityCollection:
        if (type != NotificationType::Add && type != NotificationType::Remove) {
          return failure("Invalid notification type for entity collection. " + received(type) +
                         ", requested: Add or Remove");
        }
        break;
      case ObjectType::PropertySingleton: {
        if (type != NotificationType::Update) {
          return failure("Invalid notification type for singleton property. " + received(type) +
                         ", requested: Update");
        }
        // The walk stored the path without selectors, while the record must carry it as the
        // backend sent it: "notify.v1.groups.label" is replaced by "notify.v1.groups['g1'].label".
        std::string walked = root;
        for (const auto& n : names) walked += "." + n;
        if (set.erase({walked, ObjectType::PropertySingleton, NotificationType::Update}) == 0) {
          return failure("Unhandled internal error: Failed to remove " + walked);
        }
        CuUpdateExtended as_received{root + "." + update->path, ObjectType::PropertySingleton,
                                     NotificationType::Update};
        // Without a selector both paths are equal and the erase above has just removed the record,
        // so a repeated "name" passes. With a selector a repeat finds the record of the first one
        // and fails the call.
        if (set.contains(as_received)) {
          return failure("Unhandled internal error: Failed to insert " + as_received.obj_path);
        }
        set.insert(std::move(as_received));
        break;
      }
      // With a selector the walked record stays and the path as received is added beside it:
      // "items[k1]" gives both ".items" and ".items[k1]". Without one the walked record is enough.
      case ObjectType::PropertyCollection:
        if (has_selector) {
          if (type != NotificationType::Update) {
            return failure(
                "Invalid notification type for property collection with key "
                "property. " +
                received(type) + ", requested: Update");
          }
          CuUpdateExtended as_received{root + "." + update->path, ObjectType::PropertyCollection,
                                       NotificationType::Update};
          if (set.contains(as_received)) {
            return failure("Unhandled internal error: Failed to insert " + as_received.obj_path);
          }
          set.insert(std::move(as_received));
        } else if (type != NotificationType::Add && type != NotificationType::Remove) {
          return failure("Invalid notification type for property collection. " + received(type) +
                         ", requested: Add or Remove");
        }
        break;
    }
  }
  return set;
}

}  // namespace vantel_api::notification_handling
