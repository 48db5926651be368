#pragma once
// The REST URL: length check, the URL's path segments and query, the two query options, and the
// walk of the path through a unit's element tree.
//
// The target is read as the file URL "file://" + target by the WHATWG rules, for the part an
// HTTP request target can hold: "\" counts as "/", dot segments ("." ".." and their "%2e"
// spellings, any case) are resolved without ever leaving the root, and the bytes of the path
// percent-encode set (controls, space, `"#<>?` backtick `{}`, everything above 0x7E) are
// percent-encoded while escapes already there are kept.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantel-api/src/model/element_tree.hpp"
#include "vantel-api/src/model/request_types.hpp"
#include "vantel-api/src/model/unit_map.hpp"
#include "vantel-api/src/rest/envelope.hpp"

namespace vantel_api::rest {

inline constexpr std::size_t max_uri_length = 1000;

struct ParsedUrl {
  std::vector<std::string> segments;  // the path split at "/", still percent-encoded
  std::optional<std::string> query;   // after "?", without a fragment
};

// TooLongURI above 1000 bytes (path and query as received); "Invalid URL" (SyntaxErrorInPath)
// for a target that is not in origin form.
std::expected<ParsedUrl, ApiError> parse_request_uri(std::string_view target);
std::expected<ParsedUrl, Response> check_request_uri(std::string_view target);

struct QueryOptions {
  bool strict = false;
  bool recursive = true;
  bool operator==(const QueryOptions&) const = default;
};

// Unknown names add a note; a later valid pair of an option overrides an earlier one; any bad
// value of "strict" or "recursive" fails the request, naming the last bad pair.
std::expected<QueryOptions, ApiError> read_query_options(const ParsedUrl& url,
                                                         std::vector<std::string>& notes);
std::expected<QueryOptions, Response> parse_query_options(const ParsedUrl& url,
                                                          std::vector<std::string>& notes);

enum class RequestType { Normal, Backup, Restore, GetAll, Action };

struct DeviceTarget {
  RequestType type;
};
struct EntityTarget {
  const model::EntityNode* entity;
  const model::UnitModel* unit;
  RequestType type;  // Normal, or Backup / Restore on the unit root
};
struct PropertyTarget {
  const model::PropertyNode* property;
  const model::UnitModel* unit;
};
struct ActionTarget {
  const model::ActionNode* action;
  const model::UnitModel* unit;
};
using RestTarget = std::variant<DeviceTarget, EntityTarget, PropertyTarget, ActionTarget>;

std::expected<RestTarget, ApiError> walk_rest_path(const model::UnitMap& units,
                                                   const ParsedUrl& url,
                                                   std::vector<model::PathParam>& params);
std::expected<RestTarget, Response> parse_rest_path(const model::UnitMap& units,
                                                    const ParsedUrl& url,
                                                    std::vector<model::PathParam>& params);

// The InvalidHTTPMethod detail of a method that does not fit the target (not for Normal).
std::string method_not_mapped_text(RequestType type);

// "v" + an unsigned 32-bit decimal number ("+" and leading zeros accepted).
std::optional<std::uint32_t> parse_u32(std::string_view digits) noexcept;

}  // namespace vantel_api::rest
