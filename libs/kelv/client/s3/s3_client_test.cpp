#include "libs/kelv/client/s3/s3_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "libs/kelv/client/contract_testing.hpp"
#include "libs/kelv/client/http/fault_peer_testing.hpp"
#include "testing/subprocess.hpp"

namespace kelv::client::s3 {
namespace {

using nlohmann::json;

// One moto server of each kind for the whole test binary: they take seconds to start.
struct Moto {
  kvtest::Child child;
  json info;
  int port() const { return info["port"].get<int>(); }
  std::string key() const { return info.value("key", "lenient"); }
  std::string secret() const { return info.value("secret", "lenient-secret"); }
};

Moto& moto(bool strict) {
  static Moto peers[2];
  Moto& m = peers[strict ? 1 : 0];
  if (m.info.is_null()) {
    auto c = kvtest::Child::spawn({"python3", std::string(KV_SOURCE_DIR) + "/testing/moto_peer.py",
                                   strict ? "strict" : "lenient"});
    if (!c) throw std::runtime_error(c.error().text());
    m.child = std::move(*c);
    auto line = m.child.readLine(std::chrono::seconds(180));
    if (!line) throw std::runtime_error("moto did not start: " + line.error().text());
    m.info = json::parse(*line);
  }
  return m;
}

std::string freshBucket() {
  static std::atomic<int> n{0};
  return "kv-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

struct Observed {
  std::mutex mu;
  std::vector<http::Request> requests;
  std::size_t count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
};

std::shared_ptr<S3Client> client(const Moto& m, std::string key, std::string secret,
                                 std::string token = "", std::shared_ptr<Observed> seen = nullptr,
                                 S3Client::Settings settings = {}) {
  if (seen) {
    settings.observe = [seen](const http::Request& r) {
      std::lock_guard lk(seen->mu);
      seen->requests.push_back(r);
    };
  }
  auto c = NewAWSS3Client(key, secret, token, "127.0.0.1", static_cast<std::uint64_t>(m.port()),
                          false, "", std::move(settings));
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}
std::shared_ptr<S3Client> client(const Moto& m, std::shared_ptr<Observed> seen = nullptr) {
  return client(m, m.key(), m.secret(), "", std::move(seen));
}

std::string apiRequests(S3Client& c) {
  StringMap s;
  c.Statistics(s, "");
  return s["S3.ApiRequests"];
}

base::Result<void> put(S3Client& c, const std::string& bucket, const std::string& key,
                       std::string_view data, const PutObjectOptions* o = nullptr) {
  StringReader r(data);
  return c.Put(Context(), bucket, key, static_cast<std::int64_t>(data.size()), &r, o);
}

std::vector<std::string> drainErrors(const ChannelPtr<base::Error>& q) {
  std::vector<std::string> out;
  while (auto e = q->recv()) out.push_back(e->text());
  return out;
}

ChannelPtr<std::string> keyQueue(const std::vector<std::string>& keys) {
  auto q = MakeChannel<std::string>(keys.size());
  for (const auto& k : keys) EXPECT_TRUE(q->send(k));
  q->close();
  return q;
}

// What boto3, an S3 client nobody here wrote, reads back of an object.
json readBack(const Moto& m, const std::string& bucket, const std::string& key) {
  const char* script = R"(
import boto3, json, sys
a = json.loads(sys.stdin.read())
s3 = boto3.client("s3", endpoint_url=a["url"], region_name="us-east-1",
                  aws_access_key_id=a["key"], aws_secret_access_key=a["secret"])
h = s3.head_object(Bucket=a["bucket"], Key=a["k"])
body = s3.get_object(Bucket=a["bucket"], Key=a["k"])["Body"].read()
keys = [o["Key"] for o in s3.list_objects_v2(Bucket=a["bucket"]).get("Contents", [])]
print(json.dumps({"size": h["ContentLength"], "type": h["ContentType"], "meta": h["Metadata"],
                  "body": body.decode("latin-1"), "keys": keys}))
)";
  json in = {{"url", "http://127.0.0.1:" + std::to_string(m.port())},
             {"key", m.key()},
             {"secret", m.secret()},
             {"bucket", bucket},
             {"k", key}};
  auto r = kvtest::run({"python3", "-c", script}, in.dump(), std::chrono::seconds(60));
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return json();
  EXPECT_EQ(r->status, 0) << r->err;
  return r->status == 0 ? json::parse(r->out) : json();
}

TEST(S3Constructor, RefusesBadSettingsInOrder) {
  struct Case {
    std::string key, host;
    std::uint64_t port;
    std::string proxy, error;
  } cases[] = {
      {"", "", 70000, "", "empty user name"},
      {"AK", "", 70000, "", "empty host name"},
      {"AK", "h", 65536, "", "invalid port number"},
      {"AK", "bad host", 80, "::", "parse \"::\": "},
      {"AK", "bad host", 80, "",
       "failed to create S3 client: Endpoint: bad host:80 does not follow ip address or domain "
       "name standards."},
      {"AK", "-h", 80, "", "failed to create S3 client: "},
      {"AK", "h", 80, "http://user:topsecret@pro xy:3128", "parse \"http://*****@pro xy:3128\": "},
  };
  for (const auto& c : cases) {
    auto r = NewAWSS3Client(c.key, "secret", "", c.host, c.port, false, c.proxy);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(r.error().text().find("topsecret"), std::string::npos);
  }
  for (const std::uint64_t port : {0ull, 65535ull}) {
    auto ok = NewAWSS3Client("AK", "", "", "s3.example", port, true, "");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((*ok)->endpoint(), "s3.example:" + std::to_string(port));
    EXPECT_TRUE((*ok)->anonymous());
  }
  EXPECT_TRUE(NewAWSS3Client("AK", "", "", "[::1]", 9000, false, ""));
  EXPECT_FALSE((*NewAWSS3Client("AK", "S", "", "10.0.0.1", 9000, false, ""))->anonymous());
}

TEST(S3Strict, PutStatGetRoundTripReadByBoto3) {
  auto& m = moto(true);
  auto c = client(m);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  PutObjectOptions opts{
      "", {{"StartTime", "20240101T000000000"}, {"stoptime", ""}, {"Mixed-Case", "a  b"}}};
  const std::string data = "0123456789\n" + std::string(70000, 'z');
  auto r = put(*c, bucket, "kelv-storage/rec/1/a b.csv", data, &opts);
  ASSERT_TRUE(r) << r.error().text();

  auto info = c->Stat(Context(), bucket, "kelv-storage/rec/1/a b.csv");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Key, "kelv-storage/rec/1/a b.csv");
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(info->ContentType, "application/octet-stream");
  const StringMap meta{
      {"mixed-case", "a  b"}, {"starttime", "20240101T000000000"}, {"stoptime", ""}};
  EXPECT_EQ(info->Metadata, meta);

  auto got = c->Get(Context(), bucket, "kelv-storage/rec/1/a b.csv");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadAll(**got).value(), data);
  EXPECT_TRUE((*got)->Close());

  const json back = readBack(m, bucket, "kelv-storage/rec/1/a b.csv");
  EXPECT_EQ(back["size"], data.size());
  EXPECT_EQ(back["type"], "application/octet-stream");
  EXPECT_EQ(back["meta"], json(meta));
  EXPECT_EQ(back["body"].get<std::string>().size(), data.size());

  auto missing = c->Get(Context(), bucket, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("NoSuchKey: ")) << missing.error().text();
  auto noStat = c->Stat(Context(), bucket, "nope");
  ASSERT_FALSE(noStat);
  EXPECT_TRUE(noStat.error().text().starts_with("404 ")) << noStat.error().text();
}

TEST(S3Strict, BucketsExistAreMadeAndRemoved) {
  auto& m = moto(true);
  auto c = client(m);
  const std::string bucket = freshBucket();
  EXPECT_EQ(c->BucketExists(Context(), bucket), false);
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  EXPECT_EQ(c->BucketExists(Context(), bucket), true);
  auto badName = c->CreateBucket(Context(), "ab");
  ASSERT_FALSE(badName);
  EXPECT_TRUE(badName.error().text().starts_with("InvalidBucketName: ")) << badName.error().text();

  ASSERT_TRUE(put(*c, bucket, "x", "1"));
  auto notEmpty = c->RemoveBucket(Context(), bucket);
  ASSERT_FALSE(notEmpty);
  EXPECT_TRUE(notEmpty.error().text().starts_with("BucketNotEmpty: ")) << notEmpty.error().text();
  EXPECT_TRUE(drainErrors(c->Remove(Context(), bucket, keyQueue({"x"}))).empty());
  ASSERT_TRUE(c->RemoveBucket(Context(), bucket));
  EXPECT_EQ(c->BucketExists(Context(), bucket), false);

  auto wrong = client(m, m.key(), "not-the-secret");
  auto exists = wrong->BucketExists(Context(), "kv-any");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().text().starts_with("403 ")) << exists.error().text();
}

TEST(S3Strict, CopyAndItsFailures) {
  auto c = client(moto(true));
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  PutObjectOptions opts{"text/csv", {{"k", "v"}}};
  ASSERT_TRUE(put(*c, bucket, "dir/src 1", "data", &opts));
  ASSERT_TRUE(c->Copy(Context(), bucket, "dir/src 1", "dst"));
  auto info = c->Stat(Context(), bucket, "dst");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ContentType, "text/csv");
  EXPECT_EQ(info->Metadata, (StringMap{{"k", "v"}}));
  auto self = c->Copy(Context(), bucket, "dst", "dst");
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().text().starts_with("InvalidRequest: ")) << self.error().text();
  auto missing = c->Copy(Context(), bucket, "none", "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("NoSuchKey: ")) << missing.error().text();
}

TEST(S3Strict, SessionTokenCredentials) {
  auto& m = moto(true);
  auto c = client(m, m.info["sessionKey"], m.info["sessionSecret"], m.info["sessionToken"]);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  ASSERT_TRUE(put(*c, bucket, "k", "v"));
  EXPECT_EQ(c->Stat(Context(), bucket, "k")->Size, 1);
  // A long-term key does not go with a token.
  auto mixed = client(m, m.key(), m.secret(), m.info["sessionToken"]);
  EXPECT_FALSE(put(*mixed, bucket, "k2", "v"));
}

TEST(S3Strict, WrongSecretIsRefusedOnEveryOperation) {
  auto& m = moto(true);
  auto good = client(m);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(good->CreateBucket(Context(), bucket));
  ASSERT_TRUE(put(*good, bucket, "k", "a,b\n"));
  auto c = client(m, m.key(), "wrong-secret-value");
  const std::string sig = "SignatureDoesNotMatch: ";
  auto expectSig = [&](const std::string& what, const std::string& text) {
    EXPECT_TRUE(text.find(sig) != std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("wrong-secret-value"), std::string::npos) << what;
  };
  expectSig("CreateBucket", c->CreateBucket(Context(), freshBucket()).error().text());
  expectSig("RemoveBucket", c->RemoveBucket(Context(), bucket).error().text());
  expectSig("Put", put(*c, bucket, "k2", "x").error().text());
  expectSig("Get", c->Get(Context(), bucket, "k").error().text());
  expectSig("Copy", c->Copy(Context(), bucket, "k", "k3").error().text());
  expectSig("SqlQuery", c->SqlQuery(Context(), bucket, "k", {}).error().text());
  auto listed = c->List(Context(), bucket, "", true, false)->recv();
  ASSERT_TRUE(listed && listed->Err);
  expectSig("List", listed->Err->text());
  auto errs = drainErrors(c->Remove(Context(), bucket, keyQueue({"k"})));
  ASSERT_EQ(errs.size(), 1u);
  expectSig("Remove", errs[0]);
  EXPECT_TRUE(errs[0].starts_with("k: ")) << errs[0];
  EXPECT_TRUE(c->Stat(Context(), bucket, "k").error().text().starts_with("403 "));
}

TEST(S3Strict, RemoveReportsEachDeniedKey) {
  auto& m = moto(true);
  auto c = client(m);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  for (const char* k : {"keep/1", "keep/2", "go/1"}) ASSERT_TRUE(put(*c, bucket, k, "x"));
  const json policy = {{"Version", "2012-10-17"},
                       {"Statement",
                        {{{"Effect", "Deny"},
                          {"Principal", "*"},
                          {"Action", "s3:DeleteObject"},
                          {"Resource", "arn:aws:s3:::" + bucket + "/keep/*"}}}}};
  const char* script = R"(
import boto3, json, sys
a = json.loads(sys.stdin.read())
boto3.client("s3", endpoint_url=a["url"], region_name="us-east-1", aws_access_key_id=a["key"],
             aws_secret_access_key=a["secret"]).put_bucket_policy(Bucket=a["bucket"], Policy=a["policy"])
)";
  json in = {{"url", "http://127.0.0.1:" + std::to_string(m.port())},
             {"key", m.key()},
             {"secret", m.secret()},
             {"bucket", bucket},
             {"policy", policy.dump()}};
  auto set = kvtest::run({"python3", "-c", script}, in.dump(), std::chrono::seconds(60));
  ASSERT_TRUE(set && set->status == 0) << (set ? set->err : set.error().text());

  auto errs = drainErrors(c->Remove(Context(), bucket, keyQueue({"keep/1", "go/1", "keep/2"})));
  ASSERT_EQ(errs.size(), 2u);
  std::sort(errs.begin(), errs.end());
  EXPECT_TRUE(errs[0].starts_with("keep/1: AccessDenied")) << errs[0];
  EXPECT_TRUE(errs[1].starts_with("keep/2: AccessDenied")) << errs[1];
  EXPECT_FALSE(c->Stat(Context(), bucket, "go/1"));
  EXPECT_TRUE(c->Stat(Context(), bucket, "keep/1"));
}

TEST(S3Strict, SelectRunsOnTheServer) {
  auto seen = std::make_shared<Observed>();
  auto c = client(moto(true), seen);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  ASSERT_TRUE(put(*c, bucket, "idx.csv", "a,1,x\nb,2,y\nb,3,z\n"));
  auto rows = [&](const std::vector<std::string>& conds) {
    std::vector<std::vector<std::string>> out;
    auto q = c->SqlQuery(Context(), bucket, "idx.csv", conds);
    EXPECT_TRUE(q) << q.error().text();
    if (!q) return out;
    EXPECT_EQ((*q)->capacity(), kSelectQueueCapacity);
    while (auto r = (*q)->recv()) {
      EXPECT_FALSE(r->Err) << r->Err->text();
      out.push_back(r->Record);
    }
    return out;
  };
  EXPECT_EQ(rows({"s3object._1 = 'b'"}),
            (std::vector<std::vector<std::string>>{{"b", "2", "y"}, {"b", "3", "z"}}));
  // moto answers a combination with no rows (its own limit); what matters is the text sent.
  EXPECT_TRUE(rows({"s3object._1 = 'b'", "s3object._3 = 'z'"}).empty());
  (void)c->SqlQuery(Context(), bucket, "idx.csv", {"s3object._3 < 'z&<'"});
  {
    std::lock_guard lk(seen->mu);
    const auto n = seen->requests.size();
    const auto& two = seen->requests[n - 2];
    EXPECT_TRUE(two.url.ends_with("/idx.csv?select=&select-type=2")) << two.url;
    EXPECT_NE(
        std::get<std::string>(two.body).find("<Expression>select * from s3object where s3object._1 "
                                             "= 'b' and s3object._3 = 'z'</Expression>"),
        std::string::npos);
    EXPECT_NE(
        std::get<std::string>(seen->requests[n - 1].body).find("s3object._3 &lt; 'z&amp;&lt;'"),
        std::string::npos);
  }
  auto bad = c->SqlQuery(Context(), bucket, "idx.csv", {"_1 = 'b'"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "select: 500 INTERNAL SERVER ERROR");
  auto missing = c->SqlQuery(Context(), bucket, "none.csv", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("select: NoSuchKey")) << missing.error().text();
}

TEST(S3Strict, OneCountPerOperationWhateverItsOutcome) {
  auto& m = moto(true);
  auto seen = std::make_shared<Observed>();
  auto c = client(m, seen);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  ASSERT_TRUE(put(*c, bucket, "k", "a,b\n"));
  struct Case {
    const char* what;
    std::function<void()> op;
    int delta;
  } cases[] = {
      {"BucketExists", [&] { (void)c->BucketExists(Context(), bucket); }, 1},
      {"BucketExists missing", [&] { (void)c->BucketExists(Context(), "kv-missing"); }, 1},
      {"CreateBucket refused", [&] { (void)c->CreateBucket(Context(), bucket); }, 1},
      {"RemoveBucket refused", [&] { (void)c->RemoveBucket(Context(), bucket); }, 1},
      {"Get", [&] { (void)c->Get(Context(), bucket, "k"); }, 1},
      {"Get missing", [&] { (void)c->Get(Context(), bucket, "none"); }, 1},
      {"Stat missing", [&] { (void)c->Stat(Context(), bucket, "none"); }, 1},
      {"Copy", [&] { (void)c->Copy(Context(), bucket, "k", "k2"); }, 1},
      {"Copy refused", [&] { (void)c->Copy(Context(), bucket, "none", "k3"); }, 1},
      {"Put refused", [&] { (void)put(*c, "kv-missing", "k", "x"); }, 1},
      {"Put without reader", [&] { (void)c->Put(Context(), bucket, "k", 1, nullptr, nullptr); }, 0},
      {"Put with a bad name",
       [&] {
         PutObjectOptions o{"", {{"a b", "v"}}};
         (void)put(*c, bucket, "k", "x", &o);
       },
       0},
      {"List",
       [&] {
         auto q = c->List(Context(), bucket, "", true, false);
         while (q->recv()) {
         }
       },
       1},
      {"SqlQuery", [&] { (void)c->SqlQuery(Context(), bucket, "none", {}); }, 1},
  };
  for (const auto& cs : cases) {
    const int before = std::stoi(apiRequests(*c));
    cs.op();
    EXPECT_EQ(std::stoi(apiRequests(*c)) - before, cs.delta) << cs.what;
  }

  // Remove: one count whatever the number of keys; 1000 keys per request, none without keys.
  for (std::size_t n : {0u, 1u, 2500u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("r/" + std::to_string(i));
    const int before = std::stoi(apiRequests(*c));
    const std::size_t sentBefore = seen->count();
    EXPECT_TRUE(drainErrors(c->Remove(Context(), bucket, keyQueue(keys))).empty());
    EXPECT_EQ(std::stoi(apiRequests(*c)) - before, 1) << n;
    EXPECT_EQ(seen->count() - sentBefore, (n + 999) / 1000) << n;
  }
  std::lock_guard lk(seen->mu);
  const auto& last = seen->requests.back();
  EXPECT_TRUE(last.url.ends_with("?delete=")) << last.url;
  EXPECT_TRUE(http::FindHeader(last.headers, "Content-MD5"));
  EXPECT_NE(std::get<std::string>(last.body).find("<Quiet>true</Quiet>"), std::string::npos);
}

TEST(S3Strict, BadMetadataIsRefusedBeforeAnythingIsSent) {
  auto seen = std::make_shared<Observed>();
  auto c = client(moto(true), seen);
  const std::string bucket = freshBucket();
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"a b", "v"},
                                                        {"a:b", "v"},
                                                        {"", "v"},
                                                        {"ok", "x\ry"},
                                                        {"ok", "x\ny"},
                                                        {"ok", std::string("x\0y", 3)}}) {
    PutObjectOptions o{"", {{name, value}}};
    auto r = put(*c, bucket, "k", "data", &o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("invalid metadata ")) << r.error().text();
  }
  StringReader none("");
  EXPECT_EQ(c->Put(Context(), bucket, "k", -1, &none, nullptr).error().text(),
            "invalid object size -1");
  EXPECT_EQ(seen->count(), 0u);
  EXPECT_EQ(apiRequests(*c), "0");
}

TEST(S3Strict, ShortReaderAndFailures) {
  auto c = client(moto(true));
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  StringReader shortData("abc");
  auto r = c->Put(Context(), bucket, "k", 10, &shortData, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reader ended after 3 of 10 bytes");
  EXPECT_FALSE(c->Stat(Context(), bucket, "k"));

  auto refused = NewAWSS3Client("AK", "topsecret", "tok", "127.0.0.1", 1, false, "");
  ASSERT_TRUE(refused);
  auto e = (*refused)->BucketExists(Context(), "b");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("HEAD \"http://127.0.0.1:1/b\": ")) << e.error().text();
}

TEST(S3Transport, StalledPutFailsWithinTheBound) {
  // A listener that takes the connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  S3Client::Settings s;
  s.http.stallTimeout = std::chrono::milliseconds(500);
  auto c = NewAWSS3Client("AK", "S", "", "127.0.0.1", ntohs(addr.sin_port), false, "", s);
  ASSERT_TRUE(c);
  const std::string data(4 << 20, 'x');
  StringReader r(data);
  auto res = (*c)->Put(Context(), "b", "k", static_cast<std::int64_t>(data.size()), &r, nullptr);
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("stalled"), std::string::npos) << res.error().text();
  EXPECT_EQ(apiRequests(**c), "1");
}

TEST(S3Lenient, KeysAndNamesStrictMotoCannotCheck) {
  auto& m = moto(false);
  auto seen = std::make_shared<Observed>();
  // Without a secret nothing is signed (moto then lets an anonymous caller write, not read).
  auto anon = client(m, "AKIDLENIENT", "", "", seen);
  ASSERT_TRUE(anon->anonymous());
  const std::string bucket = freshBucket();
  ASSERT_TRUE(anon->CreateBucket(Context(), bucket));
  ASSERT_TRUE(put(*anon, bucket, "anonymous", "x"));
  ASSERT_EQ(seen->count(), 2u);
  for (const auto& r : seen->requests)
    EXPECT_FALSE(http::FindHeader(r.headers, "Authorization")) << r.url;
  auto c = client(m, m.key(), m.secret(), "", seen);
  const std::vector<std::string> keys = {"sp ace",   "plus+",   "bang!",  "star*",
                                         "quote'",   "(paren)", "tilde~", "pct%41",
                                         "\xc3\xa4", "a//b",    "eq=",    "dir/x"};
  // Names with "_" go out (their signature is checked against botocore offline), but moto's HTTP
  // layer drops such headers even here, so they do not come back.
  PutObjectOptions opts{"text/plain", {{"1_channel", "left"}, {"Track-Id", "7"}, {"stoptime", ""}}};
  for (const auto& k : keys) ASSERT_TRUE(put(*c, bucket, k, k, &opts)) << k;
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(http::FindHeader(seen->requests.back().headers, "x-amz-meta-1_channel"), "left");
  }
  for (const auto& k : keys) {
    auto info = c->Stat(Context(), bucket, k);
    ASSERT_TRUE(info) << k << ": " << info.error().text();
    EXPECT_EQ(info->Metadata, (StringMap{{"track-id", "7"}, {"stoptime", ""}})) << k;
    auto got = c->Get(Context(), bucket, k);
    ASSERT_TRUE(got) << k;
    EXPECT_EQ(ReadAll(**got).value(), k);
  }
  std::vector<std::string> listed;
  auto q = c->List(Context(), bucket, "", true, false);
  while (auto r = q->recv()) {
    ASSERT_FALSE(r->Err) << r->Err->text();
    listed.push_back(r->Info.Key);
  }
  auto want = keys;
  want.push_back("anonymous");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  auto dirs = c->List(Context(), bucket, "d", false, false);
  auto first = dirs->recv();
  ASSERT_TRUE(first && !first->Err);
  EXPECT_EQ(first->Info.Key, "dir/");
  EXPECT_TRUE(first->Info.Metadata.empty());
  EXPECT_FALSE(dirs->recv());
}

TEST(S3Lenient, ListingPagesFollowTheContinuationToken) {
  auto c = client(moto(false));
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  std::vector<std::string> keys;
  for (int i = 0; i < 1100; ++i) keys.push_back(fmt::format("p/{:04}", i));
  for (const auto& k : keys) ASSERT_TRUE(put(*c, bucket, k, ""));
  std::vector<std::string> listed;
  auto q = c->List(Context(), bucket, "p/", true, false);
  while (auto r = q->recv()) listed.push_back(r->Err ? r->Err->text() : r->Info.Key);
  EXPECT_EQ(listed, keys);
  EXPECT_EQ(apiRequests(*c), std::to_string(1 + 1100 + 1));
}

// A reader of `n` pattern bytes that fails, or cancels a context, once `at` bytes are read.
class PatternReader final : public Reader {
 public:
  PatternReader(std::size_t n, std::size_t at = SIZE_MAX, Context cancel = {}, bool fail = false)
      : n_(n), at_(at), cancel_(std::move(cancel)), fail_(fail) {}
  static char byte(std::size_t i) { return static_cast<char>(i * 131 + i / 4093); }
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= at_) {
      if (fail_) return base::fail("disk on fire");
      cancel_.Cancel();
    }
    const std::size_t n = std::min({buf.size(), n_ - pos_, at_ > pos_ ? at_ - pos_ : buf.size()});
    for (std::size_t i = 0; i < n; ++i) buf[i] = byte(pos_ + i);
    pos_ += n;
    return n;
  }

 private:
  std::size_t n_, at_, pos_ = 0;
  Context cancel_;
  bool fail_;
};

// The multipart uploads moto still keeps for the bucket.
std::size_t openUploads(const Moto& m, const std::string& bucket) {
  const char* script = R"(
import boto3, json, sys
a = json.loads(sys.stdin.read())
s3 = boto3.client("s3", endpoint_url=a["url"], region_name="us-east-1",
                  aws_access_key_id=a["key"], aws_secret_access_key=a["secret"])
print(len(s3.list_multipart_uploads(Bucket=a["bucket"]).get("Uploads", [])))
)";
  json in = {{"url", "http://127.0.0.1:" + std::to_string(m.port())},
             {"key", m.key()},
             {"secret", m.secret()},
             {"bucket", bucket}};
  auto r = kvtest::run({"python3", "-c", script}, in.dump(), std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().text());
  return r && r->status == 0 ? std::stoul(r->out) : SIZE_MAX;
}

TEST(S3Strict, LargeObjectsGoUpInPartsAndReadBackWhole) {
  auto& m = moto(true);
  auto seen = std::make_shared<Observed>();
  S3Client::Settings small;
  small.multipartThreshold = 5 << 20;
  small.partSize = 5 << 20;
  auto c = client(m, m.key(), m.secret(), "", seen, small);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  constexpr std::size_t kSize = 12 << 20;
  PatternReader r(kSize);
  PutObjectOptions opts{"video/mp4", {{"Track-Id", "7"}}};
  const auto before = seen->count();
  auto res = c->Put(Context(), bucket, "big", kSize, &r, &opts);
  ASSERT_TRUE(res) << res.error().text();
  // Create, three parts (5, 5, 2 MiB), complete; one count.
  EXPECT_EQ(seen->count() - before, 5u);
  EXPECT_EQ(apiRequests(*c), "2");
  auto got = c->Get(Context(), bucket, "big");
  ASSERT_TRUE(got) << got.error().text();
  const std::string data = ReadAll(**got).value();
  ASSERT_EQ(data.size(), kSize);
  for (std::size_t i = 0; i < kSize; i += 4099) ASSERT_EQ(data[i], PatternReader::byte(i)) << i;
  const json back = readBack(m, bucket, "big");
  EXPECT_EQ(back["size"], kSize);
  EXPECT_EQ(back["type"], "video/mp4");
  EXPECT_EQ(back["meta"], json({{"track-id", "7"}}));
  auto info = c->Stat(Context(), bucket, "big");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(openUploads(m, bucket), 0u);

  // Below the threshold a single request; at the default threshold 12 MiB goes in 8 + 4 MiB.
  PatternReader below((5 << 20) - 1);
  ASSERT_TRUE(c->Put(Context(), bucket, "below", (5 << 20) - 1, &below, nullptr));
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->requests.back().method, "PUT");
    EXPECT_EQ(seen->requests.back().url.find("uploadId"), std::string::npos);
  }
  auto plain = client(m, seen);
  PatternReader again(kSize);
  const auto start = seen->count();
  ASSERT_TRUE(plain->Put(Context(), bucket, "default", kSize, &again, nullptr));
  EXPECT_EQ(seen->count() - start, 4u);
}

TEST(S3Strict, FailedOrCancelledMultipartUploadLeavesNothing) {
  auto& m = moto(true);
  S3Client::Settings small;
  small.multipartThreshold = 5 << 20;
  small.partSize = 5 << 20;
  auto c = client(m, m.key(), m.secret(), "", nullptr, small);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  {
    PatternReader failing(12 << 20, 7 << 20, Context(), true);
    auto r = c->Put(Context(), bucket, "failed", 12 << 20, &failing, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "disk on fire");
  }
  {
    Context ctx = Context().WithCancel();
    PatternReader cancelling(12 << 20, 7 << 20, ctx);
    auto r = c->Put(ctx, bucket, "cancelled", 12 << 20, &cancelling, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  }
  {
    // Over the 5 GiB of one request: no longer refused, but this reader ends early.
    PatternReader shortOne(12 << 20);
    auto r = c->Put(Context(), bucket, "huge", std::int64_t{6} << 30, &shortOne, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("reader ended after {} of {} bytes", 12 << 20, std::int64_t{6} << 30));
  }
  for (const char* k : {"failed", "cancelled", "huge"}) EXPECT_FALSE(c->Stat(Context(), bucket, k));
  EXPECT_EQ(openUploads(m, bucket), 0u);
}

TEST(S3Strict, NonAsciiMetadataIsRefusedNamingItsKey) {
  auto seen = std::make_shared<Observed>();
  auto c = client(moto(true), seen);
  const std::string bucket = freshBucket();
  ASSERT_TRUE(c->CreateBucket(Context(), bucket));
  c = client(moto(true), seen);
  const auto sent = seen->count();
  for (const std::string value : {"caf\xc3\xa9", "\x7f", "bell\x07"}) {
    PutObjectOptions o{"", {{"ok", "fine"}, {"Place", value}}};
    auto r = put(*c, bucket, "k", "data", &o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "invalid metadata value of \"Place\": S3 metadata values take printable ASCII only");
  }
  EXPECT_EQ(seen->count(), sent);
  EXPECT_EQ(apiRequests(*c), "0");
  EXPECT_FALSE(c->Stat(Context(), bucket, "k"));
  PutObjectOptions tab{"", {{"Place", "a\tb ~"}}};
  EXPECT_TRUE(put(*c, bucket, "k", "data", &tab));
}

std::shared_ptr<S3Client> faultClient(std::string token = "", S3Client::Settings s = {}) {
  auto c = NewAWSS3Client("AKIDFAULT", "fault-peer-secret-key", token, "127.0.0.1",
                          static_cast<std::uint64_t>(kvtest::FaultPeer::Get().port()), false, "",
                          std::move(s));
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

S3Client::Settings quickRetries() {
  S3Client::Settings s;
  s.http.retry.firstDelay = std::chrono::milliseconds(1);
  s.http.retry.maxDelay = std::chrono::milliseconds(4);
  return s;
}

TEST(S3Faults, ConnectionClosedAsTheRequestWentOutIsSentAgain) {
  auto& peer = kvtest::FaultPeer::Get();
  S3Client::Settings once;
  once.http.retry.attempts = 1;  // what resends here is libcurl's own reconnection
  auto c = faultClient("", once);
  const std::string data(300000, 'd');
  ASSERT_TRUE(put(*c, "dropsecond", "first", data));
  // The second request of the kept-alive connection is read and the connection closed.
  auto r = put(*c, "dropsecond", "second", data);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(peer.Count("/dropsecond/second"), 2);
  EXPECT_EQ(apiRequests(*c), "2");
}

TEST(S3Faults, RetriesWithinTheirBoundOnlyWhatMaySafelyGoAgain) {
  auto& peer = kvtest::FaultPeer::Get();
  auto c = faultClient("", quickRetries());
  ASSERT_TRUE(put(*c, "flaky2", "put", "x")) << "two 503 answers, then success";
  EXPECT_EQ(peer.Count("/flaky2/put"), 3);
  ASSERT_TRUE(put(*c, "dropfirst2", "put", "x")) << "two closed connections, then success";
  EXPECT_EQ(peer.Count("/dropfirst2/put"), 3);
  auto got = c->Get(Context(), "flaky3", "get");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadAll(**got).value(), "hello");
  EXPECT_EQ(peer.Count("/flaky3/get"), 4);
  EXPECT_TRUE(c->Stat(Context(), "flaky1", "stat"));
  EXPECT_EQ(peer.Count("/flaky1/stat"), 2);
  // Four attempts in all; the last answer is the error.
  auto r = put(*c, "flaky9", "put", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SlowDown: Please reduce your request rate.");
  EXPECT_EQ(peer.Count("/flaky9/put"), 4);
  // Starting a multipart upload twice would leave one behind: it goes once.
  S3Client::Settings parts = quickRetries();
  parts.multipartThreshold = 1;
  auto mp = faultClient("", parts);
  auto created = put(*mp, "flaky1", "multipart", "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(peer.Count("/flaky1/multipart"), 1);
  EXPECT_EQ(apiRequests(*c), "5");
}

// The limits of a peer that drips or stops reading, small enough for a test. libcurl hands over
// header lines whole, so that a line that drips in looks like a stall until its end: the stall
// limit is the longer one here.
S3Client::Settings slowPeerLimits() {
  S3Client::Settings s = quickRetries();
  s.http.responseHeaderTimeout = std::chrono::milliseconds(1000);
  s.http.stallTimeout = std::chrono::milliseconds(5000);
  s.http.bodyRateWindow = std::chrono::milliseconds(1000);
  return s;
}

// Only the stall limit is short: what ends an attempt is a peer that stops reading the body.
S3Client::Settings stallLimit() {
  S3Client::Settings s = quickRetries();
  s.http.stallTimeout = std::chrono::milliseconds(1000);
  return s;
}

// An answer whose header block is late, or whose body arrives below the floor rate, fails its
// attempt; a request that may go again is sent again, up to four attempts in all.
TEST(S3Faults, AnAnswerThatDripsFailsItsAttempt) {
  auto& peer = kvtest::FaultPeer::Get();
  auto c = faultClient("", slowPeerLimits());
  for (const auto& cs : kvtest::kDripCases) {
    SCOPED_TRACE(cs.bucket);
    auto r = put(*c, cs.bucket, "k", std::string(100, 'd'));
    EXPECT_EQ(r.has_value(), std::string_view(cs.error).empty());
    if (!r) {
      EXPECT_NE(r.error().text().find(cs.error), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(peer.Count(std::string("/") + cs.bucket + "/k"), cs.requests);
  }
  // A streamed body is the reader's: it fails once below the floor rate.
  auto got = c->Get(Context(), "dripbody2", "get");
  ASSERT_TRUE(got) << got.error().text();
  auto all = ReadAll(**got);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().text().find("response body slower than 1024 bytes/s"), std::string::npos)
      << all.error().text();
}

// Only the answer a Put documents stores an object: a 200 with its ETag, whole and small, by the
// deadline. A captive portal's page, an answer of 200 MiB or one in endless bursts fails the Put,
// and the client takes no more of such an answer than its bound.
TEST(S3Faults, AWriteTakesOnlyTheAnswerItDocuments) {
  auto& peer = kvtest::FaultPeer::Get();
  auto c = faultClient("", slowPeerLimits());
  S3Client::Settings parts = slowPeerLimits();
  parts.multipartThreshold = 1;
  auto mp = faultClient("", parts);
  // Bounded here, so that a client without the answer's bounds fails rather than hangs.
  const Context ctx = Context().WithTimeout(std::chrono::seconds(60));
  for (const auto& cs : kvtest::kWriteAnswerCases) {
    SCOPED_TRACE(cs.bucket);
    StringReader data("data");
    auto r = c->Put(ctx, cs.bucket, "k", 4, &data, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(cs.s3Error), std::string::npos) << r.error().text();
    EXPECT_EQ(peer.Count(std::string("/") + cs.bucket + "/k"), cs.requests);
    EXPECT_LT(peer.Sent(std::string("/") + cs.bucket + "/k"), kvtest::kSentBound);
  }
  // A multipart upload's answers are bounded too: its start, here.
  StringReader data("data");
  auto r = mp->Put(ctx, "huge200", "multipart", 4, &data, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(kvtest::kTooLarge), std::string::npos) << r.error().text();
  EXPECT_LT(peer.Sent("/huge200/multipart"), kvtest::kSentBound);
}

// A peer that stops reading the body of a single PUT, or of the third part of a multipart upload,
// fails that attempt at the stall limit; the bytes are held, so that request goes again.
TEST(S3Faults, AStalledUploadIsSentAgain) {
  auto& peer = kvtest::FaultPeer::Get();
  S3Client::Settings single = stallLimit();
  single.multipartThreshold = std::int64_t{16} << 20;
  auto c = faultClient("", single);
  auto r = put(*c, "stallat1", "single", std::string(std::size_t{12} << 20, 's'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(peer.Count("/stallat1/single"), 2);

  S3Client::Settings parts = stallLimit();
  parts.multipartThreshold = kMinPartSize;
  parts.partSize = kMinPartSize;
  auto mp = faultClient("", parts);
  // Requests: the start of the upload, parts 1 and 2, part 3 (stalled), part 3 again, part 4,
  // the completion.
  r = put(*mp, "stallat4", "multipart", std::string(std::size_t{20} << 20, 'm'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(peer.Count("/stallat4/multipart"), 7);
  EXPECT_EQ(apiRequests(*mp), "1");
}

TEST(S3Faults, WaitsBetweenAttemptsEndWithTheContext) {
  auto& peer = kvtest::FaultPeer::Get();
  S3Client::Settings slow;
  slow.http.retry.firstDelay = std::chrono::minutes(10);
  slow.http.retry.maxDelay = std::chrono::minutes(10);
  auto c = faultClient("", slow);
  {
    // The deadline falls inside the first wait.
    auto r = c->Put(Context().WithTimeout(std::chrono::seconds(10)), "flaky5", "deadline", 1,
                    std::make_unique<StringReader>("x").get(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "PUT \"http://127.0.0.1:" + std::to_string(peer.port()) +
                                    "/flaky5/deadline\": context deadline exceeded");
    EXPECT_EQ(peer.Count("/flaky5/deadline"), 1);
  }
  {
    Context ctx = Context().WithCancel();
    std::thread cancel([&] {
      for (int i = 0; i < 6000 && peer.Count("/flaky5/cancel") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ctx.Cancel();
    });
    StringReader one("x");
    auto r = c->Put(ctx, "flaky5", "cancel", 1, &one, nullptr);
    cancel.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
    EXPECT_EQ(peer.Count("/flaky5/cancel"), 1);
  }
}

TEST(S3Faults, NoSecretInTheTextsOfAnEchoingServer) {
  const std::string token = "FQoGZXIvYXdzEJr//////////wEaDSessionToken+With/Slashes==";
  auto c = faultClient(token, quickRetries());
  std::vector<std::pair<std::string, std::string>> texts;
  texts.emplace_back("Put", put(*c, "echoerr", "k", "x").error().text());
  texts.emplace_back("Get", c->Get(Context(), "echoerr", "k").error().text());
  texts.emplace_back("SqlQuery", c->SqlQuery(Context(), "echoerr", "k", {}).error().text());
  texts.emplace_back("Copy", c->Copy(Context(), "echoerr", "k", "k2").error().text());
  texts.emplace_back("CreateBucket", c->CreateBucket(Context(), "echoerr").error().text());
  auto listed = c->List(Context(), "echoerr", "", true, false)->recv();
  ASSERT_TRUE(listed && listed->Err);
  texts.emplace_back("List", listed->Err->text());
  auto errs = drainErrors(c->Remove(Context(), "echoerr", keyQueue({"k"})));
  ASSERT_EQ(errs.size(), 1u);
  texts.emplace_back("Remove", errs[0]);
  for (const auto& [what, text] : texts) {
    EXPECT_NE(text.find("x-amz-security-token="), std::string::npos) << what << ": " << text;
    for (const std::string& secret :
         {token, http::UriEncode(token, false), std::string("fault-peer-secret-key"),
          std::string("SessionToken+With")})
      EXPECT_EQ(text.find(secret), std::string::npos) << what << ": " << text;
  }
}

// The backend-neutral contract over both moto servers. Strict moto checks the signature against a
// URL it has decoded again, so a query value with "/" (a delimiter, a prefix with "/") fails there
// although correctly signed; those cases run on the lenient server.
ContractBackend s3Backend(bool strict) {
  ContractBackend b;
  b.name = strict ? "S3Strict" : "S3Lenient";
  b.make = [strict] {
    auto& m = moto(strict);
    auto c = client(m);
    const std::string bucket = freshBucket();
    EXPECT_TRUE(c->CreateBucket(Context(), bucket));
    c = client(m);  // counters at 0
    return std::pair<std::shared_ptr<Client>, std::string>(c, bucket);
  };
  b.statistics = {"S3.ApiRequests"};
  b.listingMetadata = false;  // moto answers no UserMetadata in listings
  if (strict)
    b.skip = {
        {"ListingGroupsCommonPrefixesUnlessRecursive", "strict moto refuses a signed delimiter=/"}};
  return b;
}

INSTANTIATE_TEST_SUITE_P(S3, ClientContract, ::testing::Values(s3Backend(true), s3Backend(false)),
                         ContractBackendName);

}  // namespace
}  // namespace kelv::client::s3
