/*
 * Runs the name encoding, the factory and the loader on real files in a temporary directory, while
 * a fake takes the place of what the Azure kinds use from outside. The tests compare three things
 * after each step: the files on disk, the ids in the store and the returned or logged texts. A
 * restart is played by a second store with its own manager on the same directory.
 */
#include "ingest/pkg/ingest/destinations/destination_factory.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/destinations/azure_deps_testing.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest {
namespace {

namespace fs = std::filesystem;
using testing::FakeAzure;
using testing::LogCapture;

using kvtest::slurp;

// Builds the text the way DoPersist does, unmasked, so equal texts mean that two destinations
// would be written to equal files.
std::string configText(Destination& d) {
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (auto& [k, v] : d.GetConfiguration(false)) top[k] = v;
  return CompactJson(top).value();
}

// The key holds characters that are escaped in the file, so it tests the escaping and is also easy
// to search for in the log.
nlohmann::json azuriteRequest(const std::string& id) {
  return {{"method", "createAzureWithAzuriteAuthDestination"},
          {"params",
           {{"id", id},
            {"accountName", "devstoreaccount1"},
            {"accountKey", "KEY<&>"},
            {"containerName", "c"},
            {"url", "http://127.0.0.1:1/devstoreaccount1"}}}};
}

TEST(DestinationFileName, EncodeAndDecode) {
  // The 11 bytes of "cam1.config" encode to 16 characters, the last of them "=", which is dropped.
  EXPECT_EQ(EncodeDestinationFileName("cam1"), "Y2FtMS5jb25maWc");
  // The low six bits of "?" are all ones, which base64 writes as "/". This is the id that can't
  // become a file name.
  EXPECT_EQ(EncodeDestinationFileName("az?"), "YXo/LmNvbmZpZw");
  EXPECT_EQ(DecodeDestinationFileName("Y2FtMS5jb25maWc").value(), "cam1.config");
  struct Row {
    const char* name;
    bool ok;
    std::string decoded;
  };
  const Row rows[] = {
      {"", true, ""},       {"YQ", true, "a"},
      {"YR", true, "a"},                            // bits below the last byte are ignored
      {"YQ==", false, ""},                          // no fill characters
      {"Y", false, ""},                             // length 1 modulo 4
      {"YWJjZ", false, ""}, {"Y2Fm-A", false, ""},  // URL alphabet
      {"x.tmp", false, ""}, {"YWJj", true, "abc"},
  };
  for (const auto& r : rows) {
    auto d = DecodeDestinationFileName(r.name);
    // Fatal on a mismatch, since the next step dereferences the result when the row expects
    // success.
    ASSERT_EQ(d.has_value(), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(*d, r.decoded) << r.name;
    }
  }
}

// The fake is declared first and so destroyed last, after the store and the destinations that use
// it.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels are missing here, so New has to make the parent as well. The mode of both is
    // checked later.
    manager = ConfigDestFileManager::New(dir.path + "/conf/dest").value();
    store = std::make_unique<DestinationStore>(manager);
  }
  std::string destDir() const { return dir.path + "/conf/dest"; }
  FakeAzure fake;
  kvtest::TempDir dir{"kv-factory"};
  std::shared_ptr<ConfigDestFileManager> manager;
  std::unique_ptr<DestinationStore> store;
};

TEST_F(FactoryTest, CreatePersistLoadRemove) {
  LogCapture log;
  DestinationFactory factory(*store);
  auto d = factory.CreateDestination(azuriteRequest("cam1"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_NE((*d)->GetUploader(), nullptr);
  EXPECT_TRUE(store->IsPresent("cam1"));
  const std::string file = destDir() + "/Y2FtMS5jb25maWc";
  EXPECT_EQ(
      slurp(file),
      R"({"params":{"description":"","id":"cam1","accountName":"devstoreaccount1","accountKey":"KEY\u003c\u0026\u003e","containerName":"c","url":"http://127.0.0.1:1/devstoreaccount1"},"type":"AzureWithAzuriteAuthDestination"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so an unwanted
  // special bit would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(destDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir.path + "/conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second manager on the same directory, as after a restart.
  auto again = std::make_unique<DestinationStore>(ConfigDestFileManager::New(destDir()).value());
  LoadPersistedConfig(*again);
  auto loaded = again->GetDestination("cam1");
  ASSERT_NE(loaded, nullptr);
  // What was read back must give the same configuration as the original, with the key unmasked.
  EXPECT_EQ(configText(*loaded), configText(**d));
  EXPECT_NE(loaded->GetUploader(), nullptr);
  EXPECT_FALSE(log.has("KEY<&>"));

  // The second store deletes the file although the first one wrote it, because the file name
  // follows from the id alone. The first store keeps its own entry.
  ASSERT_TRUE(again->RemoveDestination("cam1"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(again->IsPresent("cam1"));
  // With the entry gone, a further removal is an error. The blank at the end belongs to the
  // expected text.
  auto gone = again->RemoveDestination("cam1");
  EXPECT_EQ(gone.error().text(), "Dest cam1 not found ");
}

// Each row is one request with its expected error. All rows share one store, so the ids created by
// earlier rows are still present for later ones.
TEST_F(FactoryTest, CreateRequestTable) {
  DestinationFactory factory(*store);
  // Created ahead of the table, so that the duplicate row meets an id that is already in use.
  ASSERT_TRUE(factory.CreateDestination(azuriteRequest("dup")));
  // Shared by several rows, but only one of them gets as far as creating the id "s". The others
  // fail on their method first.
  auto sasParams =
      nlohmann::json{{"id", "s"}, {"accountName", "a"}, {"sasToken", "t"}, {"containerName", "c"}};
  struct Row {
    const char* name;
    nlohmann::json request;
    std::string error;  // empty: created
  };
  const Row rows[] = {
      {"no method", {{"params", sasParams}}, "malformed request"},
      {"not an object", nlohmann::json::array(), "malformed request"},
      {"a number", {{"method", 3}}, "Method 3 not implemented yet"},
      {"create", {{"method", "create"}}, "Method create not implemented yet"},
      {"createX",
       {{"method", "createX"}, {"params", sasParams}},
       "Method createX not implemented yet"},
      {"no params", {{"method", "createAzureWithSasAuthDestination"}}, "params field absent"},
      {"null params",
       {{"method", "createAzureWithSasAuthDestination"}, {"params", nullptr}},
       "params field absent"},
      {"a number for a text",
       {{"method", "createAzureWithSasAuthDestination"}, {"params", {{"id", 5}}}},
       "json: cannot read a number into the text field id"},
      {"params not an object",
       {{"method", "createAzureWithSasAuthDestination"}, {"params", "x"}},
       "json: cannot read a non-object into a record"},
      {"duplicate", azuriteRequest("dup"), "dest already present"},
      {"empty",
       {{"method", "createAzureWithSasAuthDestination"}, {"params", {{"id", "e"}}}},
       "can not have empty params"},
      {"SAS", {{"method", "createAzureWithSasAuthDestination"}, {"params", sasParams}}, ""},
      {"ID in capitals",
       {{"method", "createAzureWithSasAuthDestination"},
        {"params",
         {{"ID", "caps"}, {"accountName", "a"}, {"sasToken", "t"}, {"containerName", "c"}}}},
       ""},
      {"az? cannot be a file name", azuriteRequest("az?"),
       "the destination id az? can not be stored"},
      {"184 bytes", azuriteRequest(std::string(184, 'i')), ""},
      {"185 bytes", azuriteRequest(std::string(185, 'i')),
       "the destination id " + std::string(185, 'i') + " can not be stored"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture log;
    // The files are counted before and after the request, so that a refused one is seen to leave
    // nothing in the directory, not even a temporary file.
    auto before = fs::directory_iterator(destDir()) == fs::directory_iterator()
                      ? 0
                      : std::distance(fs::directory_iterator(destDir()), fs::directory_iterator());
    auto ids = store->ListDestinationIds().size();
    auto d = factory.CreateDestination(r.request);
    auto after = std::distance(fs::directory_iterator(destDir()), fs::directory_iterator());
    if (r.error.empty()) {
      ASSERT_TRUE(d) << d.error().text();
      // A created destination adds exactly one file and one store entry, and a refused one adds
      // neither.
      EXPECT_EQ(after, before + 1);
      EXPECT_EQ(store->ListDestinationIds().size(), ids + 1);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), r.error);
      EXPECT_EQ(after, before);
      EXPECT_EQ(store->ListDestinationIds().size(), ids);
    }
  }
  // The member name "ID" was accepted for "id", so the destination is found under its value.
  EXPECT_TRUE(store->IsPresent("caps"));
}

TEST_F(FactoryTest, IdRefusedBeforeAnyCertificateSet) {
  DestinationFactory factory(*store);
  auto d = factory.CreateDestination(
      {{"method", "createAzureWithQuarnAuthDestination"},
       {"params", {{"id", "az?"}, {"sasTokenUri", "https://t"}, {"certificateId", "c"}}}});
  ASSERT_FALSE(d);
  // The kind's constructor would have asked for a certificate set. No recorded call means that the
  // id was refused before it ran.
  EXPECT_TRUE(fake.certCalls.empty());
}

TEST_F(FactoryTest, AFailedWriteRefusesAndReleases) {
  LogCapture log;
  DestinationFactory factory(*store);
  // Without the directory the write must fail, but only after the constructor has already made its
  // certificate set.
  fs::remove_all(destDir());
  auto d = factory.CreateDestination(
      {{"method", "createAzureWithQuarnAuthDestination"},
       {"params", {{"id", "q1"}, {"sasTokenUri", "https://t"}, {"certificateId", "c"}}}});
  ASSERT_FALSE(d);
  // Searching from position 0 only tests the start of the text. What follows depends on the path
  // and the system and is left open.
  EXPECT_EQ(d.error().text().rfind("Could not persist destination: open ", 0), 0u)
      << d.error().text();
  EXPECT_FALSE(store->IsPresent("q1"));
  // The set made by the constructor is deleted again when the factory releases the destination it
  // could not write.
  EXPECT_EQ(fake.certCalls, (std::vector<std::string>{"create q1", "delete q1"}));
  EXPECT_TRUE(log.has("q1 could not be saved"));
}

// One file for each way loading can end. A single run then has to load the good ones, skip the
// rest and delete only the files with unusable names.
TEST_F(FactoryTest, LoaderTable) {
  auto name = [](const std::string& id) { return EncodeDestinationFileName(id); };
  // The id is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  auto blob = [](const std::string& id) {
    return R"({"params":{"id":")" + id +
           R"(","accountName":"devstoreaccount1","accountKey":"k","containerName":"c","url":"http://h:1/a"},"type":"AzureWithAzuriteAuthDestination"})";
  };
  kvtest::TempDir& d = dir;
  auto put = [&](const std::string& file, const std::string& content) {
    std::ofstream(destDir() + "/" + file, std::ios::binary) << content;
  };
  put(name("good"), blob("good"));
  put("1700000000000000000.tmp", "half");
  put("not*base64", blob("x"));
  put(EncodeDestinationFileName("cam1").substr(0, 8), blob("y"));  // decodes to "cam1.con"
  put(name("empty"), "");
  // Valid JSON without a type, which is logged as "<nil>", unlike the number 7 further down.
  put(name("nothing"), "{}");
  put(name("garbage"), "{not json");
  put(name("local"),
      R"({"params":{"root":"/data","containerName":"c","timeout":5},"type":"Local"})");
  put(name("number"), R"({"params":{},"type":7})");
  // Two file names with the same id inside. Only one can enter the store.
  put(name("twin-a"), blob("twin"));
  put(name("twin-b"), blob("twin"));
  // A directory under a valid name opens without an error and is refused when its type is checked.
  // It is then left in place.
  fs::create_directory(destDir() + "/" + name("adirectory"));
  (void)d;

  LogCapture log;
  LoadPersistedConfig(*store);
  auto ids = store->ListDestinationIds();
  // Sorted because the test does not rely on the order in which the store lists its ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "twin"}));

  struct Row {
    std::string file;
    bool kept;
  };
  // A bad name costs the file, bad content does not: empty, broken, unsupported and duplicate
  // files are all still there afterwards.
  const Row files[] = {
      {name("good"), true},       {"1700000000000000000.tmp", false},
      {"not*base64", false},      {EncodeDestinationFileName("cam1").substr(0, 8), false},
      {name("empty"), true},      {name("nothing"), true},
      {name("garbage"), true},    {name("local"), true},
      {name("twin-a"), true},     {name("twin-b"), true},
      {name("adirectory"), true},
  };
  for (const auto& f : files) EXPECT_EQ(fs::exists(destDir() + "/" + f.file), f.kept) << f.file;
  for (const std::string& line : std::vector<std::string>{
           "Could not decode file not*base64, illegal base64 data",
           "Found corrupted filename, removing file",
           "file " + name("empty") + " is empty, skipping it", "Type <nil> not supported",
           "Type 7 not supported", "Cold not create dest from blob\n",
           "Blob corrupted, skipping it", "Destination /data is local and won't be reloaded",
           "Dest twin already present",
           "Could not read " + name("adirectory") + ": Is a directory"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
  // Names are visited from the highest: twin-b's name sorts after twin-a's.
  EXPECT_LT(name("twin-a"), name("twin-b"));
}

// Removal has to free a sender that waits at the hand-over, and the same id can then be used again
// with nothing left over from the old destination.
TEST_F(FactoryTest, RemovalReleasesAWaitingHandOverAndARecreatedIdGetsANewQueue) {
  DestinationFactory factory(*store);
  auto first = factory.CreateDestination(azuriteRequest("cam1")).value();
  auto oldQueue = first->GetUploader();
  std::promise<base::Result<void>> handedOver;
  // The hand-over waits for a worker to take the action, and there is none here, so it runs on its
  // own thread. Whether the removal comes before or during the wait, the hand-over must fail.
  std::thread producer([&] { handedOver.set_value(oldQueue->AddToQueue(UploadAction{})); });
  // Removal ends the destination's context, and the queue's context is a child of it, which ends
  // the wait.
  ASSERT_TRUE(store->RemoveDestination("cam1"));
  auto result = handedOver.get_future().get();  // returns at once: nobody would ever take it
  producer.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(first->isOnline());
  EXPECT_EQ(first->Client(), nullptr);

  auto second = factory.CreateDestination(azuriteRequest("cam1")).value();
  // The test still holds the old queue, so a new one can't have its address and the comparison is
  // reliable.
  EXPECT_NE(second->GetUploader(), oldQueue);
  EXPECT_TRUE(second->isOnline());
  EXPECT_EQ(store->GetDestination("cam1"), second);
}

TEST(ConfigDestFileManager, AnUncreatableDirectoryStopsTheProcess) {
  kvtest::TempDir dir("kv-factory");
  // A regular file stands where a parent directory is needed, so mkdir below it fails whatever the
  // user's rights are.
  dir.file("file", "x");
  // GoogleTest runs the statement in a child process, so the exit with code 2 ends only that child
  // and not the test run.
  EXPECT_EXIT(CreateConfigDestFileManager(dir.path + "/file/dest"), ::testing::ExitedWithCode(2),
              "");
}

}  // namespace
}  // namespace kelv::ingest
