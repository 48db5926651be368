// The S3 destination's placeholder operations, the errors of its constructor and what every kind
// does alike; its uploads to a moto S3 server are tested through the workers' step
// (s3_worker_test.cpp).

#include "ingest/pkg/ingest/destinations/destination_s3.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/destinations/destination_contract_testing.hpp"

namespace kelv::ingest {
namespace {

using testing::DestinationContract;
using testing::DestinationKind;
using testing::FakeClient;
using testing::LogCapture;

// Fills the struct by position (key, secret, session token, host, port, TLS flag, bucket), so a
// field added or moved in DestinationS3Params shifts these values without a compile error wherever
// the types still fit.
std::shared_ptr<DestinationS3Params> params(std::string key, std::string secret, std::int64_t port,
                                            std::string bucket = "kv-dest") {
  return std::make_shared<DestinationS3Params>(DestinationS3Params{
      std::move(key), std::move(secret), "", "127.0.0.1", port, false, std::move(bucket)});
}

TEST(DestinationS3, PlaceholderOperationsAndConstructorErrors) {
  LogCapture log;
  // Each case spoils one input and keeps the others usable, so the text shows which check refused
  // it. The host case spells out the struct because the helper fixes the host; 65536 is one past
  // 65535, the largest TCP port.
  struct Case {
    std::shared_ptr<DestinationS3Params> p;
    std::string error;
  } cases[] = {
      {nullptr, "programming error! Supply DestinationS3Params to DestinationFromParams"},
      {params("", "s", 9000), "empty user name"},
      {std::make_shared<DestinationS3Params>(
           DestinationS3Params{"AK", "s", "", "", 9000, false, "b"}),
       "empty host name"},
      {params("AK", "s", 65536), "invalid port number"},
  };
  for (const auto& c : cases) {
    auto d = CreateS3DestinationFromParams("s3", c.p);
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().text(), c.error);
  }
  // Failures are returned, not logged.
  EXPECT_EQ(log.text(), "");

  // Port 0 is accepted at creation, and value() throws if the factory returns an error, which
  // fails the test.
  auto d = CreateS3DestinationFromParams("s3", params("AK", "top-secret", 0)).value();
  EXPECT_EQ(d->GetType(), "To be implemented yet");
  EXPECT_EQ(d->GetTargetId(), "s3");
  EXPECT_EQ(d->GetBucketName(), "kv-dest");
  d->SetBucketName("other");
  EXPECT_EQ(d->GetBucketName(), "kv-dest");
  EXPECT_TRUE(log.has("SetBucketName to be implemented"));
  for (bool mask : {true, false})
    EXPECT_EQ(nlohmann::json(d->GetConfiguration(mask)).dump(), R"({"status":"TBD"})");
  std::string link = "x";
  EXPECT_TRUE(d->StartAuthProcess(&link));
  EXPECT_TRUE(d->StartAuthProcess(nullptr));
  EXPECT_TRUE(log.has("Method to be implemented"));
  EXPECT_TRUE(d->Activate());
  // The capture holds everything logged since the test began, so this check must come before the
  // destination without a secret is made: that one does log the word.
  EXPECT_FALSE(log.has("unsigned"));
  EXPECT_FALSE(log.has("top-secret"));

  // An empty secret gives a warning and a working destination, not an error.
  auto anon = CreateS3DestinationFromParams("anon", params("AK", "", 9000));
  ASSERT_TRUE(anon);
  EXPECT_TRUE(log.has("S3 destination anon has no secret key: its requests are sent unsigned"));
}

INSTANTIATE_TEST_SUITE_P(S3, DestinationContract,
                         ::testing::Values(DestinationKind{
                             "S3", std::string(kS3Type), "kv-dest",
                             [](const std::string& id) {
                               // The fake goes straight into the constructor, past the factory, so
                               // no S3 client is made. It is also returned beside the destination,
                               // so that the shared tests can steer the very client the
                               // destination holds.
                               auto client = std::make_shared<FakeClient>();
                               return DestinationKind::Made{
                                   std::make_shared<DestinationS3>(id, params("AK", "s", 9000),
                                                                   client),
                                   client, nullptr};
                             }}),
                         testing::DestinationKindName);

}  // namespace
}  // namespace kelv::ingest
