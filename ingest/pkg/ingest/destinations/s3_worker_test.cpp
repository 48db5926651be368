// The S3 destination through the workers' step against a moto S3 server that checks signatures:
// it uploads with the keys it was made with, through the same worker step as every destination,
// and stops once removed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"
#include "ingest/pkg/ingest/destinations/destination_s3.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/pipeline/worker.hpp"
#include "libs/kelv/client/s3/s3_client.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest {
namespace {

using testing::LogCapture;
namespace kc = kelv::client;

std::shared_ptr<DestinationS3Params> params(std::string key, std::string secret, std::int64_t port,
                                            std::string bucket = "kv-dest") {
  return std::make_shared<DestinationS3Params>(DestinationS3Params{
      std::move(key), std::move(secret), "", "127.0.0.1", port, false, std::move(bucket)});
}

// The chunk "chunk " + key, stored as video: it writes itself through the destination's client
// with that content type, so that the store shows what the S3 client sent.
class VideoChunk final : public Uploadable {
 public:
  VideoChunk(std::string key, std::shared_ptr<kc::Client> client, std::string bucket)
      : key(std::move(key)),
        body("chunk " + this->key),
        client(std::move(client)),
        bucket(std::move(bucket)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override { return reader.Read(buf); }
  base::Result<std::int64_t> Rewind() override {
    reader = kc::StringReader(body);
    return 0;
  }
  Metadata getAttributes() const override { return {}; }
  std::int64_t getSize() const override { return static_cast<std::int64_t>(body.size()); }
  std::string getUploadPath() const override { return key; }
  void uploadFinished() override {}
  base::Result<void> guardUpload(const std::function<base::Result<void>()>&) override {
    kc::PutObjectOptions o;
    o.ContentType = "video/mp2t";
    return client->Put(kc::Context(), bucket, key, getSize(), this, &o);
  }

 private:
  std::string key, body;
  kc::StringReader reader{body};
  std::shared_ptr<kc::Client> client;
  std::string bucket;
};

// One upload through the worker step: what the dispatcher's workers run for every action.
RunResult upload(const DestinationPtr& d, const std::string& key, std::string* errText = nullptr) {
  UploadAction a(std::make_shared<VideoChunk>(key, d->Client(), d->GetBucketName()), nullptr);
  auto out = actionRunner(kc::Context(), a, d);
  if (errText && out.err) *errText = out.err->text();
  return out;
}

TEST(DestinationS3, UploadsToStrictMotoUntilRemoved) {
  auto child = kvtest::Child::spawn(
      {"python3", std::string(KV_SOURCE_DIR) + "/testing/moto_peer.py", "strict"});
  ASSERT_TRUE(child) << child.error().text();
  auto line = child->readLine(std::chrono::seconds(180));
  ASSERT_TRUE(line) << "moto did not start: " << line.error().text();
  const auto info = nlohmann::json::parse(*line);
  const std::int64_t port = info["port"].get<std::int64_t>();
  const std::string key = info["key"], secret = info["secret"];

  auto admin = kc::s3::NewAWSS3Client(key, secret, "", "127.0.0.1",
                                      static_cast<std::uint64_t>(port), false, "")
                   .value();
  ASSERT_TRUE(admin->CreateBucket(kc::Context(), "kv-dest"));

  LogCapture log;
  auto d = CreateS3DestinationFromParams("s3", params(key, secret, port)).value();
  d->SetUploader(NewUploader(*d));
  ASSERT_NE(d->GetUploader(), nullptr);
  EXPECT_TRUE(d->isOnline());
  auto r = upload(d, "rec/1.ts");
  EXPECT_TRUE(r.ok) << (r.err ? r.err->text() : "");
  auto st = admin->Stat(kc::Context(), "kv-dest", "rec/1.ts");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Size, 14);
  EXPECT_EQ(st->ContentType, "video/mp2t");

  // The counter of its client, under the dispatcher's prefix and the type id.
  kc::StringMap stats;
  d->GetStatistics(stats, "disp.");
  EXPECT_EQ(stats, (kc::StringMap{{"disp.To be implemented yet.S3.ApiRequests", "1"}}));

  // Session credentials reach the client too, and a wrong secret is refused by the server: the
  // keys given are the keys used.
  auto sessionParams = params(info["sessionKey"], info["sessionSecret"], port);
  sessionParams->SessionToken = info["sessionToken"];
  auto session = CreateS3DestinationFromParams("s3s", sessionParams).value();
  r = upload(session, "rec/2.ts");
  EXPECT_TRUE(r.ok) << (r.err ? r.err->text() : "");
  EXPECT_TRUE(admin->Stat(kc::Context(), "kv-dest", "rec/2.ts"));
  auto wrong = CreateS3DestinationFromParams("bad", params(key, secret + "x", port)).value();
  std::string why;
  EXPECT_FALSE(upload(wrong, "rec/3.ts", &why).ok);
  EXPECT_NE(why.find("SignatureDoesNotMatch"), std::string::npos) << why;

  // A destination bucket that does not exist fails the upload in the store, not before.
  auto nobucket = CreateS3DestinationFromParams("nb", params(key, secret, port, "kv-none")).value();
  why.clear();
  EXPECT_FALSE(upload(nobucket, "rec/4.ts", &why).ok);
  EXPECT_NE(why.find("NoSuchBucket"), std::string::npos) << why;

  // Removal from the store: the client goes, the context ends (so the dispatcher's workers and a
  // waiting producer are released), and nothing is uploaded any more. Made from the command
  // line, it never had a file, which the removal reports.
  kvtest::TempDir dir("kv-s3dest");
  DestinationStore store(ConfigDestFileManager::New(dir.path + "/dest").value());
  store.Push(d, false);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/dest"));
  auto ctx = d->getContext().value();
  auto removed = store.RemoveDestination("s3");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "could not remove config file associated to dest s3");
  EXPECT_FALSE(store.IsPresent("s3"));
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(d->isOnline());
  EXPECT_EQ(d->Client(), nullptr);
  EXPECT_FALSE(upload(d, "rec/5.ts").ok);
  EXPECT_FALSE(admin->Stat(kc::Context(), "kv-dest", "rec/5.ts"));
  stats.clear();
  d->GetStatistics(stats, "disp.");
  EXPECT_TRUE(stats.empty());
  EXPECT_FALSE(d->GetUploader()->AddToQueue(UploadAction{}));

  EXPECT_FALSE(log.has(secret));
  EXPECT_FALSE(log.has(info["sessionSecret"].get<std::string>()));
}

}  // namespace
}  // namespace kelv::ingest
