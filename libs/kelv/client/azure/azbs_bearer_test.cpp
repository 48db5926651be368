// The client-secret login against Azurite in OAuth mode (https), with a stand-in token endpoint
// that checks the client-credentials form and hands out JWT-shaped storage tokens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "libs/kelv/client/azure/azbs_client.hpp"
#include "testing/azurite.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::client::azure {
namespace {

// Counts the lines of a file. One that cannot be opened counts as 0, so a token server that got no
// request needs no file.
int lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// One Azurite serves all rounds, while each round starts its own token server and client. The
// server's count file tells how many logins the four storage calls needed.
TEST(AzureBearer, ClientSecretLoginFetchesAndRenewsItsToken) {
  kvtest::TempDir dir("kv-azbearer");
  const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  // A self-signed certificate serves both servers and doubles as the CA file of the client. The
  // subjectAltName entry is needed because the client connects to an IP address, and -nodes leaves
  // the key without a passphrase.
  auto gen = kvtest::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(gen && gen->status == 0) << (gen ? gen->err : gen.error().text());
  auto azurite = kvtest::Azurite::Start("kvbearer", kvtest::RandomAccountKey(),
                                        {"--oauth", "basic", "--cert", cert, "--key", key});
  ASSERT_TRUE(azurite) << azurite.error().text();
  ASSERT_TRUE((*azurite)->origin.starts_with("https://")) << (*azurite)->origin;

  // The plus, slash and equals signs have to be escaped in a URL-encoded form, so a login that
  // sends them raw would be refused.
  const std::string secret = "s3cr3t+value/with=signs";
  ::setenv("AZURE_TENANT_ID", "72f988bf-86f1-41af-91ab-2d7cd011db47", 1);
  ::setenv("AZURE_CLIENT_ID", "kv-client", 1);
  // The first token lasts an hour and serves all four calls. One of 60 seconds is already due for
  // renewal when it arrives, so each call fetches anew. A refused login is not remembered either,
  // which makes four attempts.
  struct Case {
    const char* name;
    std::string expiresIn;  // "s…": sent as text
    std::string clientSecret;
    int tokenRequests;  // after the four calls below
    std::string error;  // of every call, when the login fails
  } cases[] = {
      {"long-lived token fetched once", "3600", secret, 1, ""},
      {"token inside the renewal margin fetched again each time, expires_in as text", "s60", secret,
       4, ""},
      {"refused secret", "3600", "wrong-secret", 4,
       "azure token request: status 400 invalid_client: AADSTS7000215: Invalid client secret."},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string count = dir.path + "/count-" + std::to_string(round);
    auto tokens = kvtest::Child::spawn(
        {"python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/azure/token_server.py", cert,
         key, "72f988bf-86f1-41af-91ab-2d7cd011db47", "kv-client", secret, c.expiresIn, count});
    ASSERT_TRUE(tokens) << tokens.error().text();
    // The server reports its port as a line such as "port 40123"; substr(5) below leaves the
    // number.
    auto port = tokens->readLine(std::chrono::seconds(30));
    ASSERT_TRUE(port && port->starts_with("port ")) << (port ? *port : port.error().text());
    ::setenv("AZURE_CLIENT_SECRET", c.clientSecret.c_str(), 1);
    // Neither a key nor a SAS is set, which makes the client fall back to the login from the
    // environment variables set above.
    Settings s;
    s.accountName = (*azurite)->account;
    s.serviceUrl = (*azurite)->url();
    s.caFile = cert;
    s.authorityHost = "https://127.0.0.1:" + port->substr(5) + "/";
    auto client = NewAzureBSClient(std::move(s));
    // Building the client works even with the refused secret: the login happens with the first
    // operation.
    ASSERT_TRUE(client) << client.error().text();

    const std::string bucket = fmt::format("bearer-{}", round);
    // All four calls run before any check, so that the number of token requests is the same
    // whether or not they succeed.
    auto made = (*client)->CreateBucket(Context(), bucket);
    StringReader r("token data");
    auto put = (*client)->Put(Context(), bucket, "k", 10, &r, nullptr);
    auto st = (*client)->Stat(Context(), bucket, "k");
    auto ex = (*client)->BucketExists(Context(), bucket);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().text();
      ASSERT_TRUE(put) << put.error().text();
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(st->Size, 10);
      ASSERT_TRUE(ex) << ex.error().text();
      EXPECT_TRUE(*ex);
    } else {
      // The login failure must reach the caller of each operation, with the secret left out of the
      // text.
      for (const auto& text :
           {made.error().text(), put.error().text(), st.error().text(), ex.error().text()}) {
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(text.find(c.clientSecret), std::string::npos) << text;
      }
    }
    EXPECT_EQ(lines(count), c.tokenRequests);
  }
  ::unsetenv("AZURE_TENANT_ID");
  ::unsetenv("AZURE_CLIENT_ID");
  ::unsetenv("AZURE_CLIENT_SECRET");
}

}  // namespace
}  // namespace kelv::client::azure
