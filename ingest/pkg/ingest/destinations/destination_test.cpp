// The file destination and the destination store: configuration object, freshness of isOnline,
// what every kind does alike (statistics keys, the context that ends with deactivate), and the
// store's replace, removal and persistence hooks.
#include "ingest/pkg/ingest/destinations/destination.hpp"

#include <gtest/gtest.h>

#include "ingest/pkg/ingest/destinations/destination_contract_testing.hpp"
#include "ingest/pkg/ingest/destinations/destination_store.hpp"
#include "ingest/pkg/ingest/destinations/fake_client_testing.hpp"
#include "ingest/pkg/ingest/recording/fake_dispatcher_testing.hpp"

namespace kelv::ingest {
namespace {

using namespace kelv::ingest::testing;
using namespace std::chrono_literals;

// The fixed 10 s timeout is what the configuration test expects in nanoseconds.
std::shared_ptr<DestinationFileParams> fileParams(std::string root, std::string bucket) {
  return std::make_shared<DestinationFileParams>(
      DestinationFileParams{std::move(root), std::move(bucket), 10s});
}

// Key order is part of what is checked: the outer object is sorted, with "params" before "type",
// while the inner one follows the fields: root, containerName, timeout.
TEST(DestinationFile, ConfigurationObjectIsWrittenSortedWithParamsInFieldOrder) {
  TempDir dir;
  auto d = CreateFileDestinationFromParams("disk", fileParams(dir.path, "quarn"));
  ASSERT_TRUE(d) << d.error().text();
  // The timeout is written as nanoseconds: 10 s is 10 * 1,000,000,000 = 10000000000.
  const std::string want = R"({"params":{"root":")" + dir.path +
                           R"(","containerName":"quarn","timeout":10000000000},"type":"Local"})";
  // ordered_json keeps the order in which keys arrive; plain json would sort them and hide a wrong
  // order inside "params". The mask makes no difference for this kind.
  for (bool mask : {false, true}) {
    EXPECT_EQ(nlohmann::ordered_json((*d)->GetConfiguration(mask)).dump(), want);
  }
  EXPECT_EQ((*d)->GetType(), "");
  EXPECT_EQ((*d)->GetTargetId(), "disk");
  EXPECT_EQ((*d)->GetBucketName(), "quarn");
}

// The refused root only has to give some text, while the message for missing parameters is fixed
// word for word.
TEST(DestinationFile, ConstructorErrors) {
  auto empty = CreateFileDestinationFromParams("disk", fileParams("", "b"));
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().text().empty());
  auto none = CreateFileDestinationFromParams("disk", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "programming error! Supply DestinationFileParams to CreateFileDestinationFromParams");
}

// The record is shared in both directions: the setter writes into the caller's object, and a later
// change by the caller shows through the getter. A copy made in the constructor would break both
// checks.
TEST(DestinationFile, KeepsTheVeryRecordItWasCreatedWith) {
  auto params = fileParams("/r", "a");
  DestinationFile d("x", params, std::make_shared<FakeClient>());
  d.SetBucketName("b");
  EXPECT_EQ(params->Bucket, "b");
  params->Bucket = "c";
  EXPECT_EQ(d.GetBucketName(), "c");
}

// Traced on the injected clock: the first call at 100 s has no earlier ping and makes one, and the
// second at the same instant reuses it. At 103 s the age is exactly 3 s, which is still fresh; one
// nanosecond later it is over the limit and the second ping follows.
TEST(DestinationFile, IsOnlineRenewsThePingAtMostEveryThreeSeconds) {
  auto t = std::chrono::steady_clock::time_point(100s);
  // The clock captures t by reference, so the test moves time by adding to t, without sleeping.
  DestinationFile d("x", fileParams("/r", "b"), std::make_shared<FakeClient>(), [&] { return t; });
  EXPECT_TRUE(d.isOnline());
  EXPECT_TRUE(d.isOnline());
  EXPECT_EQ(d.pings(), 1);
  t += 3s;  // not more than 3 s yet
  EXPECT_TRUE(d.isOnline());
  EXPECT_EQ(d.pings(), 1);
  t += 1ns;
  EXPECT_TRUE(d.isOnline());
  EXPECT_EQ(d.pings(), 2);
}

// What every kind does alike, for the file kind.
INSTANTIATE_TEST_SUITE_P(File, DestinationContract,
                         ::testing::Values(DestinationKind{
                             "File", "", "b",
                             [](const std::string& id) {
                               auto client = std::make_shared<FakeClient>();
                               return DestinationKind::Made{std::make_shared<DestinationFile>(
                                                                id, fileParams("/r", "b"), client),
                                                            client, nullptr};
                             }}),
                         DestinationKindName);

// Notes each id before it decides whether to fail, so the lists show what was attempted, not what
// succeeded. There is no lock: the tests call it from one thread.
class RecordingManager : public ConfigDestManager {
 public:
  base::Result<void> DoPersist(Destination& d) override {
    persisted.push_back(d.GetTargetId());
    if (failPersist) return base::fail("disk full");
    return {};
  }
  std::optional<std::string> GetNextBlob() override { return std::nullopt; }
  bool LoadDestinations() override { return true; }
  base::Result<void> Remove(const std::string& id) override {
    removed.push_back(id);
    if (failRemove) return base::fail("no such file");
    return {};
  }
  bool failPersist = false, failRemove = false;
  std::vector<std::string> persisted, removed;
};

DestinationPtr fileDest(const std::string& id) {
  return std::make_shared<DestinationFile>(id, fileParams("/r", "b"),
                                           std::make_shared<FakeClient>());
}

TEST(DestinationStore, PushReplacesAndListsEveryId) {
  DestinationStore store;
  auto first = fileDest("a");
  auto second = fileDest("a");
  store.Push(first, false);
  store.Push(fileDest("b"), true);  // persist without a manager writes nothing and still stores
  store.Push(second, false);
  // Compares pointers, not ids, which proves that the second object took the place of the first.
  EXPECT_EQ(store.GetDestination("a"), second);
  EXPECT_EQ(store.GetDestination("zz"), nullptr);
  EXPECT_TRUE(store.IsPresent("b"));
  auto ids = store.ListDestinationIds();
  // Sorted first because the listing promises no order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST(DestinationStore, AFailedPersistIsLoggedAndTheDestinationStays) {
  LogCapture log;
  auto manager = std::make_shared<RecordingManager>();
  manager->failPersist = true;
  DestinationStore store(manager);
  store.Push(fileDest("a"), true);
  store.Push(fileDest("b"), false);
  // Only "a" reaches the manager: "b" was pushed with persist off.
  EXPECT_EQ(manager->persisted, std::vector<std::string>{"a"});
  EXPECT_TRUE(store.IsPresent("a"));
  // The <4> in front is the log level of a warning.
  EXPECT_TRUE(log.has("<4>Could not persist destination: disk full\n"));
}

TEST(DestinationStore, RemoveDropsClientEndsContextAndReportsTheFile) {
  LogCapture log;
  struct Case {
    bool manager, failRemove;
    std::string error;
  };
  for (const Case& c : {Case{false, false, ""}, Case{true, false, ""},
                        Case{true, true, "could not remove config file associated to dest a"}}) {
    // Made in every case, even when the store gets none, so that the last check can show its list
    // stayed empty.
    auto manager = std::make_shared<RecordingManager>();
    manager->failRemove = c.failRemove;
    DestinationStore store(c.manager ? manager : nullptr);
    auto d = fileDest("a");
    // This copy of the context is taken before the removal, so it shows that ending the context
    // reaches copies already handed out.
    auto ctx = *d->getContext();
    // Pushed without persisting, yet removal still asks the manager to remove the file: the store
    // does not remember which destinations were written.
    store.Push(d, false);
    auto r = store.RemoveDestination("a");
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    EXPECT_FALSE(store.IsPresent("a"));
    // The test's own pointer keeps the object alive after the store forgets it, so its stripped
    // state can be looked at.
    EXPECT_EQ(d->Client(), nullptr);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(manager->removed,
              c.manager ? std::vector<std::string>{"a"} : std::vector<std::string>{});
  }
  // This line comes from the first case, the one without a manager.
  EXPECT_TRUE(log.has("<7>No FileManager is configured for DestinationStore\n"));

  // An unknown id is an error, not a silent success. The space at the end of the text belongs to
  // the message and appears in both the result and the log.
  DestinationStore store;
  auto r = store.RemoveDestination("gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Dest gone not found ");
  EXPECT_TRUE(log.has("<4>Dest gone not found \n"));
}

}  // namespace
}  // namespace kelv::ingest
