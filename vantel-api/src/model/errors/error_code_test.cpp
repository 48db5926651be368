/*
 * Pins the mapping between numbers, codes, messages and HTTP statuses that clients depend on,
 * together with the log record written for unknown backend numbers. The expected values are
 * spelled out here and not taken from the table under test, so a change to a row has to be made in
 * both places.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "vantel-api/src/model/errors/api_error_code.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::model::errors {
namespace {

// Takes every code without a payload through both conversions and the look-up. OtherError is the
// one row whose number, 99, differs from its enum value.
TEST(ApiErrorCode, TableRows) {
  struct Row {
    ApiErrorKind kind;
    std::uint32_t number;
    std::string_view message;
    std::uint16_t status;
  };
  const Row rows[] = {
      {ApiErrorKind::InternalError, 0, "Internal error", 500},
      {ApiErrorKind::NotFound, 1, "Resource not found", 404},
      {ApiErrorKind::ItemNotFound, 2, "Item does not exist", 404},
      {ApiErrorKind::SyntaxErrorInPath, 3, "Syntax error in path", 400},
      {ApiErrorKind::InvalidKeyInPath, 4, "Invalid key in path", 400},
      {ApiErrorKind::ValidationError, 5, "Validation error", 400},
      {ApiErrorKind::ItemAlreadyExists, 6, "Item already exists", 409},
      {ApiErrorKind::MaxItemsCreated, 7, "Cannot create more items", 409},
      {ApiErrorKind::RequestTooLarge, 8, "Request too large", 413},
      {ApiErrorKind::OperationNotDefined, 9, "Operation not defined", 405},
      {ApiErrorKind::AccessDenied, 10, "Access denied", 403},
      {ApiErrorKind::BadContentType, 11, "Bad content type", 415},
      {ApiErrorKind::InvalidJSON, 12, "Invalid JSON body", 400},
      {ApiErrorKind::InvalidHTTPMethod, 13, "Invalid HTTP method", 405},
      {ApiErrorKind::BackendInvalidID, 14, "Backend got invalid configuration unit", 500},
      {ApiErrorKind::BackendInvalidVersion, 15, "Backend got invalid version", 500},
      {ApiErrorKind::InvalidOption, 16, "Invalid option", 400},
      {ApiErrorKind::TooLongURI, 17, "URI too long", 414},
      {ApiErrorKind::ObjectNotSupported, 18, "Object is not supported", 414},
      {ApiErrorKind::AnonymousAccessDenied, 19, "Anonymous access denied", 401},
      {ApiErrorKind::OtherError, 99, "", 400},
  };
  for (const Row& r : rows) {
    // Adds the number to each failure message, since all rows share the same checks.
    SCOPED_TRACE(r.number);
    EXPECT_EQ(error_code_from_u32(r.number), ApiErrorCode(r.kind));
    // The bare kind converts implicitly to an ApiErrorCode.
    EXPECT_EQ(error_code_number(r.kind), r.number);
    ErrorInfo info = error_table_lookup(r.kind);
    EXPECT_EQ(info.message, r.message);
    EXPECT_EQ(info.code, ApiErrorCode(r.kind));
    EXPECT_EQ(info.status, r.status);
  }
}

// Covers numbers that have no table row, where the result depends on which side of 100 they lie.
TEST(ApiErrorCode, BackendNumbers) {
  struct Row {
    std::uint32_t number;
    std::string_view message;
    // The number the client gets to see, which is 0 when the code is replaced by InternalError.
    std::uint32_t shown;
    std::uint16_t status;
  };
  // The edges of both ranges: 20 is the first number after the table codes, 98 the last before
  // OtherError, 100 the first backend-defined one and 4294967295 the largest the type can hold.
  const Row rows[] = {
      {20, "Unknown internal error", 0, 500},
      {98, "Unknown internal error", 0, 500},
      {100, "Backend defined error", 100, 400},
      {4294967295u, "Backend defined error", 4294967295u, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    // Created before the look-up so that it sees the record, and anew in each round so that
    // records of earlier rows don't count.
    util::LogCapture capture;
    ApiErrorCode code = error_code_from_u32(r.number);
    EXPECT_EQ(code, ApiErrorCode::backend_specific(r.number));
    EXPECT_EQ(error_code_number(code), r.number);
    ErrorInfo info = error_table_lookup(code);
    EXPECT_EQ(info.message, r.message);
    EXPECT_EQ(error_code_number(info.code), r.shown);
    EXPECT_EQ(info.status, r.status);
    // Only an unknown number below 100 is logged, naming the code by its debug form.
    std::vector<util::LogRecord> want;
    if (r.number < 100) {
      want.push_back(
          {util::LogLevel::Info, "vantel_api::model::errors",
           fmt::format("Received unknown error code BackEndSpecificError({}) from backend",
                       r.number)});
    }
    // For numbers from 100 upwards want is empty, so this also proves that nothing was logged.
    EXPECT_EQ(capture.records(), want);
  }
}

TEST(ApiErrorCode, NumberRoundTripsAndEquality) {
  // Takes values from both sides of each boundary, at 19/20, 98/99 and 99/100.
  for (std::uint32_t n : {0u, 5u, 19u, 20u, 42u, 98u, 99u, 100u, 65536u, 4294967295u}) {
    EXPECT_EQ(error_code_number(error_code_from_u32(n)), n);
  }
  EXPECT_NE(ApiErrorCode::backend_specific(42), ApiErrorCode::backend_specific(43));
  // Both have the number 99 but differ in kind. error_code_from_u32(99) gives the first of them.
  EXPECT_NE(ApiErrorCode(ApiErrorKind::OtherError), ApiErrorCode::backend_specific(99));
}

// The plain names come from the table by index, so a shifted row would show up here.
TEST(ApiErrorCode, DebugForm) {
  EXPECT_EQ(api_error_code_debug(ApiErrorKind::TooLongURI), "TooLongURI");
  EXPECT_EQ(api_error_code_debug(ApiErrorKind::OtherError), "OtherError");
  EXPECT_EQ(api_error_code_debug(ApiErrorCode::backend_specific(42)), "BackEndSpecificError(42)");
}

}  // namespace
}  // namespace vantel_api::model::errors
