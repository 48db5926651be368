// The retry decisions of the session (retry.hpp has the contract): which requests may go again,
// which answers ask for it, and the wait between attempts.
#include "libs/kelv/client/http/retry.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <variant>

#include "libs/kelv/client/http/http.hpp"

namespace kelv::client::http {

std::chrono::milliseconds RetryDelay(const RetryPolicy& p, int attempt) {
  auto delay = p.firstDelay;
  for (int i = 1; i < attempt && delay < p.maxDelay; ++i) delay *= 2;
  delay = std::min(delay, p.maxDelay);
  if (delay.count() > 1) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    delay -= std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(0, delay.count() / 2)(rng));
  }
  return delay;
}

bool Repeatable(const Request& req) {
  // A reader body cannot start over for a second attempt.
  if (std::holds_alternative<ReaderBody>(req.body)) return false;
  if (req.idempotent) return *req.idempotent;
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    if (req.method == m) return true;
  }
  return false;
}

bool RetryableResponse(long status, std::string_view body) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    case 400:
      // S3 answers a slow upload and throttling with 400 and one of these codes.
      for (std::string_view code :
           {"<Code>RequestTimeout</Code>", "<Code>Throttling</Code>",
            "<Code>ThrottlingException</Code>", "<Code>SlowDown</Code>",
            "<Code>RequestLimitExceeded</Code>", "<Code>RequestThrottled</Code>"}) {
        if (body.find(code) != std::string_view::npos) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace kelv::client::http
