// The Azure destinations against Azurite: an Azurite-kind destination and a SAS destination upload
// with their own credentials, and a certificate-authenticated destination fetches its SAS from
// the HTTPS token service, uploads with it, renews it when it runs out and uploads again.

#include <gtest/gtest.h>

#include <thread>

#include "ingest/pkg/ingest/auth/quarn_peers_testing.hpp"
#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"
#include "ingest/pkg/ingest/destinations/destination_azure.hpp"
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"
#include "libs/kelv/client/azure/azbs_client.hpp"
#include "testing/azurite.hpp"

namespace kelv::ingest {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::QuarnPeers;

// Azurite and the token service are both started with this account and the same random key, so a
// SAS signed by one is accepted by the other.
const std::string kAccount = "kvcertacct";

// Uploads a short text through the given client and returns the error text, or an empty text on
// success, so that a failed EXPECT_EQ against "" prints the reason.
std::string put(kelv::client::Client& c, const std::string& bucket, const std::string& key) {
  const std::string text = "chunk " + key;
  kelv::client::StringReader body(text);
  auto r = c.Put(kelv::client::Context(), bucket, key, static_cast<std::int64_t>(text.size()),
                 &body, nullptr);
  return r ? "" : r.error().text();
}

// The servers are started once per suite and shared. The store, its directory and the replaced
// client constructor are set up anew for each test.
class AzuriteDestinations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new std::string(kvtest::RandomAccountKey());
    auto a = kvtest::Azurite::Start(kAccount, *key);
    if (!a) {
      // An early return leaves peers null, whichever server failed to start. SetUp tests just that
      // pointer and prints the text kept here.
      error = new std::string(a.error().text());
      return;
    }
    azurite = a->release();
    auto p = QuarnPeers::Start(kAccount, *key);
    if (!p) {
      error = new std::string(p.error().text());
      return;
    }
    peers = p->release();
  }
  static void TearDownTestSuite() {
    delete peers;
    delete azurite;
    delete key;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body. The error text is
    // dereferenced only when the assertion fails, which is when it has been set.
    ASSERT_NE(peers, nullptr) << *error;
    // azureDeps() hands out a shared object, so the copy taken here is put back in TearDown.
    // Otherwise the replaced constructor would still be in force in later tests.
    saved = azureDeps();
    // The clients of the SAS and certificate kinds have no service URL of their own: aim them at
    // Azurite instead of the public cloud.
    azureDeps().newClient = [](const std::string& account, const std::string& k,
                               const std::string& sas, const std::string& proxy,
                               const std::string& url, int workers) {
      // The Azurite kind passes its own URL, which is used unchanged. Only an empty URL is
      // replaced.
      return kelv::client::azure::NewAzureBSClient(account, k, sas, proxy,
                                                   url.empty() ? azurite->url() : url, workers);
    };
    // A client with the account key, separate from those of the destinations, so stored() asks the
    // server itself and not the client under test.
    keyClient =
        kelv::client::azure::NewAzureBSClient(kAccount, *key, "", "", azurite->url(), 0).value();
    (void)keyClient->CreateBucket(kelv::client::Context(), "certc");
    // The store has a file manager, so the factory also writes each destination created here to a
    // file.
    store =
        std::make_unique<DestinationStore>(ConfigDestFileManager::New(dir.path + "/dest").value());
  }
  void TearDown() override { azureDeps() = saved; }

  bool stored(const std::string& bucket, const std::string& k) {
    return keyClient->Stat(kelv::client::Context(), bucket, k).has_value();
  }

  static std::string* key;
  static std::string* error;
  static kvtest::Azurite* azurite;
  static QuarnPeers* peers;
  AzureDeps saved;
  std::shared_ptr<kelv::client::Client> keyClient;
  // Declared before the store and so destroyed after it, since the store's file manager works in
  // this directory.
  kvtest::TempDir dir{"kv-azdest"};
  std::unique_ptr<DestinationStore> store;
};
std::string* AzuriteDestinations::key = nullptr;
std::string* AzuriteDestinations::error = nullptr;
kvtest::Azurite* AzuriteDestinations::azurite = nullptr;
QuarnPeers* AzuriteDestinations::peers = nullptr;

TEST_F(AzuriteDestinations, AzuriteAndSasKindsUpload) {
  LogCapture log;
  DestinationFactory factory(*store);
  auto a = factory.CreateDestination({{"method", "createAzureWithAzuriteAuthDestination"},
                                      {"params",
                                       {{"id", "az1"},
                                        {"accountName", kAccount},
                                        {"accountKey", *key},
                                        {"containerName", "certc"},
                                        {"url", azurite->url()}}}});
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE((*a)->isOnline());
  EXPECT_EQ(put(*(*a)->Client(), (*a)->GetBucketName(), "from-azurite-kind"), "");
  EXPECT_TRUE(stored("certc", "from-azurite-kind"));
  // With true, the configuration comes with its secrets masked. DoPersist passes false, because a
  // file with masked keys could not recreate the destination.
  EXPECT_EQ((*a)->GetConfiguration(true)["params"]["accountKey"], "*****");

  // The script signs a container SAS with the same key that Azurite was started with. The expiry
  // lies far ahead, so the token can't run out during the test.
  auto sas =
      kvtest::run({"python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/azure/mint_sas.py",
                   "container", kAccount, *key, "2099-01-01T00:00:00Z", "certc"});
  ASSERT_TRUE(sas && sas->status == 0);
  // Only the first output line is the token. A trailing newline left in it would become part of
  // the sasToken parameter.
  std::string token = sas->out.substr(0, sas->out.find('\n'));
  // No URL is given for this kind, so its client reaches Azurite through the constructor replaced
  // in SetUp.
  auto s = factory.CreateDestination({{"method", "createAzureWithSasAuthDestination"},
                                      {"params",
                                       {{"id", "sas1"},
                                        {"accountName", kAccount},
                                        {"sasToken", token},
                                        {"containerName", "certc"}}}});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->isOnline());
  EXPECT_EQ(put(*(*s)->Client(), (*s)->GetBucketName(), "from-sas-kind"), "");
  EXPECT_TRUE(stored("certc", "from-sas-kind"));
  // The signature alone is searched for, without the four characters of "sig=", so a log line that
  // shows it in another form than the whole token is found too.
  auto sig = token.substr(token.find("sig=") + 4);
  EXPECT_FALSE(log.has(sig));
  EXPECT_FALSE(log.has(*key));
}

TEST_F(AzuriteDestinations, CertificateKindRenewsAndUploadsWithTheNewToken) {
  LogCapture log;
  DestinationFactory factory(*store);
  // A token valid for 2 s: renewed after ceil(1.6) = 2 s.
  const std::string uri = peers->tokenOrigin + "/token?ttl=2&container=certc";
  // The request names neither account nor container. Both become known with the fetched token.
  auto d = factory.CreateDestination(
      {{"method", "createAzureWithQuarnAuthDestination"},
       {"params", {{"id", "cert1"}, {"sasTokenUri", uri}, {"certificateId", "c-1"}}}});
  ASSERT_TRUE(d) << d.error().text();
  // Before the first token there is no container name yet, hence the empty text. After isOnline
  // the name is the one from the token URI.
  EXPECT_EQ((*d)->GetBucketName(), "");
  // Taken ahead of isOnline, so that the first fetch counts as well: the fetch and one renewal
  // make the two requests expected below.
  const auto before = peers->requestCount();
  ASSERT_TRUE((*d)->isOnline());
  EXPECT_EQ((*d)->GetBucketName(), "certc");
  auto first = (*d)->Client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(put(*first, "certc", "before-renewal"), "");
  EXPECT_TRUE(stored("certc", "before-renewal"));

  // The renewal runs on the timer's thread.
  std::shared_ptr<kelv::client::Client> renewed;
  // Waits at most 1000 times 10 ms, about 10 s, for a renewal due after 2 s, and stops as soon as
  // the client changes.
  for (int i = 0; i < 1000; ++i) {
    renewed = (*d)->Client();
    if (renewed != first) break;
    std::this_thread::sleep_for(10ms);
  }
  // A renewal shows as another client object. The test still holds the first one, so the new
  // client can't have its address.
  ASSERT_NE(renewed, first);
  EXPECT_GE(peers->requestCount(), before + 2);
  EXPECT_EQ(put(*renewed, "certc", "after-renewal"), "");
  EXPECT_TRUE(stored("certc", "after-renewal"));

  // The token URI is masked like a key. The account name, which came with the token, is shown as
  // it is.
  auto listed = (*d)->GetConfiguration(true)["params"];
  EXPECT_EQ(listed["sasTokenUri"], "*****");
  EXPECT_EQ(listed["notUsed3"], "*****");
  EXPECT_EQ(listed["notUsed1"], kAccount);

  // Removal also gives up the certificate set, so the delete call must be the last one the peers
  // recorded.
  ASSERT_TRUE(store->RemoveDestination("cert1"));
  auto calls = peers->calls();
  ASSERT_FALSE(calls.empty());
  // The set carries the destination's id as its name, and it is created before any other recorded
  // call.
  EXPECT_EQ(calls.front(), (std::vector<std::string>{"CertSetCreateUnpriv", "cert1", "kelv-ingest",
                                                     "client", "http"}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"CertSetDeleteUnpriv", "cert1"}));
  // The test still holds the destination after the store has dropped it, and it must report
  // offline from then on.
  EXPECT_FALSE((*d)->isOnline());
  // Any logged SAS would contain "sig=", and a logged token URI would contain "ttl=2".
  EXPECT_FALSE(log.has("sig="));
  EXPECT_FALSE(log.has("ttl=2"));
  EXPECT_FALSE(log.has(*key));
}

}  // namespace
}  // namespace kelv::ingest
