#pragma once
// The credentials of a certificate-authenticated Azure destination: the token service is asked
// over HTTPS with the client certificate of the destination's certificate set, and each reply
// (account, container, SAS token, expiry) makes a fresh storage client. Renewals run at 80 % of a
// token's validity; failures are retried with an exponential backoff of up to one hour plus a
// random jitter of up to 9 %.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace kelv::ingest {

enum class AuthState : int {
  AuthNotStarted = 0,
  AuthActive = 1,
  AuthRecovering = 2,
  AuthUnrecoverable = 3,
};

// A one-shot timer; Stop keeps a body that has not started from running. It never waits for a
// body that runs already.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void Stop() = 0;
};
using TimerPtr = std::shared_ptr<OneShotTimer>;
// Arms a timer whose body runs on a thread of its own once the delay has passed on the steady
// clock. A delay too large for the clock waits for ever.
using TimerFactory =
    std::function<TimerPtr(std::chrono::nanoseconds delay, std::function<void()> body)>;
TimerPtr StartThreadTimer(std::chrono::nanoseconds delay, std::function<void()> body);

// A uniform random integer 0..9 from the operating system's generator; nullopt when it fails.
using RandomDigit = std::function<std::optional<int>()>;
std::optional<int> CryptoRandomDigit();

class AuthenticationHandler {
 public:
  explicit AuthenticationHandler(RandomDigit random = CryptoRandomDigit);
  AuthenticationHandler(const AuthenticationHandler&) = delete;
  AuthenticationHandler& operator=(const AuthenticationHandler&) = delete;

  AuthState getState() const;
  void setState(AuthState s);
  // Active again, attempts counted from 0.
  void resetFailure();
  // Recovering; counts the attempt (at most maxAttempt), then its backoff.
  std::chrono::seconds getNextRecoveryAttempt();
  int currentAttemptNumber() const;

  static constexpr int maxAttempt = 11;               // whole part of log2(3600)
  static constexpr float scalingFactor = 1.7578125f;  // 3600 / 2^11

  // Written only with the destination's lock held.
  TimerPtr AuthTimer;
  std::chrono::nanoseconds nextUpdateInterval{0};

 private:
  std::chrono::seconds getBackoffTime();  // under mu

  mutable std::mutex mu;
  AuthState state = AuthState::AuthNotStarted;
  int currentAttempt = 0;
  RandomDigit random;
};

// The time to the next renewal for a token that is valid for `remaining`: 80 % of it rounded up
// to whole seconds; 1 s when it has expired already.
std::chrono::seconds RenewalInterval(std::chrono::nanoseconds remaining);

// An instant read from RFC 3339 text, kept in seconds so that any four-digit year fits.
struct Rfc3339Time {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;
  std::int32_t offsetSeconds = 0;  // east of UTC, as written
};
base::Result<Rfc3339Time> ParseRfc3339(std::string_view text);
// expiry - now, saturated at the limits of 64-bit nanoseconds.
std::chrono::nanoseconds Remaining(const Rfc3339Time& expiry,
                                   std::chrono::system_clock::time_point now);
// "2006-01-02 15:04:05.999999999 -0700 -0700" (the fraction without trailing zeros; the zone
// name is "UTC" at offset 0, else the offset again).
std::string FormatInstant(const Rfc3339Time& t);
Rfc3339Time FromSystemClock(std::chrono::system_clock::time_point t);

struct AzureQuarnTokenResponse {
  std::string AccountName;    // "accountName"
  std::string Bucket;         // "containerName"
  std::string TokenDeadline;  // "expires"
  std::string Token;          // "token"
  std::string UrlToken;       // "url"
};
// The token service's JSON reply; keys match regardless of case, a missing key stays empty.
base::Result<AzureQuarnTokenResponse> DecodeTokenResponse(std::string_view body);

// The client certificate file of a certificate-set directory: at most three looks, one second
// apart while the directory is empty; the last name (byte order) of at least 3 characters ending
// in "pem" wins.
using Sleeper = std::function<void(std::chrono::seconds)>;
base::Result<std::string> getCertificates(const std::string& directory, const Sleeper& sleep = {});

// The HTTPS GET of the token with the client certificate of the set named `id`.
base::Result<std::string> getCertifiedResponse(const std::string& url, const std::string& id);
base::Result<AzureQuarnTokenResponse> retrieveQuarnCredentialsFromWeb(const std::string& url,
                                                                      const std::string& id);

namespace detail {
// Test seam: in place of the wait between two looks into an empty certificate directory.
Sleeper& certificateSleeper();
}  // namespace detail

}  // namespace kelv::ingest
