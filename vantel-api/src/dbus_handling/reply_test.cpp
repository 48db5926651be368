// Backend replies: what is data, what is the backend's error, what is refused (and logged).
#include "vantel-api/src/dbus_handling/reply.hpp"

#include <gtest/gtest.h>

#include "vantel-api/src/util/log.hpp"

namespace vantel_api::dbus_handling {
namespace {

using model::errors::ApiError;
using model::errors::ApiErrorCode;
using model::errors::ApiErrorKind;
using Op = BackendOperation;

// Runs each row through evaluate_reply_body and checks the result together with the error lines it
// logs. The rows cover the successes that skip the text, the shape checks on data, code and
// message, and the cutting of long outside text.
TEST(BackendReply, Table) {
  struct Case {
    bool success;
    std::string text;
    Op op;
    // Also selects the branch of the check: an empty string means the row must fail. It is parsed
    // before comparing, so spacing and key order do not matter.
    std::string data;  // the data as JSON text, when it succeeds
    ApiError error;    // otherwise
    std::string log;   // the error line logged ("" for none)
  };
  // Rows that succeed carry this as a filler, since their error is not compared.
  const ApiError internal{ApiErrorKind::InternalError, ""};
  // Has to match the unit id "net" passed in the loop below.
  const std::string p = "Backend error in confunit 'net': ";
  // Several rows sit on an edge: 4294967295 is the largest code accepted and 4294967296 is one too
  // many, while 200 open brackets exceed the depth limit of 128. Codes 1 and 99 are hidden from
  // the client, whereas 5, 18 and 42 come through with the message "M".
  const std::vector<Case> cases = {
      {true, "not json", Op::Set, "\"\"", internal, ""},
      {true, "", Op::Remove, "\"\"", internal, ""},
      {true, "{}", Op::Get, "", internal, p + "No data field in response"},
      {true, R"({"data":null})", Op::Get, "null", internal, ""},
      {true, R"( {"data":{"b":1,"a":[2]},"x":0} )", Op::Backup, R"({"a":[2],"b":1})", internal, ""},
      {true, "{} x", Op::TriggerAction, "", internal,
       p + "Could not construct JSON object from response: "},
      {true, std::string(200, '[') + std::string(200, ']'), Op::Get, "", internal,
       p + "Could not construct JSON object from response: nested deeper than 128 levels"},
      {false, R"({"code":5,"message":"M"})", Op::Set, "", {ApiErrorKind::ValidationError, "M"}, ""},
      {false, R"({"code":5,"message":""})", Op::Set, "", {ApiErrorKind::ValidationError, ""}, ""},
      {false, R"({"code":99,"message":"M"})", Op::Get, "", internal,
       "Got error code 99 ('') from backend: M"},
      {false, R"({"code":1,"message":"M"})", Op::Get, "", internal,
       "Got error code 1 ('Resource not found') from backend: M"},
      {false,
       R"({"code":18,"message":"M"})",
       Op::Get,
       "",
       {ApiErrorKind::ObjectNotSupported, "M"},
       ""},
      {false,
       R"({"code":42,"message":"M"})",
       Op::Get,
       "",
       {ApiErrorCode::backend_specific(42), "M"},
       ""},
      {false,
       R"({"code":4294967295,"message":"M"})",
       Op::Get,
       "",
       {ApiErrorCode::backend_specific(4294967295u), "M"},
       ""},
      {false, R"({"code":4294967296,"message":"M"})", Op::Get, "", internal,
       p + "Code field in error response does not fit into u32"},
      {false, R"({"code":-1,"message":"M"})", Op::Get, "", internal,
       p + "Code field in error response is not an integer"},
      {false, R"({"code":5.5,"message":"M"})", Op::Get, "", internal,
       p + "Code field in error response is not an integer"},
      {false, R"({"code":"5","message":"M"})", Op::Get, "", internal,
       p + "Code field in error response is not an integer"},
      {false, R"({"code":5})", Op::Get, "", internal, p + "No message field in error response"},
      {false, R"({"code":5,"message":7})", Op::Get, "", internal,
       p + "Message field in error response is not a string"},
      {false, "[]", Op::Set, "", internal, p + "No code field in error response"},
      // Outside data in a log line is cut: a backend's long message, a long bad JSON text.
      {false, R"({"code":1,"message":")" + std::string(100000, 'm') + "\"}", Op::Get, "", internal,
       "Got error code 1 ('Resource not found') from backend: mmm"},
      {true, "\"" + std::string(100000, 't') + "\" x", Op::Get, "", internal,
       p + "Could not construct JSON object from response: "},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the records checked below come from this row's call alone.
    util::LogCapture log;
    auto r = evaluate_reply_body("net", c.success, c.text, c.op);
    if (!c.data.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, nlohmann::json::parse(c.data)) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A row that expects no log line starts as satisfied; the loop then fails it if an error line
    // turns up after all.
    bool found = c.log.empty();
    for (const auto& rec : log.records()) {
      // Only the beginning is compared, so a row can leave out the parser's own wording after the
      // fixed text. Debug lines, such as the one written on each failed reply, do not count.
      if (rec.level == util::LogLevel::Error && rec.message.starts_with(c.log)) found = true;
      if (rec.level == util::LogLevel::Error) {
        EXPECT_FALSE(c.log.empty()) << rec.message;
        // The bound covers the fixed text plus the cut outside data. The rows with 100000
        // characters would break it if cut_for_log were dropped from a message.
        EXPECT_LE(rec.message.size(), 600u) << rec.message.substr(0, 200);
      }
    }
    EXPECT_TRUE(found) << c.text << " expected log " << c.log;
  }
}

// The call itself fails here, so there is no body to evaluate and the error comes from
// read_backend_reply. The operation passed in has no influence.
TEST(BackendReply, CallFailure) {
  util::LogCapture log;
  auto r = evaluate_backend_reply("net", std::unexpected(base::Error("no such service")), Op::Get);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{ApiErrorKind::InternalError, ""}));
  // Exactly one record of any level: neither the outer function nor the body evaluation may add a
  // second.
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message,
            "Error communicating with backend for confunit 'net': no such service");
  // Without this the records of the first call would remain and the count and index below would be
  // off.
  log.clear();
  (void)evaluate_backend_reply("net", std::unexpected(base::Error(std::string(100000, 'e'))),
                               Op::Get);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_LE(log.records()[0].message.size(), 600u);
  // The cut keeps the start and the end of the text with dots between them, so both parts must
  // show up.
  EXPECT_NE(log.records()[0].message.find("eee...eee"), std::string::npos);
}

}  // namespace
}  // namespace vantel_api::dbus_handling
