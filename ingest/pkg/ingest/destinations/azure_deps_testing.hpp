/*
 * Lets a test drive the Azure destinations by hand. The constructor puts lambdas into azureDeps()
 * that record each request and answer from the public fields, so a test sets up errors, token
 * replies and clock values there and reads the calls back. Timers do not run by themselves: a
 * renewal happens when the test calls fireLast.
 */
#pragma once
// Test support for the Azure destinations: replaces the process-wide outside parts (storage client
// constructor, token request, certificate-set calls, timers, clocks, randomness) with recording
// fakes, and puts the real ones back when it goes.

#include <fmt/format.h>

#include <deque>
#include <vector>

#include "ingest/pkg/ingest/destinations/destination_azure.hpp"
#include "ingest/pkg/ingest/destinations/fake_client_testing.hpp"

namespace kelv::ingest::testing {

// The lambdas hold `this`, so the object must stay where it was built and outlive the calls made
// through azureDeps(). Nested objects must go in reverse order, as each puts back what it found.
class FakeAzure {
 public:
  struct ClientCall {
    std::string account, key, sas, proxy, url;
  };
  // `stopped` is shared with the handle given to the destination, so a Stop there shows up in this
  // entry.
  struct Timer {
    std::chrono::nanoseconds delay;
    std::function<void()> body;
    std::shared_ptr<bool> stopped;
  };

  // `saved` is copied in the initialiser list, before the body overwrites anything.
  FakeAzure() : saved(azureDeps()) {
    auto& d = azureDeps();
    d.newClient = [this](const std::string& account, const std::string& key, const std::string& sas,
                         const std::string& proxy, const std::string& url,
                         int) -> base::Result<std::shared_ptr<kelv::client::Client>> {
      // The call is recorded before the error checks, so failed attempts count in clientCalls too.
      clientCalls.push_back({account, key, sas, proxy, url});
      if (account.empty()) return base::fail("empty account name");
      if (!clientError.empty()) return base::fail(clientError);
      auto c = std::make_shared<FakeClient>();
      clients.push_back(c);
      return c;
    };
    d.fetchToken = [this](const std::string& url,
                          const std::string& id) -> base::Result<AzureQuarnTokenResponse> {
      fetches.push_back(url + " " + id);
      // Replies are used up in order: an empty optional stands for a failed request, and an
      // exhausted queue fails as well.
      if (tokens.empty()) return base::fail("no token today");
      auto t = tokens.front();
      tokens.pop_front();
      if (!t) return base::fail("token service down");
      return *t;
    };
    d.createCertSet = [this](const std::string& id) -> base::Result<void> {
      certCalls.push_back("create " + id);
      if (!certError.empty()) return base::fail(certError);
      return {};
    };
    d.deleteCertSet = [this](const std::string& id) -> base::Result<void> {
      certCalls.push_back("delete " + id);
      return {};
    };
    d.timers = [this](std::chrono::nanoseconds delay, std::function<void()> body) -> TimerPtr {
      auto stopped = std::make_shared<bool>(false);
      timers.push_back({delay, std::move(body), stopped});
      struct T : OneShotTimer {
        std::shared_ptr<bool> s;
        void Stop() override { *s = true; }
      };
      auto t = std::make_shared<T>();
      t->s = stopped;
      return t;
    };
    d.wallNow = [this] { return wall; };
    d.steadyNow = [this] { return steady; };
    d.random = [] { return std::optional<int>(0); };
  }
  ~FakeAzure() { azureDeps() = saved; }

  // A token reply that expires `ttl` after the current wall time.
  AzureQuarnTokenResponse token(std::chrono::seconds ttl, const std::string& container = "c1",
                                const std::string& sas = "sv=1&sig=SECRETSIG") const {
    auto t = std::chrono::system_clock::to_time_t(wall + ttl);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {"acct", container,
            fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
            sas, "https://x"};
  }

  // Runs the last armed timer's body, as its thread would (unless it was stopped).
  void fireLast() {
    // The entry is copied because the body may arm another timer, and that push_back can move the
    // vector's elements while the body still runs. At least one timer must have been armed. The
    // body runs on the calling thread.
    Timer t = timers.back();
    if (!*t.stopped) t.body();
  }

  std::vector<ClientCall> clientCalls;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::string clientError;
  std::deque<std::optional<AzureQuarnTokenResponse>> tokens;
  std::vector<std::string> fetches;
  std::vector<std::string> certCalls;
  std::string certError;
  std::vector<Timer> timers;
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1700000000)};
  std::chrono::steady_clock::time_point steady{std::chrono::seconds(1000)};

 private:
  AzureDeps saved;
};

}  // namespace kelv::ingest::testing
