// AzbsClient against Azurite, which checks Shared Key and SAS signatures: every operation but the
// query, with an account key, an account SAS and a container SAS.

#include <gtest/gtest.h>

#include <atomic>

#include "libs/kelv/client/azure/azbs_client.hpp"
#include "libs/kelv/client/contract_testing.hpp"
#include "testing/azurite.hpp"
#include "testing/subprocess.hpp"

namespace kelv::client::azure {
namespace {

// Borrowed from AzuriteEnv and set only between its SetUp and TearDown. The helpers below
// dereference it unchecked, so they must not run during static initialization.
kvtest::Azurite* azurite = nullptr;

// Runs one Azurite for the whole test program, under a random account key, and owns it until the
// last test is over.
class AzuriteEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto a = kvtest::Azurite::Start("kvacct", kvtest::RandomAccountKey());
    // A fatal failure here makes GoogleTest skip the tests, so none of them meets a null
    // `azurite`.
    ASSERT_TRUE(a) << a.error().text();
    owned_ = std::move(*a);
    azurite = owned_.get();
  }
  void TearDown() override {
    // Cleared first, so that the global does not point at a destroyed server.
    azurite = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<kvtest::Azurite> owned_;
};
// The constant exists to make the registration run before main. GoogleTest takes ownership of the
// environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnv);

// Gives names such as "meta-4711-0": the process id and a running number keep the containers of
// tests apart, as most tests leave theirs behind on the shared server.
std::string freshName(const char* stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", stem, ::getpid(), n++);
}

// Runs the Python script that signs a SAS and returns what it prints. It throws on failure because
// ASSERT macros need a function returning void; GoogleTest reports the exception as a failed test.
std::string mintSas(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3",
                                std::string(KV_SOURCE_DIR) + "/libs/kelv/client/azure/mint_sas.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kvtest::run(argv);
  // `r` is empty when the run itself failed; otherwise the script's stderr explains the nonzero
  // status.
  if (!r || r->status != 0)
    throw std::runtime_error("mint_sas.py failed: " + (r ? r->err : r.error().text()));
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The trailing line feeds are gone by now; they would otherwise end up in the query string of
  // each request.
  return out;
}

// Mints one token per expiry and keeps it for later calls.
std::string accountSas(const std::string& expiry = "2099-01-01T00:00:00Z") {
  static std::map<std::string, std::string> minted;  // python starts slowly
  // operator[] adds an empty entry first. If minting throws, the entry stays empty and the next
  // call tries again.
  auto& sas = minted[expiry];
  if (sas.empty()) sas = mintSas({"account", azurite->account, azurite->key, expiry});
  return sas;
}

// Each call builds a new client whose counters start at 0, which the tests on statistics rely on.
// An empty `key` means the server's own; another one gives a client whose signatures are refused.
std::shared_ptr<AzbsClient> keyClient(const std::string& key = "") {
  Settings s;
  s.accountName = azurite->account;
  s.accountKey = key.empty() ? azurite->key : key;
  s.serviceUrl = azurite->url();
  auto c = NewAzureBSClient(std::move(s));
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

// `url` can be given to try another spelling of the service URL, such as one with a trailing
// slash.
std::shared_ptr<AzbsClient> sasClient(const std::string& sas, const std::string& url = "") {
  Settings s;
  s.accountName = azurite->account;
  s.sasToken = sas;
  s.accountKey = "bm90LXRoZS1rZXk=";  // ignored beside a SAS
  s.serviceUrl = url.empty() ? azurite->url() : url;
  auto c = NewAzureBSClient(std::move(s));
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

// The statistics names the client writes, handed to the contract suite with each backend. They
// must match the strings in AzbsClient::Statistics letter by letter.
const std::vector<std::string> kCounters{
    "Azbs.ListContainers", "Azbs.CreateContainer",   "Azbs.DeleteContainer",
    "Azbs.GetBlob",        "Azbs.ListBlobs",         "Azbs.PutBlob",
    "Azbs.DeleteBlob",     "Azbs.QueryBlobContents", "Azbs.GetBlopProperties"};

// Wraps a way of making clients as a backend for the shared contract tests. `make` is stored and
// called later, since the backends are listed before Azurite runs and a client needs its URL and
// key.
ContractBackend backend(const char* name, std::function<std::shared_ptr<AzbsClient>()> make) {
  return {name,
          [make] {
            auto c = make();
            // Each call gets a container of its own, so that one contract test does not see the
            // blobs of another.
            const std::string bucket = freshName("contract");
            // The container is made by a separate client, so the one under test starts at 0.
            auto made = keyClient()->CreateBucket(Context(), bucket);
            if (!made) throw std::runtime_error(made.error().text());
            return std::pair<std::shared_ptr<Client>, std::string>(c, bucket);
          },
          kCounters};
}

// Runs the contract tests once with Shared Key signing and once with an account SAS. The container
// SAS has a test of its own below, as it cannot list the account's containers.
INSTANTIATE_TEST_SUITE_P(Azure, ClientContract,
                         ::testing::Values(backend("SharedKey", [] { return keyClient(); }),
                                           backend("AccountSas",
                                                   [] { return sasClient(accountSas()); })),
                         ContractBackendName);

// A snapshot of the counters, written as decimal strings under their names without a prefix.
StringMap stats(AzbsClient& c) {
  StringMap m;
  c.Statistics(m, "");
  return m;
}

// Uploads `data` and announces its true size. The ASSERT leaves only this helper, so after a
// failure the calling test goes on to its next line.
void put(Client& c, const std::string& bucket, const std::string& key, std::string_view data,
         const PutObjectOptions* o = nullptr) {
  StringReader r(data);
  auto res = c.Put(Context(), bucket, key, static_cast<std::int64_t>(data.size()), &r, o);
  ASSERT_TRUE(res) << res.error().text();
}

// Metadata values outside printable ASCII must be refused before any request is made, with an
// error that quotes the key as the caller wrote it.
TEST(AzureAzurite, NonAsciiMetadataIsRefusedNamingItsKey) {
  auto c = keyClient();
  const std::string bucket = freshName("meta");
  ASSERT_TRUE(keyClient()->CreateBucket(Context(), bucket));
  // One value for each side of the allowed range: UTF-8 bytes above 0x7f, DEL at 0x7f itself, and
  // a control character below 0x20.
  for (const std::string value : {"caf\xc3\xa9", "\x7f", "bell\x07"}) {
    PutObjectOptions o{"", {{"ok", "fine"}, {"Place", value}}};
    StringReader r("data");
    auto res = c->Put(Context(), bucket, "k", 4, &r, &o);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(),
              "invalid value of metadata \"Place\": azure blob metadata values take printable "
              "ASCII only");
  }
  // Put returns from its metadata check before it reaches the counter, so the three refusals leave
  // it at 0.
  EXPECT_EQ(stats(*c)["Azbs.PutBlob"], "0");
  EXPECT_FALSE(c->Stat(Context(), bucket, "k"));
  // The edges that are allowed: a tab, the space at 0x20 and the tilde at 0x7e.
  PutObjectOptions tab{"", {{"Place", "a\tb ~"}}};
  put(*c, bucket, "k", "data", &tab);
}

// Walks a container through its life with both kinds of account-wide credentials, then compares
// the whole statistics map.
TEST(AzureAzurite, BucketsWithKeyAndSasCountedAsTheyGo) {
  for (const bool useSas : {false, true}) {
    SCOPED_TRACE(useSas ? "sas" : "key");
    auto c = useSas ? sasClient(accountSas()) : keyClient();
    const Context ctx;
    const std::string name = freshName("bucket");
    auto before = c->BucketExists(ctx, name);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_FALSE(*before);
    ASSERT_TRUE(c->CreateBucket(ctx, name + "x"));  // a longer name with the same prefix
    // The listing by prefix now returns the longer name, which must not pass for the one asked
    // about.
    EXPECT_FALSE(c->BucketExists(ctx, name).value());
    ASSERT_TRUE(c->CreateBucket(ctx, name));
    EXPECT_TRUE(c->BucketExists(ctx, name).value());
    // Creating a container twice is an error, not a silent success; the text shows the form of
    // operation, status, code and message.
    auto again = c->CreateBucket(ctx, name);
    ASSERT_FALSE(again);
    EXPECT_EQ(
        again.error().text(),
        "CreateContainer: 409 ContainerAlreadyExists: The specified container already exists.");
    put(*c, name, "k", "v");
    ASSERT_TRUE(c->RemoveBucket(ctx, name));
    ASSERT_TRUE(c->RemoveBucket(ctx, name + "x"));
    EXPECT_FALSE(c->BucketExists(ctx, name).value());
    // Four BucketExists calls give 4, and the refused second creation still counts, which makes 3.
    // Operations that were not called must be there with "0".
    const StringMap want{{"Azbs.ListContainers", "4"},   {"Azbs.CreateContainer", "3"},
                         {"Azbs.DeleteContainer", "2"},  {"Azbs.GetBlob", "0"},
                         {"Azbs.ListBlobs", "0"},        {"Azbs.PutBlob", "1"},
                         {"Azbs.DeleteBlob", "0"},       {"Azbs.QueryBlobContents", "0"},
                         {"Azbs.GetBlopProperties", "0"}};
    EXPECT_EQ(stats(*c), want);
  }
}

// A SAS for one container can write, stat and read blobs in it but cannot list the account's
// containers.
TEST(AzureAzurite, ContainerSasReachesBlobsButNotTheAccount) {
  const std::string bucket = freshName("csas");
  ASSERT_TRUE(keyClient()->CreateBucket(Context(), bucket));
  const std::string sas =
      mintSas({"container", azurite->account, azurite->key, "2099-01-01T00:00:00Z", bucket});
  // With and without the trailing slash the client must build the same request paths.
  for (const std::string& url : {azurite->url(), azurite->url() + "/"}) {
    auto c = sasClient(sas, url);
    // The slash, space and plus sign in the key test the encoding of blob names in the URL.
    put(*c, bucket, "dir/a b+c.txt", "hello", nullptr);
    auto info = c->Stat(Context(), bucket, "dir/a b+c.txt");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Size, 5);
    auto got = c->Get(Context(), bucket, "dir/a b+c.txt");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(ReadAll(**got).value(), "hello");
    // The container exists, yet BucketExists fails: it works by listing containers, which this
    // token does not allow, so the result is an error and not false.
    auto exists = c->BucketExists(Context(), bucket);
    ASSERT_FALSE(exists);
    EXPECT_TRUE(exists.error().text().starts_with("ListContainers: 403 ")) << exists.error().text();
  }
}

// Each credential below is well-formed enough to build a client, so the refusal comes from the
// server as a 403. The error must say so without quoting the key or token.
TEST(AzureAzurite, RefusedCredentialsNameTheFaultButNoSecret) {
  const std::string bucket = freshName("auth");
  ASSERT_TRUE(keyClient()->CreateBucket(Context(), bucket));
  const std::string wrongKey = kvtest::RandomAccountKey();
  const std::string expired = accountSas("2001-01-01T00:00:00Z");
  std::string tampered = accountSas();
  // Overwrites the first six characters after "sig=", which is four characters long. The other
  // fields stay intact, so it is the signature that no longer fits.
  tampered.replace(tampered.find("sig=") + 4, 6, "AAAAAA");
  struct Case {
    const char* name;
    std::shared_ptr<AzbsClient> client;
    std::string secret;
    std::string prefix;
  } cases[] = {
      {"wrong key", keyClient(wrongKey), wrongKey, "PutBlob: 403 "},
      {"expired sas", sasClient(expired), expired, "PutBlob: 403 "},
      {"tampered sas", sasClient(tampered), tampered, "PutBlob: 403 "},
  };
  for (auto& c : cases) {
    StringReader r("x");
    auto res = c.client->Put(Context(), bucket, "k", 1, &r, nullptr);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().text().starts_with(c.prefix)) << c.name << ": " << res.error().text();
    // Looks for the whole secret; the next check also rules out a quoted piece of a SAS that
    // starts at its signature field.
    EXPECT_EQ(res.error().text().find(c.secret), std::string::npos) << c.name;
    EXPECT_EQ(res.error().text().find("sig="), std::string::npos) << c.name;
    EXPECT_EQ(stats(*c.client)["Azbs.PutBlob"], "1") << c.name;  // a failed upload counts too
  }
  // A null reader is refused before anything is sent, which is why the absent container does not
  // show in the error.
  auto missing = keyClient()->Put(Context(), freshName("absent"), "k", 0, nullptr, nullptr);
  EXPECT_EQ(missing.error().text(), "invalid reader");
  StringReader r("x");
  // With a reader the request does go out, and the service reports the missing container.
  auto noContainer = keyClient()->Put(Context(), freshName("absent"), "k", 1, &r, nullptr);
  ASSERT_FALSE(noContainer);
  EXPECT_EQ(noContainer.error().text(),
            "PutBlob: 404 ContainerNotFound: The specified container does not exist.");
}

// Follows metadata through a full round trip: names starting with a digit come back with an
// underscore in front, capitals come back in lower case, and an empty value survives.
TEST(AzureAzurite, RecordingMetadataIsStoredUnderServiceNames) {
  auto c = keyClient();
  const std::string bucket = freshName("meta");
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  // What the recording model writes on attributes, index and chunk objects; "1" is a track id.
  const PutObjectOptions attrs{"application/octet-stream",
                               {{"version", "1"},
                                {"retentiontime", "0"},
                                {"attrid", "a"},
                                {"groupid", "g"},
                                {"segid", "20240101000000000"},
                                {"mediasource", "cam 1"},
                                {"starttime", "20240101000000000"},
                                {"stoptime", ""},
                                {"1_channel", "video"},
                                {"1_mimetype", "video/mp4"},
                                {"1_chunkduration", "2000"},
                                {"v_channel", "audio"}}};
  // An empty object: no data is read, yet a blob with size 0 and all its metadata must be stored.
  put(*c, bucket, "attributes", "", &attrs);
  const PutObjectOptions chunk{
      "video/mp4", {{"Starttime", "20240101000000000"}, {"Stoptime", "20240101000002000"}}};
  put(*c, bucket, "chunk", "media", &chunk);

  auto a = c->Stat(Context(), bucket, "attributes");
  ASSERT_TRUE(a) << a.error().text();
  const StringMap want{{"version", "1"},
                       {"retentiontime", "0"},
                       {"attrid", "a"},
                       {"groupid", "g"},
                       {"segid", "20240101000000000"},
                       {"mediasource", "cam 1"},
                       {"starttime", "20240101000000000"},
                       {"stoptime", ""},
                       {"_1_channel", "video"},
                       {"_1_mimetype", "video/mp4"},
                       {"_1_chunkduration", "2000"},
                       {"v_channel", "audio"}};
  EXPECT_EQ(a->Metadata, want);
  EXPECT_EQ(a->Size, 0);
  auto ch = c->Stat(Context(), bucket, "chunk");
  ASSERT_TRUE(ch) << ch.error().text();
  // Starttime and Stoptime went up capitalised; Stat lower-cases the names it reads from the
  // headers.
  EXPECT_EQ(ch->Metadata,
            (StringMap{{"starttime", "20240101000000000"}, {"stoptime", "20240101000002000"}}));
  EXPECT_EQ(ch->ContentType, "video/mp4");

  // Names and values the service cannot hold are refused before anything is read or sent.
  for (const auto& [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"a-b", "x"},
                                                        {"", "x"},
                                                        {"ok", "a\rb"},
                                                        {"ok", "a\nb"},
                                                        {"ok", std::string("a\0b", 3)}}) {
    // The first two pairs fail on the name, the other three on the value; both kinds of message
    // start with "invalid ".
    const PutObjectOptions bad{"", {{k, v}}};
    StringReader r("data");
    auto res = c->Put(Context(), bucket, "refused", 4, &r, &bad);
    ASSERT_FALSE(res) << k;
    EXPECT_TRUE(res.error().text().starts_with("invalid ")) << res.error().text();
  }
  EXPECT_FALSE(c->Stat(Context(), bucket, "refused"));
  // The two uploads at the top; the refused ones were not counted.
  EXPECT_EQ(stats(*c)["Azbs.PutBlob"], "2");
}

// With a limit of 1000 and blocks of 300, the 1001 bytes are one too many for a single request and
// go up as blocks of 300, 300, 300 and 101 bytes, followed by the block list.
TEST(AzureAzurite, LargeObjectsGoUpAsBlocks) {
  Settings s;
  s.accountName = azurite->account;
  s.accountKey = azurite->key;
  s.serviceUrl = azurite->url();
  s.singlePutLimit = 1000;
  s.blockSize = 300;
  auto c = NewAzureBSClient(std::move(s)).value();
  const std::string bucket = freshName("blocks");
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  std::string data;
  // 300 is not a multiple of 26, so the blocks start with different letters (a, o, c, q) and a
  // mix-up in their order would change the content.
  for (int i = 0; i < 1001; ++i) data.push_back(static_cast<char>('a' + i % 26));
  const PutObjectOptions o{"text/plain", {{"k", "v"}}};
  put(*c, bucket, "big", data, &o);
  auto info = c->Stat(Context(), bucket, "big");
  ASSERT_TRUE(info) << info.error().text();
  // Content type and metadata must survive this path too, where they travel with the block list
  // and not with the blocks.
  EXPECT_EQ(*info, (ObjectInfo{"big", 1001, "text/plain", {{"k", "v"}}}));
  EXPECT_EQ(ReadAll(*c->Get(Context(), bucket, "big").value()).value(), data);
  // The counter follows calls of Put, not the five requests behind this one.
  EXPECT_EQ(stats(*c)["Azbs.PutBlob"], "1");
}

// Stat, Get and Remove must each report an absent blob, Remove through its error channel.
TEST(AzureAzurite, MissingBlobsAreErrors) {
  auto c = keyClient();
  const std::string bucket = freshName("missing");
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  auto st = c->Stat(Context(), bucket, "nope");
  ASSERT_FALSE(st);
  // No message follows the code: the answer to a HEAD request has no body, so the code comes from
  // the x-ms-error-code header.
  EXPECT_EQ(st.error().text(), "GetBlobProperties: 404 BlobNotFound");
  auto get = c->Get(Context(), bucket, "nope");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().text(), "GetBlob: 404 BlobNotFound: The specified blob does not exist.");
  auto keys = MakeChannel<std::string>(1);
  auto errs = c->Remove(Context(), bucket, keys);
  ASSERT_TRUE(keys->send("nope"));
  // Remove closes its error channel only after the key channel is closed and drained; without this
  // the last recv would not return.
  keys->close();
  auto e = errs->recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "DeleteBlob: 404 BlobNotFound: The specified blob does not exist.");
  // An empty result means the channel is closed, so the one failure was reported once.
  EXPECT_EQ(errs->recv(), std::nullopt);
}

// A query is a POST with a body and a Content-Type, both of which enter the Shared Key signature.
// The 501 shows that the signature was accepted, and the 403 for a wrong key shows that it was
// checked.
TEST(AzureAzurite, QueryRequestsAreSignedAsTheServiceChecks) {
  auto good = keyClient();
  const std::string bucket = freshName("query");
  ASSERT_TRUE(good->CreateBucket(Context(), bucket));
  put(*good, bucket, "data.csv", "a,b\n");
  // Azurite checks the signature, then answers that it has no query engine.
  auto r = good->SqlQuery(Context(), bucket, "data.csv", {"a = '1'"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("QueryBlobContents: 501 ")) << r.error().text();
  auto bad = keyClient(kvtest::RandomAccountKey())->SqlQuery(Context(), bucket, "data.csv", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("QueryBlobContents: 403 ")) << bad.error().text();
}

}  // namespace
}  // namespace kelv::client::azure
