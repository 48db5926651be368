// The certificate-set calls and the token request against real peers: the fake certificate-set
// service on a private bus, and an HTTPS token service that requires a client certificate.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ingest/pkg/ingest/auth/certset.hpp"
#include "ingest/pkg/ingest/auth/quarn_auth.hpp"
#include "ingest/pkg/ingest/auth/quarn_peers_testing.hpp"
#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"

namespace kelv::ingest {
namespace {

using testing::LogCapture;
using testing::QuarnPeers;

// Starting the peers means making certificates and launching several programs, so one set serves
// the whole suite. SetUp puts the control file, the certificate directory and the proxy setting
// back before each test; record files such as callsFile and proxyLog are not reset there, so a
// test that compares one removes it first.
class QuarnPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = QuarnPeers::Start();
    if (!p) {
      // The text is kept so that SetUp can report it in each test that cannot run.
      startError = new std::string(p.error().text());
      return;
    }
    // The raw pointer owns the peers from here on, until TearDownTestSuite deletes them.
    peers = p->release();
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override {
    // Leaves SetUp before peers is used, and GoogleTest then skips the test body. startError is
    // read only when the check fails, so it may be null after a good start.
    ASSERT_NE(peers, nullptr) << *startError;
    peers->setControl({{"create", "ok"}, {"delete", "ok"}, {"path", peers->certDir}});
    peers->fillCertDir("client.pem");
    (void)SetIngestProxy("/", false);
    // An absent directory keeps a proxy file of the machine from changing the route of the
    // requests.
    SetProxyConfigLocation(peers->dir.path + "/absent", "proxy.config");
    (void)LoadProxyConfig();  // no proxy
  }
  static QuarnPeers* peers;
  static std::string* startError;
};
QuarnPeers* QuarnPeerTest::peers = nullptr;
std::string* QuarnPeerTest::startError = nullptr;

TEST_F(QuarnPeerTest, CertificateSetCalls) {
  struct Row {
    const char* name;
    nlohmann::json control;
    bool create, remove, path;
    std::string log;
  };
  const std::string dir = peers->certDir;
  // An existing set counts as success for the create call, though the message is logged. In the
  // last row the path call itself is answered, but with a value that is not a string, so only
  // GetCertSetPath fails.
  const Row rows[] = {
      {"all good", {{"path", dir}}, true, true, true, ""},
      {"the set exists",
       {{"create", "exists"}, {"path", dir}},
       true,
       true,
       true,
       "The error is Certificate set name 'cam1' exists"},
      {"refusals",
       {{"create", "fail"}, {"delete", "fail"}, {"path", nullptr}},
       false,
       false,
       false,
       "can not create the certset: no room for another set"},
      {"a path that is no text",
       {{"path", dir}, {"pathType", "i"}},
       true,
       true,
       false,
       "could not store the cert path, "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    // The list compared at the end of the row must hold the calls of this row alone.
    std::filesystem::remove(peers->callsFile);
    // The file is replaced whole, so a key that a row leaves out is gone and not inherited from
    // SetUp or the row before.
    peers->setControl(r.control);
    EXPECT_EQ(CreateCertSet("cam1").has_value(), r.create);
    EXPECT_EQ(DeleteCertSet("cam1").has_value(), r.remove);
    auto path = GetCertSetPath("cam1");
    EXPECT_EQ(path.has_value(), r.path);
    if (r.path) {
      EXPECT_EQ(*path, dir);
    }
    if (!r.log.empty()) {
      EXPECT_TRUE(log.has(r.log)) << log.text();
    }
    // Delete is silent on a call error.
    EXPECT_FALSE(log.has("can not delete cert-set"));
    if (r.control.contains("path") && r.control["path"].is_null()) {
      EXPECT_TRUE(log.has("get cert path cmd failure, set cam1 unknown"));
    }
    using V = std::vector<std::string>;
    // The exact list proves the order and the arguments, and also that a refused call is sent once
    // and not repeated.
    EXPECT_EQ(peers->calls(),
              (std::vector<V>{V{"CertSetCreateUnpriv", "cam1", "kelv-ingest", "client", "http"},
                              V{"CertSetDeleteUnpriv", "cam1"}, V{"CertSetGetPath", "cam1"}}));
  }
}

TEST_F(QuarnPeerTest, CertificateSetWithoutBus) {
  LogCapture log;
  // Copied into a string because setenv can invalidate the pointer that getenv returned.
  std::string saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + peers->dir.path + "/nobus").c_str(), 1);
  // The calls must look up the bus address anew each time; a connection kept from an earlier test
  // would let them succeed.
  auto create = CreateCertSet("cam1");
  auto remove = DeleteCertSet("cam1");
  auto path = GetCertSetPath("cam1");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_FALSE(create);
  EXPECT_FALSE(remove);
  EXPECT_FALSE(path);
  EXPECT_FALSE(log.has("certset: "));  // Create is silent on a connection error
  // The reverse of a refusal by the service, where Create writes to the log and Delete does not.
  EXPECT_TRUE(log.has("can not delete cert-set cam1: "));
  EXPECT_TRUE(log.has("could not get path for cam1, "));
}

TEST_F(QuarnPeerTest, TokenRequests) {
  struct Row {
    const char* name;
    std::string url;
    std::string error;  // empty: success
    std::string log;
  };
  const std::string o = peers->tokenOrigin;
  // Cuts "https" off the origin, so the same host and port are asked with the scheme http.
  const std::string plain = "http" + o.substr(5);
  // The reply in pieces must be joined before it is decoded. Both "Unsupported protocol" rows show
  // that only HTTPS is accepted, and the last server fails because its certificate comes from the
  // CA that is not trusted.
  const Row rows[] = {
      {"a token", o + "/token?ttl=60", "", "Verify peer set to 1"},
      {"in many pieces", o + "/pieces?ttl=60", "", ""},
      {"403", o + "/403", "curl: HTTP response code said error",
       "error performing curl: curl: HTTP response code said error"},
      {"empty", o + "/empty", "Can not read the response", "Can not read the response"},
      {"not JSON", o + "/notjson", "the token reply is not JSON",
       "Decoding failed, the token reply is not JSON"},
      {"numeric expires", o + "/numexpires",
       "json: cannot read a number into the text field expires", "Decoding failed, "},
      {"plain http", plain + "/token", "curl: Unsupported protocol", ""},
      {"a file", "file:///etc/hostname", "curl: Unsupported protocol", ""},
      {"an untrusted server", peers->untrustedOrigin + "/token",
       "curl: SSL peer certificate or SSH remote key was not OK", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    auto reply = retrieveQuarnCredentialsFromWeb(r.url, "cam1");
    if (r.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->AccountName, "certaccount");
      EXPECT_EQ(reply->Bucket, "certc");
      EXPECT_TRUE(ParseRfc3339(reply->TokenDeadline));
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(reply->Token.rfind("sv=", 0), 0u);
      EXPECT_FALSE(log.has(reply->Token));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), r.error);
    }
    if (!r.log.empty()) {
      EXPECT_TRUE(log.has(r.log)) << log.text();
    }
    // Holds in the failing rows too: the certificate path is fetched before libcurl rejects a URL
    // or a server.
    EXPECT_TRUE(log.has("The cert path is: " + peers->certDir));
    EXPECT_FALSE(log.has("/token?ttl"));  // neither the URL nor the body reaches the log
    EXPECT_FALSE(log.has("fake"));
  }
}

TEST_F(QuarnPeerTest, ClientCertificateOfAnotherCaOrNoneFails) {
  // The file keeps its usual name and differs only in its issuer, so the same file is chosen and
  // the refusal comes from the server.
  peers->fillCertDir("client.pem", "rogue-client.pem");
  auto rogue = getCertifiedResponse(peers->tokenOrigin + "/token", "cam1");
  ASSERT_FALSE(rogue);
  // Only the prefix is compared: a server can refuse a client certificate during the TLS handshake
  // or after it, and libcurl words the two differently.
  EXPECT_EQ(rogue.error().text().rfind("curl: ", 0), 0u);

  // A certificate without its key cannot be used at all.
  std::filesystem::remove_all(peers->certDir);
  std::filesystem::create_directory(peers->certDir);
  // client.crt holds the certificate alone, while the usual client.pem is certificate and key in
  // one file. The error is a local one, raised before the server can judge the certificate.
  std::filesystem::copy_file(peers->dir.path + "/client.crt", peers->certDir + "/client.pem");
  auto bare = getCertifiedResponse(peers->tokenOrigin + "/token", "cam1");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "curl: Problem with the local SSL certificate");
}

TEST_F(QuarnPeerTest, TheProxyCarriesTheRequestAndItsPasswordStaysOut) {
  LogCapture log;
  std::filesystem::remove(peers->proxyLog);
  ASSERT_TRUE(SetIngestProxy("http://user:pw@127.0.0.1:" + peers->proxyPort, false));
  auto reply = retrieveQuarnCredentialsFromWeb(peers->tokenOrigin + "/token", "cam1");
  (void)SetIngestProxy("/", false);
  ASSERT_TRUE(reply) << reply.error().text();
  // The proxy sees one CONNECT with host and port and nothing of the path, since the request
  // itself runs inside the TLS tunnel.
  EXPECT_EQ(
      peers->slurp(peers->proxyLog),
      "CONNECT 127.0.0.1:" + peers->tokenOrigin.substr(peers->tokenOrigin.rfind(':') + 1) + "\n");
  // User name and password are both masked, while host and port stay readable.
  EXPECT_TRUE(log.has("contacting the cert server via http://*****@127.0.0.1:" + peers->proxyPort));
  EXPECT_FALSE(log.has("pw@"));
}

// No clock is replaced here, so the test really waits until the transfer is given up.
TEST_F(QuarnPeerTest, ASlowServerIsCutAtFifteenSeconds) {
  auto reply = getCertifiedResponse(peers->tokenOrigin + "/stall", "cam1");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "curl: Timeout was reached");
}

}  // namespace
}  // namespace kelv::ingest
