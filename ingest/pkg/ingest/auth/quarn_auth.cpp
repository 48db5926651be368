/*
 * Fetches an access token over HTTPS with a client certificate and supplies the timing tools for
 * renewing it. retrieveQuarnCredentialsFromWeb drives the fetch: getCertifiedResponse finds the
 * certificate directory by id, getCertificates picks a file from it, curl makes the request and
 * DecodeTokenResponse reads the JSON. AuthenticationHandler keeps a state and an attempt count
 * under one mutex and derives the retry delay from them. ParseRfc3339, Remaining and
 * RenewalInterval turn an expiry text into a waiting time, which a caller can pass to
 * StartThreadTimer.
 */
#include "ingest/pkg/ingest/auth/quarn_auth.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "ingest/pkg/ingest/auth/certset.hpp"
#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"

namespace kelv::ingest {

// ---------------------------------------------------------------------------------------------
// Timers and randomness

namespace {

// The state is shared with the detached thread, so either side may go first. Dropping the timer
// object does not cancel the body; only Stop does.
class ThreadTimer final : public OneShotTimer {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  explicit ThreadTimer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Before the delay has run out this keeps the body from running. Once the body has begun it has
  // no effect, and it returns without waiting for the body to finish.
  void Stop() override {
    {
      std::lock_guard lk(s_->mu);
      s_->stopped = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

TimerPtr StartThreadTimer(std::chrono::nanoseconds delay, std::function<void()> body) {
  auto state = std::make_shared<ThreadTimer::State>();
  using steady = std::chrono::steady_clock;
  auto now = steady::now();
  // Stays empty when now + delay would overflow the clock; the thread then waits for Stop alone. A
  // zero or negative delay gives a deadline of now, so the body runs as soon as the thread does,
  // unless Stop came first.
  std::optional<steady::time_point> deadline;
  if (delay <= std::chrono::nanoseconds::zero()) {
    deadline = now;
  } else if (delay < steady::time_point::max() - now) {
    deadline = now + delay;
  }
  // Detached: Stop only signals, so nobody ever waits for a body that waits for a lock.
  std::thread([state, deadline, body = std::move(body)] {
    {
      std::unique_lock lk(state->mu);
      if (deadline) {
        state->cv.wait_until(lk, *deadline, [&] { return state->stopped; });
      } else {
        state->cv.wait(lk, [&] { return state->stopped; });
      }
      // Checked under the lock after either kind of wake-up. The lock is released before the body
      // runs, so the body may call Stop on its own timer.
      if (state->stopped) return;
    }
    body();
  }).detach();
  return std::make_shared<ThreadTimer>(state);
}

std::optional<int> CryptoRandomDigit() {
  // Rejection sampling keeps the ten values equally likely: 250 is the largest multiple of 10.
  for (int tries = 0; tries < 64; ++tries) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return std::nullopt;
    // A byte of 137 gives 7, while 253 is drawn again: keeping 250 to 255 would favour the digits
    // 0 to 5. An empty result, after a generator failure or 64 rejections, makes getBackoffTime go
    // without jitter.
    if (b < 250) return b % 10;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Handler

AuthenticationHandler::AuthenticationHandler(RandomDigit r) : random(std::move(r)) {}

AuthState AuthenticationHandler::getState() const {
  std::lock_guard lk(mu);
  return state;
}

// Leaves the attempt count alone, so the backoff keeps growing across plain state changes;
// resetFailure is what starts it over.
void AuthenticationHandler::setState(AuthState s) {
  std::lock_guard lk(mu);
  state = s;
}

void AuthenticationHandler::resetFailure() {
  std::lock_guard lk(mu);
  state = AuthState::AuthActive;
  currentAttempt = 0;
}

int AuthenticationHandler::currentAttemptNumber() const {
  std::lock_guard lk(mu);
  return currentAttempt;
}

// Counts the attempt before computing the delay, so the first call after resetFailure uses attempt
// 1, and the delay stops doubling at maxAttempt. The random callback runs with mu held, so it
// should be quick and stay away from this handler.
std::chrono::seconds AuthenticationHandler::getNextRecoveryAttempt() {
  std::lock_guard lk(mu);
  state = AuthState::AuthRecovering;
  currentAttempt = std::min(currentAttempt + 1, maxAttempt);
  return getBackoffTime();
}

// Expects mu to be held by the caller. The delay is 2^currentAttempt times scalingFactor, plus as
// many percent as the random digit: with a factor of 10, attempt 3 gives 80, and a digit of 5 adds
// 80 * 5 / 100 = 4 for 84 seconds.
std::chrono::seconds AuthenticationHandler::getBackoffTime() {
  // Shifting a 64-bit value by 64 or more, or by a negative count, is undefined, so such attempts
  // give a delay of zero instead.
  float power = currentAttempt >= 0 && currentAttempt < 64
                    ? static_cast<float>(std::uint64_t{1} << currentAttempt)
                    : 0.0f;
  auto base = static_cast<std::int64_t>(power * scalingFactor);
  std::optional<int> r = random ? random() : std::nullopt;
  std::int64_t jitter = r ? *r : 0;
  return std::chrono::seconds(base + (base * jitter) / 100);
}

std::chrono::seconds RenewalInterval(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(1);
  double s = std::chrono::duration<double>(remaining).count() * 0.8;
  return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(s)));
}

// ---------------------------------------------------------------------------------------------
// RFC 3339

namespace {

// Days from 1970-01-01 to a Gregorian date, negative before it. The date must already be valid.
// Years are counted from March, which puts the leap day last: 1970-01-01 becomes year 1969, day
// 306, and the sum 584388 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: April is month 1, and (153 + 2)
  // / 5 = 31 is the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same March-based years. Day 0 gives year 1969, day 306,
// month index 10, which the last lines turn into 1 January 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n decimal digits and checks the length itself. On failure out may hold a partial
// number, so use it only after true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<Rfc3339Time> ParseRfc3339(std::string_view s) {
  auto bad = [] { return base::fail("not an RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  // The order matters: digits checks its own bounds, and the length test must come before s[4] and
  // the later indexes are read. The shortest accepted form, such as 2024-01-01T00:00:00Z, has 20
  // characters.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return base::fail("not an RFC 3339 time: month out of range");
  int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > monthDays) return base::fail("not an RFC 3339 time: day out of range");
  if (hour > 23 || minute > 59 || second > 59) {
    return base::fail("not an RFC 3339 time: time out of range");
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    // The first digit counts 100000000 nanoseconds, so ".25" gives 250000000. After nine digits
    // the scale is 0, and further digits are accepted but add nothing.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Here pos is still at the sign. The minutes are read only after the colon's position is known
    // to exist.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return base::fail("not an RFC 3339 time: offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Rfc3339Time t;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is stored as 10:00:00 UTC. It is also
  // kept on its own, so FormatInstant can show the original local time.
  t.seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

Rfc3339Time FromSystemClock(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Rfc3339Time out;
  out.seconds = ns / 1000000000;
  out.nanos = static_cast<std::int32_t>(ns % 1000000000);
  // Division truncates towards zero, so one nanosecond before 1970 gives 0 seconds and -1 nanos.
  // This turns it into -1 seconds and 999999999 nanos, keeping nanos within 0 to 999999999.
  if (out.nanos < 0) {
    out.nanos += 1000000000;
    out.seconds -= 1;
  }
  return out;
}

std::chrono::nanoseconds Remaining(const Rfc3339Time& expiry,
                                   std::chrono::system_clock::time_point now) {
  Rfc3339Time n = FromSystemClock(now);
  // Both parts fit easily in a long double; the result saturates instead of wrapping.
  long double diff = static_cast<long double>(expiry.seconds - n.seconds) * 1e9L +
                     static_cast<long double>(expiry.nanos - n.nanos);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 64-bit nanoseconds reach about 292 years. A far expiry such as the year 9999 gives the
  // maximum; wrapping could make it negative and look expired.
  if (diff >= static_cast<long double>(kMax)) return std::chrono::nanoseconds(kMax);
  if (diff <= static_cast<long double>(kMin)) return std::chrono::nanoseconds(kMin);
  // Computed again in integers, because the floating-point value was needed for the range checks
  // only and may have lost single nanoseconds.
  return std::chrono::nanoseconds((expiry.seconds - n.seconds) * 1000000000LL +
                                  (expiry.nanos - n.nanos));
}

// Writes the local time, then the zone twice, or "+0000 UTC" for offset zero. Second 0 with an
// offset of 19800 gives "1970-01-01 05:30:00 +0530 +0530".
std::string FormatInstant(const Rfc3339Time& t) {
  std::int64_t local = t.seconds + t.offsetSeconds;
  // Rounds down, so that local second -1 falls on day -1 with 86399 seconds left, which is
  // 23:59:59 on 1969-12-31.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t rest = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, rest / 3600,
                                (rest / 60) % 60, rest % 60);
  if (t.nanos != 0) {
    // Padding to nine digits before trimming keeps the leading zeros: 5000000 becomes ".005".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = t.offsetSeconds;
  std::string zone = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600,
                                 (std::abs(off) / 60) % 60);
  out += " " + zone + " " + (off == 0 ? std::string("UTC") : zone);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Token reply

base::Result<AzureQuarnTokenResponse> DecodeTokenResponse(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::fail("the token reply is not JSON");
  AzureQuarnTokenResponse r;
  // A bare null succeeds with a record left at its defaults, so success alone does not prove that
  // a token arrived.
  if (doc.is_null()) return r;
  auto bound = BindRecord(doc, {{"accountName", &r.AccountName},
                                {"containerName", &r.Bucket},
                                {"expires", &r.TokenDeadline},
                                {"token", &r.Token},
                                {"url", &r.UrlToken}});
  if (!bound) return base::fail(bound.error());
  return r;
}

// ---------------------------------------------------------------------------------------------
// Certificate directory

namespace detail {
// Returned by reference, so assigning to it changes the wait of later getCertificates calls that
// bring no sleeper of their own.
Sleeper& certificateSleeper() {
  static Sleeper s = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  return s;
}
}  // namespace detail

// Looks at the directory up to three times. An empty one is looked at again after a second, an
// unreadable one at once, and the first look that finds entries is final even if none of them is a
// certificate.
base::Result<std::string> getCertificates(const std::string& directory, const Sleeper& sleep) {
  auto& log = Log();
  std::string clientCert;
  for (int look = 0; look < 3; ++look) {
    log->Debug("Inspecting {}\n", directory);
    std::error_code ec;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(directory, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) {
      log->Warning("Can not read the content of {}", directory);
      continue;
    }
    if (names.empty()) {
      if (sleep)
        sleep(std::chrono::seconds(1));
      else
        detail::certificateSleeper()(std::chrono::seconds(1));
      continue;
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. The last match wins:
    // with a.pem and b.pem the result is b.pem.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (name.size() >= 3 && name.ends_with("pem")) {
        clientCert = (std::filesystem::path(directory) / name).string();
      } else {
        log->Debug("Assuming CA cert to be {}", name);
      }
    }
    break;
  }
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  // all_of is true for an empty string, so this also covers the case where no file was picked.
  if (std::all_of(clientCert.begin(), clientCert.end(), blank)) {
    log->Warning("clientCert is missing, aborting");
    return base::fail("clientCert is missing, aborting");
  }
  return clientCert;
}

// ---------------------------------------------------------------------------------------------
// HTTPS request

namespace {

// curl may call this several times for one reply, and the piece is not null-terminated, so the
// length is passed along. Returning another count would make curl abort the transfer.
std::size_t replyCurlWrite(char* piece, std::size_t size, std::size_t n, void* buffer) {
  static_cast<std::string*>(buffer)->append(piece, size * n);
  return size * n;
}

std::size_t emptyRequestBody(char*, std::size_t, std::size_t, void*) { return 0; }

struct CurlGuard {
  CURL* h;
  ~CurlGuard() { curl_easy_cleanup(h); }
};

}  // namespace

base::Result<std::string> getCertifiedResponse(const std::string& url, const std::string& id) {
  auto& log = Log();
  auto dir = GetCertSetPath(id);
  if (!dir) {
    log->Warning("could not retrieve the cert for: {}, err:{}\n", id, dir.error().text());
    return base::fail(dir.error());
  }
  log->Debug("The cert path is: {}", *dir);
  auto cert = getCertificates(*dir);
  if (!cert) {
    log->Warning("Could not retrieve the certificates for {}", id);
    return base::fail(cert.error());
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    log->Warning("could not initialize curl");
    return base::fail("could not initialize curl");
  }
  CurlGuard guard{h};
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, replyCurlWrite);
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLCERT, cert->c_str());
  // Read afresh for each request, so a changed proxy applies from the next fetch on. With an empty
  // setting the option stays unset, and libcurl then follows its proxy environment variables.
  std::string proxy = GetIngestProxy();
  if (!proxy.empty()) {
    log->Debug("contacting the cert server via {}", RedactProxy(proxy));
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  }
  log->Debug("Verify peer set to {}", 1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // Limits the whole transfer, connecting included, to 15 seconds, since the calling thread is
  // blocked meanwhile.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
  // Makes HTTP statuses from 400 up fail the transfer, so an error page is not handed to
  // DecodeTokenResponse.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, emptyRequestBody);
  // The token and the client certificate must never travel in the clear nor leave through a
  // redirect to another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = fmt::format("curl: {}", curl_easy_strerror(rc));
    log->Warning("error performing curl: {}", text);
    return base::fail(base::Error(text, static_cast<int>(0)));
  }
  if (body.empty()) {
    log->Warning("Can not read the response");
    return base::fail("Can not read the response");
  }
  return body;
}

// The certificate lookup and the request must succeed before anything is decoded. The error of the
// failing step is passed on, so a caller sees its original text.
base::Result<AzureQuarnTokenResponse> retrieveQuarnCredentialsFromWeb(const std::string& url,
                                                                      const std::string& id) {
  auto& log = Log();
  auto body = getCertifiedResponse(url, id);
  if (!body) {
    log->Warning("could not extract params from body, {}", body.error().text());
    return base::fail(body.error());
  }
  auto reply = DecodeTokenResponse(*body);
  if (!reply) {
    log->Warning("Decoding failed, {}", reply.error().text());
    return base::fail(reply.error());
  }
  return reply;
}

}  // namespace kelv::ingest
