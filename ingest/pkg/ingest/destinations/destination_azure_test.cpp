/*
 * Tests the three Azure destination kinds without a network: a FakeAzure stands in for the client
 * factory, the token service, the timers, the clock and the certificate set. The code under test
 * reaches these through process-wide hooks, so each test sets up its fake before it creates a
 * destination. Tokens are queued first, isOnline triggers the first renewal, and later ones run
 * when the test fires the recorded timer. The fixture secrets all contain the word SECRET, so one
 * search of a captured log finds a leak of any of them.
 */
#include "ingest/pkg/ingest/destinations/destination_azure.hpp"

#include <gtest/gtest.h>

#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"
#include "ingest/pkg/ingest/destinations/azure_deps_testing.hpp"
#include "ingest/pkg/ingest/destinations/destination_contract_testing.hpp"

namespace kelv::ingest {
namespace {

using namespace std::chrono_literals;
using testing::DestinationContract;
using testing::FakeAzure;
using testing::LogCapture;

// Builds a new valid record per call, so a test may edit its copy. The initializer is positional
// and follows the field order: description, id, account, container, token.
std::shared_ptr<ParamsDestinationAzureWithSasAuth> sas(std::string id = "s1") {
  return std::make_shared<ParamsDestinationAzureWithSasAuth>(
      ParamsDestinationAzureWithSasAuth{"d", id, "acct", "cont", "sv=1&sig=SASSECRET"});
}
std::shared_ptr<ParamsDestinationAzurite> azurite(std::string id = "a1") {
  return std::make_shared<ParamsDestinationAzurite>(ParamsDestinationAzurite{
      "d", id, "devstoreaccount1", "KEYSECRET==", "cont", "http://127.0.0.1:1/devstoreaccount1"});
}
// The last three fields start empty because a successful renewal fills them; tests that keep the
// pointer can watch this happen.
std::shared_ptr<ParamsDestinationAzureWithQuarnAuth> quarn(std::string id = "q1") {
  return std::make_shared<ParamsDestinationAzureWithQuarnAuth>(ParamsDestinationAzureWithQuarnAuth{
      "d", id, "https://tokens/URLSECRET", "cert-1", "", "", ""});
}

// Flattens the configuration into one line of JSON, so a single comparison covers key order,
// masking and escaping. A configuration that cannot be serialized makes value() fail the test.
std::string configText(Destination& d, bool mask) {
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (auto& [k, v] : d.GetConfiguration(mask)) top[k] = v;
  return CompactJson(top).value();
}

// What every kind does alike, for the three Azure kinds; the certificate kind has its client from
// its first renewal.
testing::DestinationKind azureKind(
    std::string name, std::string_view type, std::string bucket,
    std::function<base::Result<DestinationPtr>(const std::string&)> create, bool renews) {
  return {std::move(name), std::string(type), std::move(bucket),
          [create, renews](const std::string& id) {
            // The fake has to exist before create runs, since the SAS and Azurite kinds build
            // their client during creation. It is also handed back in the result, which keeps it
            // alive as long as the contract test uses the destination.
            auto fake = std::make_shared<FakeAzure>();
            // The token must be queued before isOnline below, because that call performs the first
            // fetch.
            if (renews) fake->tokens.push_back(fake->token(3600s));
            auto d = create(id).value();
            if (renews) {
              EXPECT_TRUE(d->isOnline());
            }
            // The last client built is the one the destination now holds; null tells the contract
            // test that none was built.
            return testing::DestinationKind::Made{
                d, fake->clients.empty() ? nullptr : fake->clients.back(), fake};
          }};
}

// The expected container of the certificate kind is "c1", which comes with the fake token, as its
// record starts with an empty one. The other two kinds take "cont" from their records.
INSTANTIATE_TEST_SUITE_P(
    Azure, DestinationContract,
    ::testing::Values(
        azureKind(
            "Sas", kAzureSasType, "cont",
            [](const std::string& id) { return CreateDestinationAzureWithSasAuth(id, sas()); },
            false),
        azureKind(
            "Azurite", kAzuriteType, "cont",
            [](const std::string& id) { return CreateDestinationAzurite(id, azurite()); }, false),
        azureKind(
            "Certificate", kAzureQuarnType, "c1",
            [](const std::string& id) { return CreateDestinationAzureWithQuarnAuth(id, quarn()); },
            true)),
    testing::DestinationKindName);

// Shows where each kind draws the line between accepted and refused parameters. SAS refuses only
// truly empty texts, the certificate kind also refuses blank ones, and an empty Azurite account
// passes the parameter check and is refused by the client factory instead.
TEST(DestinationAzure, ConstructorChecksByKind) {
  FakeAzure fake;
  // The creation is kept as a function so that it runs inside the loop, after that row's log
  // capture has started.
  struct Row {
    const char* name;
    std::function<base::Result<DestinationPtr>()> make;
    std::string error;  // empty: created
  };
  // Starts from a valid record and applies one edit, so a refusal can only come from that edit.
  // The id argument is read after the edit and therefore always matches the record.
  auto sasWith = [](auto edit) {
    auto p = sas();
    edit(*p);
    return CreateDestinationAzureWithSasAuth(p->DestId, p);
  };
  auto azuriteWith = [](auto edit) {
    auto p = azurite();
    edit(*p);
    return CreateDestinationAzurite(p->DestId, p);
  };
  auto quarnWith = [](auto edit) {
    auto p = quarn();
    edit(*p);
    return CreateDestinationAzureWithQuarnAuth(p->DestId, p);
  };
  const std::string empty = "can not have empty params";
  const std::string noParams =
      "programming error! Supply DestinationAzureParams to CreateAzureDestinationFromParams";
  const Row rows[] = {
      {"sas", [&] { return sasWith([](auto&) {}); }, ""},
      {"sas white space passes",
       [&] { return sasWith([](auto& p) { p.AccountName = p.SasToken = p.Bucket = " "; }); }, ""},
      {"sas empty description passes", [&] { return sasWith([](auto& p) { p.Description = ""; }); },
       ""},
      {"sas empty token", [&] { return sasWith([](auto& p) { p.SasToken = ""; }); }, empty},
      {"sas empty id", [&] { return sasWith([](auto& p) { p.DestId = ""; }); }, empty},
      {"sas empty account", [&] { return sasWith([](auto& p) { p.AccountName = ""; }); }, empty},
      {"sas empty container", [&] { return sasWith([](auto& p) { p.Bucket = ""; }); }, empty},
      {"sas none", [] { return CreateDestinationAzureWithSasAuth("x", nullptr); }, noParams},
      {"azurite", [&] { return azuriteWith([](auto&) {}); }, ""},
      {"azurite empty key", [&] { return azuriteWith([](auto& p) { p.AccountKey = ""; }); }, empty},
      {"azurite empty url", [&] { return azuriteWith([](auto& p) { p.Url = ""; }); }, empty},
      {"azurite empty account: the client refuses",
       [&] { return azuriteWith([](auto& p) { p.AccountName = ""; }); }, "empty account name"},
      {"azurite none", [] { return CreateDestinationAzurite("x", nullptr); }, noParams},
      {"certificate", [&] { return quarnWith([](auto&) {}); }, ""},
      {"certificate blank id", [&] { return quarnWith([](auto& p) { p.DestId = " \t"; }); }, empty},
      {"certificate blank url",
       [&] { return quarnWith([](auto& p) { p.UriSasToken = "\n\r\v\f"; }); }, empty},
      {"certificate blank certificate id",
       [&] { return quarnWith([](auto& p) { p.CertificateId = ""; }); }, empty},
      {"certificate none", [] { return CreateDestinationAzureWithQuarnAuth("x", nullptr); },
       noParams},
  };
  // Each row has its own LogCapture, so a message from an earlier row can neither satisfy nor
  // spoil a later check.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    auto d = r.make();
    if (r.error.empty()) {
      ASSERT_TRUE(d) << d.error().text();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), r.error);
    }
    if (r.error == "empty account name") {
      EXPECT_TRUE(log.has("Azure client creation failed"));
    }
    // Checked for accepted and refused rows alike: neither path may log a token, key or token
    // address.
    EXPECT_FALSE(log.has("SECRET"));
  }
  // With no texts there is nothing empty, so the answer is false.
  EXPECT_FALSE(isAnyEmpty({}));
}

// The fake client error quotes both secrets, as a failed request might quote its address. Each
// destination must strip its own secret before passing the error on.
TEST(DestinationAzure, ClientErrorsNeverCarryTheSecret) {
  FakeAzure fake;
  LogCapture log;
  fake.clientError = "PUT https://acct.blob/cont?sv=1&sig=SASSECRET failed, key KEYSECRET==";
  auto s = CreateDestinationAzureWithSasAuth("s1", sas());
  auto a = CreateDestinationAzurite("a1", azurite());
  ASSERT_FALSE(s);
  ASSERT_FALSE(a);
  EXPECT_EQ(s.error().text().find("SASSECRET"), std::string::npos) << s.error().text();
  EXPECT_EQ(a.error().text().find("KEYSECRET"), std::string::npos) << a.error().text();
}

TEST(DestinationAzure, CertificateSetFailureRefusesTheDestination) {
  FakeAzure fake;
  LogCapture log;
  fake.certError = "no room";
  auto d = CreateDestinationAzureWithQuarnAuth("q1", quarn());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "Could not create certset for destination: q1, no room");
  EXPECT_TRUE(log.has("Could not create certset for destination: q1, no room"));
  // Only the create call is recorded: a certificate set that was never made is not deleted
  // afterwards.
  EXPECT_EQ(fake.certCalls, std::vector<std::string>{"create q1"});
}

TEST(DestinationAzure, ConfigurationMasksACopy) {
  FakeAzure fake;
  auto s = CreateDestinationAzureWithSasAuth("s1", sas()).value();
  auto a = CreateDestinationAzurite("a1", azurite()).value();
  auto qp = quarn();
  auto q = CreateDestinationAzureWithQuarnAuth("q1", qp).value();
  EXPECT_EQ(
      configText(*s, true),
      R"({"params":{"description":"d","id":"s1","accountName":"acct","containerName":"cont","sasToken":"*****"},"type":"AzureWithSasAuthDestination"})");
  EXPECT_EQ(
      configText(*s, false),
      R"({"params":{"description":"d","id":"s1","accountName":"acct","containerName":"cont","sasToken":"sv=1\u0026sig=SASSECRET"},"type":"AzureWithSasAuthDestination"})");
  EXPECT_EQ(
      configText(*a, true),
      R"({"params":{"description":"d","id":"a1","accountName":"devstoreaccount1","accountKey":"*****","containerName":"cont","url":"http://127.0.0.1:1/devstoreaccount1"},"type":"AzureWithAzuriteAuthDestination"})");
  // The token field is still empty here yet reads "*****", so the mask does not reveal whether a
  // token has arrived. The two fields before it are not secret and show their empty values.
  EXPECT_EQ(
      configText(*q, true),
      R"({"params":{"description":"d","id":"q1","sasTokenUri":"*****","certificateId":"cert-1","notUsed1":"","notUsed2":"","notUsed3":"*****"},"type":"AzureWithQuarnAuthDestination"})");
  // Masking must work on a copy: had it overwritten the record, the next renewal would request its
  // token from "*****".
  EXPECT_EQ(qp->UriSasToken, "https://tokens/URLSECRET");
  EXPECT_EQ(s->GetType(), "AzureWithSasAuthDestination");
  EXPECT_EQ(s->GetBucketName(), "cont");
  // Before the first renewal there is no client, and so no container to report.
  EXPECT_EQ(q->GetBucketName(), "");
}

TEST(DestinationAzure, ProxyReadAtCreationOnlyBySas) {
  FakeAzure fake;
  ASSERT_TRUE(SetIngestProxy("http://u:p@proxy:3128", false));
  LogCapture log;
  auto s = CreateDestinationAzureWithSasAuth("s1", sas()).value();
  auto a = CreateDestinationAzurite("a1", azurite()).value();
  // Changed after both clients were built: the recorded calls below must still show the first
  // proxy for SAS and none for Azurite.
  ASSERT_TRUE(SetIngestProxy("http://other-proxy:1", false));
  ASSERT_EQ(fake.clientCalls.size(), 2u);
  EXPECT_EQ(fake.clientCalls[0].proxy, "http://u:p@proxy:3128");
  EXPECT_EQ(fake.clientCalls[0].sas, "sv=1&sig=SASSECRET");
  EXPECT_EQ(fake.clientCalls[0].url, "");
  EXPECT_EQ(fake.clientCalls[1].proxy, "");
  EXPECT_EQ(fake.clientCalls[1].key, "KEYSECRET==");
  EXPECT_EQ(fake.clientCalls[1].url, "http://127.0.0.1:1/devstoreaccount1");
  // The user and password are replaced by "*****" in the log, while the client itself gets the
  // full proxy address.
  EXPECT_TRUE(log.has("using proxy http://*****@proxy:3128 for dest s1"));
  EXPECT_TRUE(
      log.has("{Description:d DestId:a1 AccountName:devstoreaccount1 AccountKey:***** Bucket:cont "
              "Url:http://127.0.0.1:1/devstoreaccount1}"));
  EXPECT_FALSE(log.has("SECRET"));
  EXPECT_FALSE(log.has(":p@"));
  EXPECT_TRUE(s->isOnline());
  EXPECT_TRUE(a->isOnline());
}

TEST(DestinationAzure, StatisticsAndRemoval) {
  FakeAzure fake;
  auto s = CreateDestinationAzureWithSasAuth("s1", sas()).value();
  kelv::client::StringMap stats;
  s->GetStatistics(stats, "s1.dispatcher.");
  // The key is the caller's prefix, the destination type, a dot and the client's own counter name:
  // "s1.dispatcher." + "AzureWithSasAuthDestination" + "." + "Fake.Put".
  EXPECT_EQ(stats,
            (kelv::client::StringMap{{"s1.dispatcher.AzureWithSasAuthDestination.Fake.Put", "0"}}));
  // Taken before the removal, so that the test can see a context already handed out being ended.
  auto ctx = s->getContext().value();
  s->removeClient();
  s->deactivate();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(s->Client(), nullptr);
  EXPECT_FALSE(s->isOnline());
  // Emptied first, so an entry left from the earlier call cannot be mistaken for output of the
  // removed client.
  stats.clear();
  s->GetStatistics(stats, "p.");
  EXPECT_TRUE(stats.empty());
  std::string link = "x";
  // For this kind a link is accepted without effect on the test's outcome, even after removal;
  // only a null link is an error.
  EXPECT_TRUE(s->StartAuthProcess(&link));
  EXPECT_EQ(s->StartAuthProcess(nullptr).error().text(), "s1 credential link is empty");
}

// Walks one certificate destination through its renewals in order: failure, recovery, client
// failure, expired token and unreadable expiry. Each step relies on the state, container and clock
// the previous one left behind.
TEST(DestinationAzure, RenewalStates) {
  FakeAzure fake;
  LogCapture log;
  auto qp = quarn();
  auto base = CreateDestinationAzureWithQuarnAuth("q1", qp).value();
  // The handler is reachable only through the concrete class; base keeps ownership.
  auto* q = static_cast<DestinationAzure*>(base.get());

  // A failed first renewal: reported once, a retry in 3 s, offline by state afterwards.
  fake.tokens.push_back(std::nullopt);
  EXPECT_FALSE(q->isOnline());
  EXPECT_TRUE(log.has("q1 could not retrieve refresh credentials: token service down"));
  EXPECT_TRUE(log.has("could not activate q1: q1: authentication initialization failed"));
  EXPECT_EQ(q->authHandler()->getState(), AuthState::AuthRecovering);
  ASSERT_EQ(fake.timers.size(), 1u);
  EXPECT_EQ(fake.timers[0].delay, 3s);
  EXPECT_FALSE(q->isOnline());
  EXPECT_TRUE(log.has("q1: authentication is attempting to recover"));
  // The second isOnline answered from the recovering state without another fetch; only the timer
  // retries.
  EXPECT_EQ(fake.fetches.size(), 1u);
  EXPECT_EQ(fake.fetches[0], "https://tokens/URLSECRET q1");

  // The retry succeeds: client and container installed, next renewal at 80 %.
  fake.tokens.push_back(fake.token(3600s, "c1"));
  fake.fireLast();
  EXPECT_EQ(q->authHandler()->getState(), AuthState::AuthActive);
  EXPECT_EQ(q->authHandler()->currentAttemptNumber(), 0);
  ASSERT_EQ(fake.timers.size(), 2u);
  // 80 % of the 3600 s lifetime is 2880 s, which leaves 720 s for retries before the token
  // expires.
  EXPECT_EQ(fake.timers[1].delay, 2880s);
  EXPECT_TRUE(q->isOnline());
  EXPECT_EQ(q->GetBucketName(), "c1");
  // Kept to prove later that a failed renewal leaves this very client in place.
  auto first = q->Client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(qp->AccountName, "acct");
  EXPECT_EQ(qp->SasToken, "sv=1&sig=SECRETSIG");
  EXPECT_EQ(fake.clientCalls.back().sas, "sv=1&sig=SECRETSIG");

  // A proxy set now is used by the next renewal; a client that cannot be built keeps the old one,
  // paired with its own container, until its token expires.
  ASSERT_TRUE(SetIngestProxy("http://proxy:3128", false));
  fake.clientError = "bad token";
  fake.tokens.push_back(fake.token(3600s, "c2"));
  fake.fireLast();
  // Changed again after the renewal ran, so the recorded proxy shows the value that was current
  // when the client was requested.
  ASSERT_TRUE(SetIngestProxy("http://other-proxy:1", false));
  EXPECT_EQ(fake.clientCalls.back().proxy, "http://proxy:3128");
  EXPECT_EQ(q->authHandler()->getState(), AuthState::AuthRecovering);
  EXPECT_TRUE(log.has("q1: refresh-client creation failed, bad token"));
  EXPECT_EQ(fake.timers.back().delay, 3s);
  EXPECT_EQ(qp->Bucket, "c2");  // the record has the reply
  EXPECT_EQ(q->GetBucketName(), "c1");
  EXPECT_EQ(q->Client(), first);
  EXPECT_TRUE(q->isOnline());
  // One second past the 3600 s lifetime of the installed token. While the handler is recovering,
  // the old client counts as online only until then.
  fake.wall += 3601s;
  EXPECT_FALSE(q->isOnline());

  // An expired token: still installed, active, renewed again in 1 s.
  fake.clientError.clear();
  fake.tokens.push_back(fake.token(-5s, "c3"));
  log.clear();
  fake.fireLast();
  EXPECT_EQ(q->authHandler()->getState(), AuthState::AuthActive);
  // The deadline has already passed, so 80 % of the remaining time would be negative; the delay is
  // 1 s instead.
  EXPECT_EQ(fake.timers.back().delay, 1s);
  EXPECT_EQ(q->GetBucketName(), "c3");
  // The deadline comes first and the current time second: 23:13:21 less 5 s gives 23:13:16.
  EXPECT_TRUE(
      log.has("q1: deadline in the past:\t2023-11-14 23:13:16 +0000 UTC\tvs\t2023-11-14 23:13:21 "
              "+0000 UTC\n"))
      << log.text();
  // Unlike at the check after the clock moved, the handler is active now, so the passed deadline
  // does not put the destination offline.
  EXPECT_TRUE(q->isOnline());

  // Unparsable expiry: only the state changes.
  auto bad = fake.token(60s, "c4");
  bad.TokenDeadline = "";
  fake.tokens.push_back(bad);
  fake.fireLast();
  EXPECT_EQ(q->authHandler()->getState(), AuthState::AuthRecovering);
  EXPECT_TRUE(log.has("q1: could not parse the expiration token: "));
  // Container "c4" reached neither the client nor the record: the expiry is parsed before anything
  // is stored.
  EXPECT_EQ(q->GetBucketName(), "c3");
  EXPECT_EQ(qp->Bucket, "c3");

  EXPECT_FALSE(log.has("SECRET"));
  EXPECT_FALSE(log.has("URLSECRET"));
}

TEST(DestinationAzure, RemovalDuringARenewalEndsTheRenewals) {
  FakeAzure fake;
  auto base = CreateDestinationAzureWithQuarnAuth("q1", quarn()).value();
  auto* q = static_cast<DestinationAzure*>(base.get());
  fake.tokens.push_back(fake.token(3600s));
  ASSERT_TRUE(q->isOnline());
  ASSERT_EQ(fake.timers.size(), 1u);
  // Copying the callback lets the test run it after the removal, as if stopping the timer had come
  // too late.
  auto fired = fake.timers.back().body;  // the timer fired and waits for the lock
  q->removeClient();
  EXPECT_TRUE(*fake.timers.back().stopped);
  // With a token ready, an unwanted renewal would succeed and show up in the counts below.
  fake.tokens.push_back(fake.token(3600s));
  fired();
  // Still one fetch and one timer: the late callback neither renewed nor armed a successor.
  EXPECT_EQ(fake.fetches.size(), 1u);
  EXPECT_EQ(fake.timers.size(), 1u);
  EXPECT_EQ(fake.certCalls, (std::vector<std::string>{"create q1", "delete q1"}));
  EXPECT_FALSE(q->isOnline());
  EXPECT_EQ(q->Client(), nullptr);
}

TEST(DestinationAzure, RealTimerRenewsOnItsOwnThread) {
  FakeAzure fake;
  // Replaces only the fake's timers, so it has to follow the construction of the fake; tokens and
  // clients stay fake.
  azureDeps().timers = StartThreadTimer;
  auto base = CreateDestinationAzureWithQuarnAuth("q1", quarn()).value();
  auto* q = static_cast<DestinationAzure*>(base.get());
  // The first token is expired: the next renewal comes after 1 s on the timer's thread.
  fake.tokens.push_back(fake.token(-1s, "old"));
  // Both tokens are queued before the first renewal, so the test does not touch the queue once the
  // timer's thread may be reading it.
  fake.tokens.push_back(fake.token(3600s, "new"));
  ASSERT_TRUE(q->isOnline());
  EXPECT_EQ(q->GetBucketName(), "old");
  // Polls for up to 4 s (400 times 10 ms) for a renewal due after 1 s, and stops as soon as the
  // new container appears.
  for (int i = 0; i < 400 && q->GetBucketName() != "new"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q->GetBucketName(), "new");
  // Ends the renewals before the destination and then the fake go away, as the second token has
  // armed another timer.
  q->removeClient();
  base.reset();
}

}  // namespace
}  // namespace kelv::ingest
