/*
 * Turns an HTTP request target into a pointer to a model node plus the path parameters that lead
 * to it. parse_request_uri normalises the raw target into encoded segments and a query;
 * read_query_options evaluates the query, and walk_rest_path resolves the segments against the
 * unit map, descending through element_path and property_item. The walk shares one Segments cursor
 * and one parameter vector, which grows by one entry per element passed. These steps report
 * ApiError values, and thin wrappers around them turn such an error into a finished Response for
 * the HTTP layer.
 */
#include "vantel-api/src/rest/uri.hpp"

#include <cctype>

#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/percent.hpp"
#include "vantel-api/src/util/utf8.hpp"

namespace vantel_api::rest {
namespace {

// Log name of the records written here; the query test looks records up under this same text, so
// the two must change together.
constexpr std::string_view kRest = "vantel_api::rest";

// '%' is deliberately absent from the set: escapes already in the target must survive, or "%2F"
// would turn into "%252F" and decode to the wrong key.
bool in_path_encode_set(unsigned char c) {
  // Takes unsigned char because bytes above 0x7F would be negative in a signed char and miss the
  // upper bound. 0x7F itself is encoded too.
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values other than EOF, which UTF-8 bytes can be in a signed char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  // Lowercasing first lets four spellings cover the mixed-case ones, so "%2E%2e" matches "%2e%2e".
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string encode_segment(std::string_view raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_path_encode_set(c)) {
      out += '%';
      // High nibble first: 0xC3 gives 12 and 3, hence "%C3", so "é" (C3 A9) becomes "%C3%A9".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

ApiError syntax(std::string detail) {
  return ApiError{ApiErrorKind::SyntaxErrorInPath, std::move(detail)};
}
ApiError not_found(std::string detail) {
  return ApiError{ApiErrorKind::NotFound, std::move(detail)};
}

ApiError operation_word(std::string_view word) {
  return syntax("Word '" + std::string(word) +
                "' begins with '$' and is thus an operation, but operations are not allowed at "
                "this level in the URL");
}

// Looks at the segment while it is still encoded. A map key that really begins with '$' can
// therefore be written as "%24a", which is not taken for an operation and decodes to "$a" in
// map_key.
bool is_word(std::string_view segment) { return !segment.empty() && segment.front() == '$'; }

// Reads path segments one by one.
class Segments {
 public:
  // Keeps a reference, so the segment vector must outlive the cursor.
  explicit Segments(const std::vector<std::string>& s) : s_(s) {}
  // Uses >= because the cursor starts at 2: a path with fewer than two segments is done at once
  // instead of being read out of range.
  bool done() const { return i_ >= s_.size(); }
  // Does no bounds check; callers must have seen done() return false first.
  const std::string& next() { return s_[i_++]; }

 private:
  const std::vector<std::string>& s_;
  std::size_t i_ = 2;  // "config" and "rest" are not looked at
};

std::expected<std::string, ApiError> map_key(const std::string& segment) {
  // Decoding happens after the path was split, so "a%2Fb" stays one segment and yields the key
  // "a/b".
  std::string key = util::percent_decode(segment);
  // Escapes can spell any byte, as "%FF" does, so the check has to run on the decoded text. The
  // message quotes the segment still encoded, which keeps it printable.
  if (!util::is_valid_utf8(key)) {
    return std::unexpected(
        ApiError{ApiErrorKind::InvalidKeyInPath,
                 "Key '" + segment + "' is, after percent-decoding, not well-formed UTF-8"});
  }
  return key;
}

std::expected<std::uint32_t, ApiError> list_index(const std::string& segment) {
  // The segment is not percent-decoded, so "%201" is rejected, while "+2" and "007" give 2 and 7.
  if (auto n = parse_u32(segment)) return *n;
  return std::unexpected(
      ApiError{ApiErrorKind::InvalidKeyInPath, "Key '" + segment + "' is not an integer"});
}

// The item selector of a collection, appended to `params`.
std::expected<void, ApiError> item_selector(model::CMLCollection kind, const std::string& segment,
                                            std::vector<model::PathParam>& params) {
  // Both callers deal with Singleton before calling, so the other branch is left for collections
  // selected by number.
  if (kind == model::CMLCollection::Map) {
    auto key = map_key(segment);
    if (!key) return std::unexpected(key.error());
    params.push_back(model::PathParam::key(std::move(*key)));
  } else {
    auto index = list_index(segment);
    if (!index) return std::unexpected(index.error());
    params.push_back(model::PathParam::index(*index));
  }
  return {};
}

std::expected<RestTarget, ApiError> property_item(const model::UnitModel& unit,
                                                  const model::PropertyNode& p, Segments& seg,
                                                  std::vector<model::PathParam>& params) {
  if (seg.done()) {
    // No selector means the property as a whole; the none entry keeps the parameter count equal to
    // the number of elements on the path.
    params.push_back(model::PathParam::none());
    return PropertyTarget{&p, &unit};
  }
  const std::string& s = seg.next();
  // Checked before the collection kind, so a '$' word gets the operation error even under a
  // singleton property.
  if (is_word(s)) return std::unexpected(operation_word(s));
  if (p.collection == model::CMLCollection::Singleton) {
    return std::unexpected(
        not_found("Singleton property '" + p.name + "' cannot contain any items"));
  }
  if (auto r = item_selector(p.collection, s, params); !r) return std::unexpected(r.error());
  if (!seg.done()) {
    const std::string& further = seg.next();
    if (is_word(further)) return std::unexpected(operation_word(further));
    return std::unexpected(
        not_found("Item in collection property '" + p.name + "' cannot contain any resources"));
  }
  return PropertyTarget{&p, &unit};
}

// Resolves one entity and recurses for a child entity. Each entity adds one parameter: none for a
// singleton or an unselected collection, otherwise a key or index. For
// "interfaces/eth0/ipv4/prefix" below the unit root the result is none, 'eth0', none, none. On an
// error, params may already hold the entries of the levels passed.
std::expected<RestTarget, ApiError> element_path(const model::UnitModel& unit,
                                                 const model::EntityNode& e, Segments& seg,
                                                 std::vector<model::PathParam>& params) {
  if (seg.done()) {
    params.push_back(model::PathParam::none());
    return EntityTarget{&e, &unit, RequestType::Normal};
  }
  // A pointer rather than a reference, because it is moved on to the next segment once a
  // collection has consumed this one as its item selector.
  const std::string* name = &seg.next();
  if (is_word(*name)) {
    // An empty params identifies the unit root, since each outer level adds an entry before
    // recursing. This relies on the caller starting with an empty vector.
    if (!params.empty()) return std::unexpected(operation_word(*name));
    if (*name == "$restore" || *name == "$backup") {
      // Returns without reading further segments, so "$backup/x" is still a Backup of the unit.
      params.push_back(model::PathParam::none());
      return EntityTarget{&e, &unit,
                          *name == "$restore" ? RequestType::Restore : RequestType::Backup};
    }
    if (*name == "$all") {
      return std::unexpected(
          syntax("The GetAll operation cannot be specified at this level in the URL"));
    }
    return std::unexpected(syntax("Operation '" + *name + "' is unrecognized"));
  }
  if (e.collection == model::CMLCollection::Singleton) {
    // A singleton has no selector, so the segment just read is already the name of a child.
    params.push_back(model::PathParam::none());
  } else {
    if (auto r = item_selector(e.collection, *name, params); !r) return std::unexpected(r.error());
    if (seg.done()) return EntityTarget{&e, &unit, RequestType::Normal};
    name = &seg.next();
    if (is_word(*name)) return std::unexpected(operation_word(*name));
  }
  // Children are looked up as action, then property, then entity; the first match wins.
  if (const auto* a = e.find_action(*name)) {
    if (seg.done()) {
      params.push_back(model::PathParam::none());
      return ActionTarget{a, &unit};
    }
    const std::string& further = seg.next();
    if (is_word(further)) return std::unexpected(operation_word(further));
    return std::unexpected(not_found("Action '" + a->name + "' cannot contain any resources"));
  }
  if (const auto* p = e.find_property(*name)) return property_item(unit, *p, seg, params);
  // params is no longer empty here, so '$' operations are refused from the next level down.
  if (const auto* sub = e.find_entity(*name)) return element_path(unit, *sub, seg, params);
  return std::unexpected(not_found("'" + *name + "' does not exist"));
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view digits) noexcept {
  // Drops a single '+'; a second one fails the digit test, and a lone "+" is caught by the empty
  // check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n small enough that the next multiplication cannot overflow
    // 64 bits. For "4294967296", n is 429496729 after nine digits, and the tenth makes it
    // 4294967296, one above the limit.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<ParsedUrl, ApiError> parse_request_uri(std::string_view target) {
  // Measures the target as received, before tabs are dropped and before encoding can triple a
  // byte's length; exactly 1000 bytes pass.
  if (target.size() > max_uri_length) {
    return std::unexpected(ApiError{ApiErrorKind::TooLongURI, "The URI is too long"});
  }
  // "file://" + an origin-form target has an empty host; any other form (absolute form with a
  // scheme and host, "*") does not give a usable file URL.
  if (target.empty() || (target.front() != '/' && target.front() != '\\')) {
    return std::unexpected(syntax("Invalid URL"));
  }
  // Tabs and line feeds are dropped from a URL before it is parsed.
  std::string input;
  for (char c : target) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;
  // The fragment goes first so that a '?' inside it is not taken for a query: "/x#a?b" has no
  // query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  ParsedUrl url;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    // A bare trailing '?' gives an empty query, which is distinct from no query at all.
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The path begins after the leading separator; each further "/" or "\" ends a segment.
  rest.remove_prefix(1);
  for (;;) {
    const auto sep = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, sep);
    const bool last = sep == std::string_view::npos;
    // ".." removes the segment before it and is ignored at the root. As the last segment, a dot
    // form leaves an empty one behind, like a trailing slash: "/a/b/.." gives "a" and "".
    if (is_double_dot(segment)) {
      if (!url.segments.empty()) url.segments.pop_back();
      if (last) url.segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) url.segments.emplace_back();
    } else {
      url.segments.push_back(encode_segment(segment));
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, and the loop would never end.
    if (last) break;
    rest.remove_prefix(sep + 1);
  }
  return url;
}

std::expected<ParsedUrl, Response> check_request_uri(std::string_view target) {
  auto url = parse_request_uri(target);
  if (!url) return std::unexpected(error_response(url.error()));
  // Moves the segments and query out, since the two expected types differ in their error type and
  // the value would otherwise be copied.
  return std::move(*url);
}

std::expected<QueryOptions, ApiError> read_query_options(const ParsedUrl& url,
                                                         std::vector<std::string>& notes) {
  QueryOptions options;
  // Remembered instead of returned at once, so the rest of the query is still read and its unknown
  // names still get notes. emplace replaces an earlier pair, and a later valid value does not
  // clear it.
  std::optional<std::pair<std::string, std::string>> bad;
  if (url.query) {
    // Names and values are compared after form decoding, so "recursiv%65=fals%65" sets recursive
    // to false.
    for (auto& [name, value] : util::form_decode(*url.query)) {
      if (name == "recursive" || name == "strict") {
        bool& field = name == "strict" ? options.strict : options.recursive;
        if (value == "true")
          field = true;
        else if (value == "false")
          field = false;
        else
          bad.emplace(name, value);
      } else {
        notes.push_back("Unrecognized option '" + name + "' has been ignored");
        util::log_debug(kRest, "Ignoring unrecognized option '" + name + "'");
      }
    }
  }
  if (bad) {
    return std::unexpected(
        ApiError{ApiErrorKind::InvalidOption,
                 "Option '" + bad->first + "' has invalid value '" + bad->second + "'"});
  }
  return options;
}

std::expected<QueryOptions, Response> parse_query_options(const ParsedUrl& url,
                                                          std::vector<std::string>& notes) {
  auto o = read_query_options(url, notes);
  if (!o) return std::unexpected(error_response(o.error()));
  return *o;
}

// The returned target holds pointers into units, so the map must stay alive and unchanged while
// the target is used. Entries are appended to params without clearing it, and it must start empty
// for element_path to recognise the unit root.
std::expected<RestTarget, ApiError> walk_rest_path(const model::UnitMap& units,
                                                   const ParsedUrl& url,
                                                   std::vector<model::PathParam>& params) {
  Segments seg(url.segments);
  if (seg.done()) return std::unexpected(syntax("No configuration unit specified"));
  const std::string& unit_id = seg.next();
  if (is_word(unit_id)) {
    RequestType type;
    if (unit_id == "$restore")
      type = RequestType::Restore;
    else if (unit_id == "$backup")
      type = RequestType::Backup;
    else if (unit_id == "$all")
      type = RequestType::GetAll;
    else
      return std::unexpected(syntax("Operation '" + unit_id + "' is unrecognized"));
    // Segments after a device operation are not read, so "$all/anything" is still GetAll.
    params.push_back(model::PathParam::none());
    return DeviceTarget{type};
  }
  if (seg.done()) {
    // "/config/rest/" ends in an empty segment, which counts as a missing unit. With more
    // segments, as in "/config/rest//v1", the empty id goes on to the lookup and fails there.
    return std::unexpected(
        syntax(unit_id.empty() ? "No configuration unit specified" : "No version specified"));
  }
  const std::string& version = seg.next();
  if (is_word(version)) return std::unexpected(operation_word(version));
  std::optional<std::uint32_t> major;
  // Requires at least one character after 'v'. "v01" and "v+1" both give major 1, while "1" and
  // "v" leave major unset.
  if (version.size() > 1 && version.front() == 'v')
    major = parse_u32(std::string_view(version).substr(1));
  if (!major) {
    return std::unexpected(syntax("Version string '" + version + "' is not in the correct format"));
  }
  const model::UnitModel* unit = units.find(model::UnitKey{unit_id, *major});
  if (unit == nullptr) {
    return std::unexpected(not_found("Version " + std::to_string(*major) +
                                     " of configuration unit '" + unit_id + "' does not exist"));
  }
  return element_path(*unit, unit->root, seg, params);
}

std::expected<RestTarget, Response> parse_rest_path(const model::UnitMap& units,
                                                    const ParsedUrl& url,
                                                    std::vector<model::PathParam>& params) {
  auto t = walk_rest_path(units, url, params);
  if (!t) return std::unexpected(error_response(t.error()));
  return *t;
}

std::string method_not_mapped_text(RequestType type) {
  // Without a default label, compilers can warn when a new RequestType is not handled here.
  switch (type) {
    case RequestType::Backup:
      return "This HTTP method is not mapped to the Backup operation";
    case RequestType::Restore:
      return "This HTTP method is not mapped to the Restore operation";
    case RequestType::GetAll:
      return "This HTTP method is not mapped to the GetAll operation";
    case RequestType::Action:
      return "This HTTP method cannot be used with actions";
    case RequestType::Normal:
      break;
  }
  return "This HTTP method is not mapped to any operation";
}

}  // namespace vantel_api::rest
