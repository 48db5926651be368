#pragma once
// What every backend of Client must do alike, as one parameterised GoogleTest suite. A backend's
// test includes this header once and instantiates the suite with its own ContractBackend values:
//   INSTANTIATE_TEST_SUITE_P(Fs, ClientContract, ::testing::Values(...), ContractBackendName);

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libs/kelv/client/client.hpp"

namespace kelv::client {

struct ContractBackend {
  std::string name;
  // A fresh client (counters at 0) and the name of an existing empty bucket in it.
  std::function<std::pair<std::shared_ptr<Client>, std::string>()> make;
  // The counter names its Statistics writes after the prefix.
  std::vector<std::string> statistics;
  // Whether a listing with metadata carries content type and user metadata (not every S3 server
  // answers that extension).
  bool listingMetadata = true;
  // Cases this backend's test peer cannot run, with the reason as value.
  std::map<std::string, std::string> skip{};
};

// Test listings show the backend's name rather than the bytes of the record.
inline void PrintTo(const ContractBackend& b, std::ostream* os) { *os << b.name; }

inline std::string ContractBackendName(const ::testing::TestParamInfo<ContractBackend>& info) {
  return info.param.name;
}

class ClientContract : public ::testing::TestWithParam<ContractBackend> {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto base = name.substr(0, name.find('/'));
    if (auto it = GetParam().skip.find(base); it != GetParam().skip.end())
      GTEST_SKIP() << it->second;
    std::tie(client, bucket) = GetParam().make();
  }

  void put(const std::string& key, std::string_view data, const PutObjectOptions* opts) {
    StringReader r(data);
    auto res = client->Put(ctx, bucket, key, static_cast<std::int64_t>(data.size()), &r, opts);
    ASSERT_TRUE(res) << res.error().text();
  }
  std::vector<ListResult> list(const std::string& prefix, bool recursive, bool withMetadata) {
    auto q = client->List(ctx, bucket, prefix, recursive, withMetadata);
    EXPECT_EQ(q->capacity(), kListQueueCapacity);
    std::vector<ListResult> out;
    while (auto r = q->recv()) out.push_back(std::move(*r));
    return out;
  }
  static std::vector<std::string> keys(const std::vector<ListResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Err ? "error: " + r.Err->text() : r.Info.Key);
    return out;
  }

  Context ctx;
  std::shared_ptr<Client> client;
  std::string bucket;
};

TEST_P(ClientContract, PutWithoutOptionsStoresTheDefaultContentType) {
  put("plain", "data", nullptr);
  PutObjectOptions emptyType{"", {{"k", "v"}}};
  put("empty-type", "data", &emptyType);
  for (const char* key : {"plain", "empty-type"}) {
    auto info = client->Stat(ctx, bucket, key);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->ContentType, "application/octet-stream");
    EXPECT_EQ(info->Size, 4);
  }
  EXPECT_TRUE(client->Stat(ctx, bucket, "plain")->Metadata.empty());
}

TEST_P(ClientContract, MetadataKeysComeBackLowerCased) {
  // Names every store takes: Azure holds them to C# identifiers, and moto's S3 drops headers
  // whose names hold "_".
  PutObjectOptions opts{"text/plain",
                        {{"StartTime", "20240101T000000Z"}, {"XMixed", "Value Kept"}}};
  put("m", "x", &opts);
  const StringMap want{{"starttime", "20240101T000000Z"}, {"xmixed", "Value Kept"}};
  auto info = client->Stat(ctx, bucket, "m");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Metadata, want);
  EXPECT_EQ(info->ContentType, "text/plain");
  auto listed = list("m", true, true);
  ASSERT_EQ(listed.size(), 1u);
  if (!GetParam().listingMetadata) return;
  EXPECT_EQ(listed[0].Info.Metadata, want);
  EXPECT_EQ(listed[0].Info.ContentType, "text/plain");
}

TEST_P(ClientContract, ListingGroupsCommonPrefixesUnlessRecursive) {
  for (const char* k : {"a/x", "a/y/z", "b"}) put(k, "1", nullptr);
  EXPECT_EQ(keys(list("a/", false, false)), (std::vector<std::string>{"a/x", "a/y/"}));
  EXPECT_EQ(keys(list("a/", true, false)), (std::vector<std::string>{"a/x", "a/y/z"}));
  auto dirs = list("a/", false, false);
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[1].Info.Size, 0);
  EXPECT_TRUE(dirs[1].Info.ContentType.empty());
  EXPECT_TRUE(list("nothing-here/", true, false).empty());
}

TEST_P(ClientContract, GetReturnsTheDataAndCopyDuplicatesIt) {
  const std::string data("bytes\0with\xffzero", 15);
  put("src", data, nullptr);
  auto got = client->Get(ctx, bucket, "src");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ReadAll(**got).value(), data);
  EXPECT_TRUE((*got)->Close());
  ASSERT_TRUE(client->Copy(ctx, bucket, "src", "dst"));
  if (auto copy = client->Get(ctx, bucket, "dst"); copy) {
    EXPECT_EQ(ReadAll(**copy).value(), data);
    EXPECT_TRUE((*copy)->Close());
  }
}

// A chunk file that grows after its size was taken: whatever the reader holds beyond the announced
// size is stored too, or the Put fails and nothing is stored; never success with the first part.
TEST_P(ClientContract, ReaderHoldingMoreThanAnnouncedIsStoredWholeOrNotAtAll) {
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  StringReader r(data);
  auto res = client->Put(ctx, bucket, "grown", 100000, &r, nullptr);
  if (!res) {
    EXPECT_FALSE(client->Stat(ctx, bucket, "grown")) << "failed with: " << res.error().text();
    return;
  }
  auto info = client->Stat(ctx, bucket, "grown");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Size, 300000);
  auto got = client->Get(ctx, bucket, "grown");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(ReadAll(**got).value() == data);
  EXPECT_TRUE((*got)->Close());
}

TEST_P(ClientContract, PutWithoutReaderFailsAndStoresNothing) {
  auto r = client->Put(ctx, bucket, "k", 0, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), InvalidReaderError().text());
  EXPECT_FALSE(client->Stat(ctx, bucket, "k"));
}

TEST_P(ClientContract, RemoveDeletesTheSentKeys) {
  for (const char* k : {"r/1", "r/2", "keep"}) put(k, "1", nullptr);
  auto keysQ = MakeChannel<std::string>(2);
  ASSERT_TRUE(keysQ->send("r/1"));
  ASSERT_TRUE(keysQ->send("r/2"));
  keysQ->close();
  auto errs = client->Remove(ctx, bucket, keysQ);
  std::vector<std::string> got;
  while (auto e = errs->recv()) got.push_back(e->text());
  EXPECT_TRUE(got.empty()) << got[0];
  EXPECT_EQ(keys(list("", true, false)), (std::vector<std::string>{"keep"}));
}

TEST_P(ClientContract, StatisticsWritesPrefixedCountersOnly) {
  StringMap stats{{"other", "kept"}};
  client->Statistics(stats, "dest.");
  StringMap want{{"other", "kept"}};
  for (const auto& n : GetParam().statistics) want["dest." + n] = "0";
  EXPECT_EQ(stats, want);
}

TEST_P(ClientContract, ListOfAMissingBucketIsOneErrorThenTheEnd) {
  auto q = client->List(ctx, "missing-bucket-for-contract", "", true, false);
  auto first = q->recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Err);
  EXPECT_EQ(first->Info, ObjectInfo{});
  EXPECT_EQ(q->recv(), std::nullopt);
}

}  // namespace kelv::client
