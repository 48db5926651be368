#pragma once
// What every kind of Destination must do alike, as one parameterised GoogleTest suite: what the
// dispatchers, their workers and the destination store rely on, whatever the kind. A kind's test
// includes this header once and instantiates the suite with its own DestinationKind values:
//   INSTANTIATE_TEST_SUITE_P(File, DestinationContract, ::testing::Values(...),
//                            DestinationKindName);

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ingest/pkg/ingest/destinations/destination.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/destinations/fake_client_testing.hpp"

namespace kelv::ingest::testing {

struct DestinationKind {
  // A destination made by one kind's own constructor, with a FakeClient as its storage client.
  struct Made {
    DestinationPtr destination;
    std::shared_ptr<FakeClient> client;
    // What must outlive the destination (the fakes of what the kind uses from outside).
    std::shared_ptr<void> keep;
  };
  std::string name;
  // The type id the kind reports, which its statistics keys carry.
  std::string type;
  // The bucket its objects go into.
  std::string bucket;
  std::function<Made(const std::string& id)> make;
};

// Test listings show the kind's name.
inline void PrintTo(const DestinationKind& k, std::ostream* os) { *os << k.name; }

inline std::string DestinationKindName(const ::testing::TestParamInfo<DestinationKind>& info) {
  return info.param.name;
}

class DestinationContract : public ::testing::TestWithParam<DestinationKind> {
 protected:
  void SetUp() override {
    made = GetParam().make("dest-1");
    ASSERT_NE(made.destination, nullptr);
    ASSERT_NE(made.client, nullptr);
    d = made.destination;
  }
  // The destination goes before what it uses from outside.
  void TearDown() override {
    d.reset();
    made.destination.reset();
  }

  DestinationKind::Made made;
  DestinationPtr d;
};

TEST_P(DestinationContract, KeepsItsIdTypeAndStorageClient) {
  EXPECT_EQ(d->GetTargetId(), "dest-1");
  EXPECT_EQ(d->GetType(), GetParam().type);
  EXPECT_EQ(d->Client(), made.client);
}

// Just made, it may take uploads: a worker puts each object through its storage client into its
// bucket.
TEST_P(DestinationContract, OnlineWithItsClientAndBucketForTheWorkers) {
  EXPECT_TRUE(d->isOnline());
  ASSERT_EQ(d->GetBucketName(), GetParam().bucket);
  kelv::client::StringReader body("chunk");
  auto put =
      d->Client()->Put(kelv::client::Context(), d->GetBucketName(), "rec/1", 5, &body, nullptr);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(made.client->stored().at(GetParam().bucket + "/rec/1").body, "chunk");
}

// The counters of its storage client, under the prefix, its type id and a dot, for as long as it
// has the client.
TEST_P(DestinationContract, StatisticsUnderPrefixTypeAndDotUntilTheClientIsRemoved) {
  kelv::client::StringMap stats;
  d->GetStatistics(stats, "x.dispatcher.");
  EXPECT_EQ(stats,
            (kelv::client::StringMap{{"x.dispatcher." + GetParam().type + ".Fake.Put", "0"}}));
  d->removeClient();
  EXPECT_EQ(d->Client(), nullptr);
  stats.clear();
  d->GetStatistics(stats, "x.dispatcher.");
  EXPECT_TRUE(stats.empty());
}

// Its context is the parent of its dispatcher's and of its hand-over queue: deactivate ends
// both, so neither the workers nor a sender wait for a destination that is gone.
TEST_P(DestinationContract, DeactivateEndsItsContextAndItsHandOver) {
  auto ctx = d->getContext();
  ASSERT_TRUE(ctx);
  auto child = ctx->WithCancel();
  d->SetUploader(NewUploader(*d));
  auto uploader = d->GetUploader();
  ASSERT_NE(uploader, nullptr);
  EXPECT_FALSE(child.Done());
  d->deactivate();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(uploader->AddToQueue(UploadAction{}));
}

// Removed from the store, it keeps no storage client (a worker that still holds it writes
// nothing) and its context has ended.
TEST_P(DestinationContract, RemovalFromTheStoreLeavesNoClientAndEndsItsContext) {
  DestinationStore store;
  auto ctx = d->getContext().value();
  store.Push(d, false);
  ASSERT_TRUE(store.IsPresent("dest-1"));
  auto removed = store.RemoveDestination("dest-1");
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(store.IsPresent("dest-1"));
  EXPECT_EQ(d->Client(), nullptr);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace kelv::ingest::testing
