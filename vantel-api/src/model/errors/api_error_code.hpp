#pragma once
// The one error vocabulary of the configuration service: every REST failure and every error a
// unit backend reports becomes an ApiErrorCode plus a free detail text.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantel_api::model::errors {

// Variants in table order; the numbers 0 to 19 are the client-visible codes of the first twenty.
enum class ApiErrorKind : std::uint8_t {
  InternalError = 0,
  NotFound = 1,
  ItemNotFound = 2,
  SyntaxErrorInPath = 3,
  InvalidKeyInPath = 4,
  ValidationError = 5,
  ItemAlreadyExists = 6,
  MaxItemsCreated = 7,
  RequestTooLarge = 8,
  OperationNotDefined = 9,
  AccessDenied = 10,
  BadContentType = 11,
  InvalidJSON = 12,
  InvalidHTTPMethod = 13,
  BackendInvalidID = 14,
  BackendInvalidVersion = 15,
  InvalidOption = 16,
  TooLongURI = 17,
  ObjectNotSupported = 18,
  AnonymousAccessDenied = 19,
  OtherError = 20,            // shown to clients as 99
  BackEndSpecificError = 21,  // carries the backend's own number
};

class ApiErrorCode {
 public:
  // Implicit so that `ApiErrorKind::NotFound` reads as a code; a backend-specific code is made
  // with backend_specific() so that it always carries its number.
  constexpr ApiErrorCode(ApiErrorKind kind) noexcept  // NOLINT(google-explicit-constructor)
      : kind_(kind) {}
  static constexpr ApiErrorCode backend_specific(std::uint32_t number) noexcept {
    ApiErrorCode c(ApiErrorKind::BackEndSpecificError);
    c.number_ = number;
    return c;
  }

  constexpr ApiErrorKind kind() const noexcept { return kind_; }
  // The backend's number of a BackEndSpecificError, 0 for every other variant.
  constexpr std::uint32_t backend_number() const noexcept { return number_; }

  friend constexpr bool operator==(ApiErrorCode a, ApiErrorCode b) noexcept {
    return a.kind_ == b.kind_ && a.number_ == b.number_;
  }

 private:
  ApiErrorKind kind_;
  std::uint32_t number_ = 0;
};

// What a client is told about a code.
struct ErrorInfo {
  std::string_view message;
  ApiErrorCode code;
  std::uint16_t status;
};

// A code together with its detail text (possibly empty).
struct ApiError {
  ApiErrorCode code;
  std::string detail;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// 0..19 give that variant, 99 OtherError, every other number BackEndSpecificError(n). Total.
ApiErrorCode error_code_from_u32(std::uint32_t n) noexcept;
// The number shown to clients; error_code_number(error_code_from_u32(n)) == n for every n.
std::uint32_t error_code_number(ApiErrorCode code) noexcept;
// The variant name; a backend-specific code prints as "BackEndSpecificError(<n>)".
std::string api_error_code_debug(ApiErrorCode code);
// The table row of a code; numbers of 100 and above are "Backend defined error" (400), and an
// unknown backend number below 100 is logged and reported as an internal error.
ErrorInfo error_table_lookup(ApiErrorCode code);

}  // namespace vantel_api::model::errors
