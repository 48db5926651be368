// The envelopes to the byte, and what reading a PUT or POST body gives.
#include "vantel-api/src/rest/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantel_api::rest {
namespace {

namespace http = server::router::http;

// Compares the whole text, so indentation, key order and the lack of a final newline are pinned
// too. The message shows both parts joined: the table text "URI too long", then the detail.
TEST(Envelope, ErrorBytes) {
  Response r = error_response(ApiErrorKind::TooLongURI, "The URI is too long");
  EXPECT_EQ(r.message.result_int(), 414u);
  EXPECT_EQ(r.message.body(),
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"error\": {\n"
            "    \"code\": 17,\n"
            "    \"message\": \"URI too long: The URI is too long\"\n"
            "  }\n"
            "}");
  // The loop alone would also pass for a response without headers; the count proves that the
  // content type is there once and nothing else was added.
  int headers = 0;
  for (const auto& f : r.message) {
    ++headers;
    EXPECT_EQ(f.name(), http::field::content_type);
    EXPECT_EQ(f.value(), "application/json");
  }
  EXPECT_EQ(headers, 1);
}

// Pins status, number and message for several codes. The OtherError rows have an empty table text:
// no leading ": " appears, and when the detail is empty too, the key stays with an empty string.
TEST(Envelope, ErrorMessages) {
  struct Case {
    ApiErrorCode code;
    std::string detail;
    unsigned status;
    std::string body_part;
  };
  const Case cases[] = {
      {ApiErrorKind::AnonymousAccessDenied, "", 401,
       "\"code\": 19,\n    \"message\": \"Anonymous access denied\""},
      {ApiErrorKind::OtherError, "Request body rejected for unknown reason", 400,
       "\"code\": 99,\n    \"message\": \"Request body rejected for unknown reason\""},
      {ApiErrorKind::OtherError, "", 400, "\"code\": 99,\n    \"message\": \"\""},
      {ApiErrorKind::InternalError, "", 500, "\"code\": 0,\n    \"message\": \"Internal error\""},
      {ApiErrorCode::backend_specific(4294967295u), "x/ü\"", 400,
       "\"code\": 4294967295,\n    \"message\": \"Backend defined error: x/ü\\\"\""},
      // A stray byte in a detail is replaced, never thrown about.
      {ApiErrorKind::ValidationError, "bad \xFF", 400,
       "\"message\": \"Validation error: bad \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    Response r = error_response(c.code, c.detail);
    EXPECT_EQ(r.message.result_int(), c.status) << c.detail;
    // Fragments that contain a line break also pin the indentation in front of "message".
    EXPECT_NE(r.message.body().find(c.body_part), std::string::npos) << r.message.body();
  }
}

TEST(Envelope, SuccessBytes) {
  EXPECT_EQ(success_response(OperationSuccess{}, false, {}).message.body(),
            "{\n  \"status\": \"success\"\n}");
  OperationSuccess s;
  // The keys go in as b, a, c and come out as a, b, c, since nlohmann::json sorts them; 1e300 is
  // written as 1e+300.
  s.data = nlohmann::json::parse(R"({"b":[],"a":{}, "c": 1e300})");
  s.information = {"own"};
  s.warnings = {"w"};
  // "query note" is the extra information and has to come before the result's "own".
  Response r = success_response(s, true, {"query note"});
  EXPECT_EQ(r.message.result_int(), 201u);
  EXPECT_EQ(r.message.body(),
            "{\n"
            "  \"status\": \"success\",\n"
            "  \"data\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [],\n"
            "    \"c\": 1e+300\n"
            "  },\n"
            "  \"information\": [\n"
            "    \"query note\",\n"
            "    \"own\"\n"
            "  ],\n"
            "  \"warnings\": [\n"
            "    \"w\"\n"
            "  ]\n"
            "}");
  // An optional that holds null must give a "data" key, unlike the empty optional at the top of
  // this test.
  OperationSuccess null_data;
  null_data.data = nlohmann::json();
  EXPECT_EQ(success_response(null_data, false, {}).message.body(),
            "{\n  \"status\": \"success\",\n  \"data\": null\n}");
  // `created` is true here, yet a failed result must keep its own status and not become 201.
  EXPECT_EQ(success_response(api_error(ApiErrorKind::NotFound), true, {}).message.result_int(),
            404u);
}

// Builds a request without a server. A null content_type leaves the header out altogether, and
// `status` sets directly what the handler would be told about the reading of the body.
server::router::RouteRequest body_request(
    std::string body, const char* content_type,
    server::router::BodyStatus status = server::router::BodyStatus::Read) {
  server::router::RouteRequest r;
  if (content_type != nullptr) r.message.set(http::field::content_type, content_type);
  r.message.body() = std::move(body);
  r.body = status;
  return r;
}

// Sends each case through read_json_body and extract_json_body, as the handlers do, and looks at
// the response a client would get.
TEST(Envelope, RequestBodies) {
  using server::router::BodyStatus;
  // The object is a level of its own: 127 arrays plus the object make 128, which equals
  // max_body_depth and is still parsed, so that body fails only for not being an object. With 128
  // arrays the depth is 129, and it is refused before parsing with the syntax message.
  const std::string deep128 = std::string(127, '[') + "{\"data\":1}" + std::string(127, ']');
  const std::string deep129 = std::string(128, '[') + "{\"data\":1}" + std::string(128, ']');
  struct Case {
    std::string name;
    std::string body;
    const char* type;
    BodyStatus status;
    unsigned want_status;  // 0: accepted
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"object", R"({"data":null})", "application/json", BodyStatus::Read, 0, ""},
      {"charset", R"({"data":1})", "application/json; charset=utf-8", BodyStatus::Read, 0, ""},
      {"suffix", R"({"data":1})", "application/merge-patch+json", BodyStatus::Read, 0, ""},
      {"array", "[]", "application/json", BodyStatus::Read, 400,
       "The request body has to be a JSON object"},
      {"syntax", R"({"data":)", "application/json", BodyStatus::Read, 400,
       "Failed to parse the request body as JSON"},
      {"not utf-8", "{\"data\":\"\xFF\"}", "application/json", BodyStatus::Read, 400,
       "Failed to parse the request body as JSON"},
      {"no type", R"({"data":1})", nullptr, BodyStatus::Read, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text type", R"({"data":1})", "text/plain", BodyStatus::Read, 415,
       "Expected request with `Content-Type: application/json`"},
      // The content type is looked at before the size.
      {"large, no type", "", nullptr, BodyStatus::TooLarge, 415,
       "Expected request with `Content-Type: application/json`"},
      {"large", "", "application/json", BodyStatus::TooLarge, 413,
       "Failed to buffer the request body"},
      {"128 deep", "[" + deep128.substr(1), "application/json", BodyStatus::Read, 400,
       "The request body has to be a JSON object"},
      {"129 deep", deep129, "application/json", BodyStatus::Read, 400,
       "Failed to parse the request body as JSON"},
      {"brackets in strings", "{\"data\":\"" + std::string(200, '[') + "\"}", "application/json",
       BodyStatus::Read, 0, ""},
  };
  for (const auto& c : cases) {
    auto object = extract_json_body(read_json_body(body_request(c.body, c.type, c.status)));
    if (c.want_status == 0) {
      EXPECT_TRUE(object.has_value()) << c.name;
      continue;
    }
    // ASSERT and not EXPECT: calling error() on an expected that holds a value is undefined, so
    // the test has to stop here.
    ASSERT_FALSE(object.has_value()) << c.name;
    EXPECT_EQ(object.error().message.result_int(), c.want_status) << c.name;
    EXPECT_NE(object.error().message.body().find(c.detail), std::string::npos) << c.name;
  }
}

// A null "data" counts as present: the caller gets null and the key is gone from the object.
// Without the key, the message carries the table text "Invalid JSON body" in front of the detail.
TEST(Envelope, DataField) {
  auto with = nlohmann::json::parse(R"({"data":null,"x":1})");
  auto data = take_data_field(with);
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->is_null());
  EXPECT_FALSE(with.contains("data"));
  auto without = nlohmann::json::parse(R"({"value":1})");
  auto missing = take_data_field(without);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.body().find(
                "Invalid JSON body: There is no 'data' field in the request body"),
            std::string::npos);
}

}  // namespace
}  // namespace vantel_api::rest
