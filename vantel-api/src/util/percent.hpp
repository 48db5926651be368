#pragma once
// Percent-decoding of URL parts and the application/x-www-form-urlencoded decoder of query
// strings, shared by the REST paths and the WebSocket endpoint.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantel_api::util {

// Every "%XX" with two hex digits becomes its byte; a "%" not followed by two hex digits stays as
// it is. The result may hold any bytes (check UTF-8 where it matters).
std::string percent_decode(std::string_view text);

// "&"-separated pairs, "=" between name and value (a pair without "=" has an empty value), "+"
// is a space, percent escapes decoded; empty pairs are skipped. Bytes that do not form UTF-8
// after decoding become U+FFFD, so the names and values are always valid text.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace vantel_api::util
