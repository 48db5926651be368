/*
 * Checks the pieces of certificate authentication that work without a bus or a server: retry
 * delays, renewal times, reading and printing of instants, decoding of the token reply and the
 * choice of the certificate file. The jitter digit, the current time and the sleep between two
 * directory looks are passed in, so the expected values are exact and no test waits. The tests
 * share no state, so their order is free.
 */
#include "ingest/pkg/ingest/auth/quarn_auth.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(AuthBackoff, AttemptsOneToTwelve) {
  // The table is scalingFactor times 2^attempt with the fraction cut off: attempt 1 gives
  // 3.515625, so 3, and attempt 6 gives 112.5, so 112. Attempt 11 reaches 3600 and the twelfth
  // call repeats it.
  const std::int64_t base[] = {3, 7, 14, 28, 56, 112, 225, 450, 900, 1800, 3600, 3600};
  // The empty optional stands for a failed generator: the delay must then be the bare backoff.
  for (std::optional<int> r :
       {std::optional<int>(0), std::optional<int>(9), std::optional<int>()}) {
    AuthenticationHandler h([r] { return r; });
    for (int a = 1; a <= 12; ++a) {
      auto b = base[a - 1];
      // The jitter is cut to whole seconds too: with digit 9, 3 + 27 / 100 stays 3, while 112
      // becomes 122 and 3600 becomes 3924.
      auto want = r ? b + b * *r / 100 : b;
      EXPECT_EQ(h.getNextRecoveryAttempt().count(), want)
          << "attempt " << a << " r " << r.value_or(-1);
      EXPECT_EQ(h.currentAttemptNumber(), std::min(a, 11));
      EXPECT_EQ(h.getState(), AuthState::AuthRecovering);
    }
    h.resetFailure();
    EXPECT_EQ(h.getState(), AuthState::AuthActive);
    EXPECT_EQ(h.getNextRecoveryAttempt().count(), 3);  // counting starts again
  }
}

TEST(AuthBackoff, CryptoDigitIsInRange) {
  for (int i = 0; i < 200; ++i) {
    auto d = CryptoRandomDigit();
    // Must come before the range checks, since reading an empty optional is undefined.
    ASSERT_TRUE(d);
    ASSERT_GE(*d, 0);
    ASSERT_LE(*d, 9);
  }
}

TEST(RenewalInterval, EightyPercentRoundedUp) {
  EXPECT_EQ(RenewalInterval(3600s).count(), 2880);
  EXPECT_EQ(RenewalInterval(10s).count(), 8);
  // 80 % is 0.4 s here; rounding down would give 0 and a renewal without any pause.
  EXPECT_EQ(RenewalInterval(500ms).count(), 1);
  EXPECT_EQ(RenewalInterval(0s).count(), 1);
  EXPECT_EQ(RenewalInterval(-5s).count(), 1);
  // The largest 64-bit nanosecond count is about 9223372036.85 s, and 80 % of it rounds up to this
  // value. Multiplying the nanoseconds by 4 before dividing by 5 would overflow.
  EXPECT_EQ(RenewalInterval(std::chrono::nanoseconds::max()).count(), 7378697630);
}

TEST(Rfc3339, Table) {
  struct Row {
    const char* text;
    bool ok;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Rows two to four write one instant with different offsets, so they share 1709208000: 14:00 at
  // +02:00 is 12:00 UTC. Digits after the ninth of a fraction are dropped, not rounded. The parser
  // is strict: a lower-case t or z, a blank for the T, second 60 and an offset without its colon
  // are refused.
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2024-02-29T12:00:00Z", true, 1709208000, 0},
      {"2024-02-29T14:00:00+02:00", true, 1709208000, 0},
      {"2024-02-29T11:30:00-00:30", true, 1709208000, 0},
      {"2024-02-29T12:00:00.5Z", true, 1709208000, 500000000},
      {"2024-02-29T12:00:00.123456789123Z", true, 1709208000, 123456789},
      {"9999-12-31T23:59:59Z", true, 253402300799, 0},
      {"2023-02-29T12:00:00Z", false, 0, 0},
      {"2024-13-01T12:00:00Z", false, 0, 0},
      {"2024-01-01T24:00:00Z", false, 0, 0},
      {"2024-01-01T23:59:60Z", false, 0, 0},
      {"2024-01-01 12:00:00Z", false, 0, 0},
      {"2024-01-01t12:00:00z", false, 0, 0},
      {"2024-01-01T12:00:00", false, 0, 0},
      {"2024-01-01T12:00:00.Z", false, 0, 0},
      {"2024-01-01T12:00:00+0200", false, 0, 0},
      {"2024-01-01T12:00:00+24:00", false, 0, 0},
      {"2024-01-01T12:00:00ZZ", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& r : rows) {
    auto t = ParseRfc3339(r.text);
    ASSERT_EQ(t.has_value(), r.ok) << r.text;
    // A refused text has no value to read; the zeros in its row are fillers.
    if (!r.ok) continue;
    EXPECT_EQ(t->seconds, r.seconds) << r.text;
    EXPECT_EQ(t->nanos, r.nanos) << r.text;
  }
}

TEST(Rfc3339, RemainingSaturatesAndFormats) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1709208000));
  EXPECT_EQ(Remaining(*ParseRfc3339("2024-02-29T13:00:00Z"), now), 3600s);
  // The fraction counts: the whole seconds differ by -1 and the half second is added back, which
  // gives -500 ms.
  EXPECT_EQ(Remaining(*ParseRfc3339("2024-02-29T11:59:59.5Z"), now), -500ms);
  // 64-bit nanoseconds span about 292 years either way, so the years 2600 and 1 both lie outside
  // and must stop at the limits instead of wrapping round.
  EXPECT_EQ(Remaining(*ParseRfc3339("2600-01-01T00:00:00Z"), now), std::chrono::nanoseconds::max());
  EXPECT_EQ(Remaining(*ParseRfc3339("0001-01-01T00:00:00Z"), now), std::chrono::nanoseconds::min());
  EXPECT_EQ(FormatInstant(*ParseRfc3339("2024-02-29T14:00:00.120+02:00")),
            "2024-02-29 14:00:00.12 +0200 +0200");
  EXPECT_EQ(FormatInstant(FromSystemClock(now)), "2024-02-29 12:00:00 +0000 UTC");
}

TEST(TokenReply, Decoding) {
  struct Row {
    const char* name;
    const char* body;
    bool ok;
    std::string account, expires, token;
  };
  // A bare JSON null decodes like an object without keys, but an array or a number in a text field
  // is an error.
  const Row rows[] = {
      {"all", R"({"accountName":"acc","containerName":"c","expires":"e","token":"t","url":"u"})",
       true, "acc", "e", "t"},
      {"case", R"({"ACCOUNTNAME":"acc","Expires":"e"})", true, "acc", "e", ""},
      {"missing keys stay empty", R"({"token":"t"})", true, "", "", "t"},
      {"null", "null", true, "", "", ""},
      {"numeric expires", R"({"expires":5})", false, "", "", ""},
      {"not JSON", "<html>", false, "", "", ""},
      {"an array", "[]", false, "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = DecodeTokenResponse(r.body);
    ASSERT_EQ(d.has_value(), r.ok);
    if (!r.ok) {
      // The error text must not quote the body, as a reply can carry a token.
      EXPECT_EQ(d.error().text().find("<html>"), std::string::npos);
      continue;
    }
    EXPECT_EQ(d->AccountName, r.account);
    EXPECT_EQ(d->TokenDeadline, r.expires);
    EXPECT_EQ(d->Token, r.token);
  }
}

TEST(CertificateDirectory, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string want;  // empty: "clientCert is missing, aborting"
    std::vector<std::string> assumed;
  };
  // Upper case sorts before lower case in byte order, so a.pem beats Z.pem. A name of exactly
  // three characters is long enough, and no dot is needed before the ending.
  const Row rows[] = {
      {"the last pem wins", {"ca.crt", "a.pem", "client.pem"}, "client.pem", {"ca.crt"}},
      {"byte order", {"Z.pem", "a.pem"}, "a.pem", {}},
      {"too short", {"pem"}, "pem", {}},
      {"no pem", {"ca.crt", "key"}, "", {"ca.crt", "key"}},
      {"a name that only ends in pem", {"xpem"}, "xpem", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    kvtest::TempDir dir("kv-certs");
    for (const auto& f : r.files) dir.file(f, "x");
    int sleeps = 0;
    auto got = getCertificates(dir.path, [&](std::chrono::seconds) { ++sleeps; });
    // The directory has files in every row, so there is nothing to wait for, even where none of
    // them fits.
    EXPECT_EQ(sleeps, 0);
    if (r.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "clientCert is missing, aborting");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, dir.path + "/" + r.want);
    }
    for (const auto& a : r.assumed) EXPECT_TRUE(log.has("Assuming CA cert to be " + a)) << a;
    EXPECT_EQ(log.text().find("Inspecting"), log.text().rfind("Inspecting"));  // one look
  }
}

TEST(CertificateDirectory, EmptyLateAndUnreadable) {
  LogCapture log;
  kvtest::TempDir dir("kv-certs");
  std::vector<std::chrono::seconds> sleeps;
  auto sleeper = [&](std::chrono::seconds s) { sleeps.push_back(s); };

  auto empty = getCertificates(dir.path, sleeper);
  ASSERT_FALSE(empty);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, 1s));  // also after the third look
  EXPECT_TRUE(log.has("clientCert is missing, aborting"));

  sleeps.clear();
  auto late = getCertificates(dir.path, [&](std::chrono::seconds s) {
    sleeps.push_back(s);
    // The file appears during the second sleep, so the third and last look finds it.
    if (sleeps.size() == 2) dir.file("client.pem", "x");
  });
  ASSERT_TRUE(late);
  EXPECT_EQ(sleeps.size(), 2u);

  sleeps.clear();
  // Drops the lines of the two calls before, so that the count below covers the absent directory
  // alone.
  log.clear();
  auto gone = getCertificates(dir.path + "/absent", sleeper);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(sleeps.empty());  // a listing error looks again at once
  std::string t = log.text();
  std::size_t n = 0;
  for (auto p = t.find("Can not read the content of"); p != std::string::npos;
       p = t.find("Can not read the content of", p + 1))
    ++n;
  EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace kelv::ingest
