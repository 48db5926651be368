// The upload pipeline with a fake destination and a store client whose Put can be held: the
// hand-over waits for a free worker, offline and failed uploads are counted and logged as lost
// with their object closed, and dispatchers follow their destination's removal and re-creation.
#include "ingest/pkg/ingest/dispatch/dispatcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ingest/pkg/ingest/destinations/fake_client_testing.hpp"
#include "ingest/pkg/ingest/recording/fake_dispatcher_testing.hpp"

namespace kelv::ingest {
namespace {

using namespace kelv::ingest::testing;
namespace kc = kelv::client;

// A destination whose readiness the test decides.
class FakeDestination : public Destination {
 public:
  FakeDestination(std::string id, std::shared_ptr<kc::Client> client)
      : id(std::move(id)), client(std::move(client)), ctx(kc::Context().WithCancel()) {}
  ~FakeDestination() override { ctx.Cancel(); }
  base::Result<void> Activate() override { return {}; }
  std::shared_ptr<kc::Client> Client() override {
    std::lock_guard lk(mu);
    return client;
  }
  std::string GetBucketName() override { return "bucket"; }
  ConfigurationObject GetConfiguration(bool) override { return {}; }
  void GetStatistics(kc::StringMap& stats, std::string_view prefix) override {
    if (auto c = Client()) c->Statistics(stats, std::string(prefix) + "Fake.");
  }
  std::string GetTargetId() override { return id; }
  std::string GetType() override { return "Fake"; }
  std::shared_ptr<Uploader> GetUploader() override {
    std::lock_guard lk(mu);
    return uploader;
  }
  void SetBucketName(const std::string&) override {}
  void SetUploader(std::shared_ptr<Uploader> u) override {
    std::lock_guard lk(mu);
    uploader = std::move(u);
  }
  base::Result<void> StartAuthProcess(const std::string*) override { return {}; }
  void deactivate() override { ctx.Cancel(); }
  std::optional<kc::Context> getContext() override {
    if (noContext) return std::nullopt;
    return ctx;
  }
  bool isOnline() override { return online.load(); }
  bool ping() override { return true; }
  void removeClient() override {
    std::lock_guard lk(mu);
    client.reset();
  }
  void swapClient(std::shared_ptr<kc::Client> c) override {
    std::lock_guard lk(mu);
    client = std::move(c);
  }

  std::atomic<bool> online{true};
  bool noContext = false;

 private:
  std::mutex mu;
  std::string id;
  std::shared_ptr<kc::Client> client;
  std::shared_ptr<Uploader> uploader;
  kc::Context ctx;
};

// An object over a descriptor (a file or a pipe) that counts its releases.
class FdObject : public Uploadable {
 public:
  FdObject(int fd, std::string key, std::int64_t size) : fd(fd), key(std::move(key)), size(size) {}
  ~FdObject() override {
    if (fd >= 0) ::close(fd);
  }
  base::Result<std::size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return base::fail(base::Error::fromErrno("read", errno));
    return static_cast<std::size_t>(n);
  }
  base::Result<std::int64_t> Rewind() override {
    off_t o = ::lseek(fd, 0, SEEK_SET);
    if (o < 0) return base::fail(base::Error::fromErrno("seek", errno));
    return o;
  }
  Metadata getAttributes() const override { return {{"k", "v"}}; }
  std::int64_t getSize() const override { return size; }
  std::string getUploadPath() const override { return key; }
  void uploadFinished() override {
    ++finished;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::atomic<int> finished{0};

 private:
  int fd;
  std::string key;
  std::int64_t size;
};

std::shared_ptr<FdObject> fileObject(const TempDir& dir, const std::string& key,
                                     const std::string& body) {
  std::string path = dir.file(key, body);
  return std::make_shared<FdObject>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), key, body.size());
}

// One capture for the whole binary: worker threads of earlier tests may still be logging while
// they wind down, so the logger is never swapped under them.
LogCapture& logs() {
  static LogCapture* capture = new LogCapture;
  return *capture;
}

struct Pipeline {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<FakeDestination> dest = std::make_shared<FakeDestination>("d1", client);
  std::shared_ptr<DestinationStore> destStore = std::make_shared<DestinationStore>();
  DispatcherStore store{destStore};
  TempDir dir;

  Pipeline() {
    logs();
    add(dest);
  }
  void add(const std::shared_ptr<FakeDestination>& d) {
    destStore->Push(d, false);
    d->SetUploader(std::make_shared<Uploader>(*d->getContext()));
  }
  Metadata stats() {
    Metadata m;
    if (auto u = dest->GetUploader()) u->GetStatistics(m, "d1.");
    if (auto d = store.GetDispatcher("d1")) (*d)->GetStatistics(m, "d1.");
    return m;
  }
  // Waits, without a time limit of its own, until a figure reads `want`.
  void awaitStat(const std::string& key, const std::string& want) {
    while (stats()[key] != want) std::this_thread::yield();
  }
};

TEST(Pipeline, AFifthHandOverWaitsForAFreeWorker) {
  Pipeline p;
  auto d = p.store.CreateDispatcher("d1");
  ASSERT_TRUE(d) << d.error().text();
  p.client->hold();
  std::vector<std::future<base::Result<void>>> sent;
  for (int i = 0; i < 5; ++i) {
    auto obj = fileObject(p.dir, "k" + std::to_string(i), "body" + std::to_string(i));
    sent.push_back(std::async(std::launch::async, [&, obj] {
      return (*d)->PrepareUpload(obj, std::make_shared<uploadSettings>());
    }));
  }
  p.client->waitEntered(4);
  p.awaitStat("d1.Uploader.QueueCurrentDepth", "1");
  // Four senders return once their objects are taken; the fifth stays counted as waiting.
  auto returned = [&] {
    int n = 0;
    for (auto& f : sent) n += f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  while (returned() < 4) std::this_thread::yield();
  EXPECT_EQ(p.stats()["d1.Uploader.QueueCurrentDepth"], "1");
  p.client->release();
  for (auto& f : sent) EXPECT_TRUE(f.get());
  p.client->waitObjects(5);
  p.awaitStat("d1.dispatcher.DataSendTotal", "25");  // counted after the Put returned
  auto m = p.stats();
  EXPECT_EQ(m["d1.Uploader.QueueCurrentDepth"], "0");
  EXPECT_EQ(m["d1.Uploader.UploadsFailed"], "0");
  EXPECT_EQ(m["d1.dispatcher.DataSendTotal"], "25");
  EXPECT_EQ(m["d1.dispatcher.Fake.Fake.Put"], "5");
  EXPECT_EQ(p.client->stored()["bucket/k3"].body, "body3");
  EXPECT_EQ(p.client->stored()["bucket/k3"].metadata, (Metadata{{"k", "v"}}));
}

TEST(Pipeline, LostObjectsAreCountedLoggedAndClosedOnce) {
  struct Case {
    std::string name;
    bool online;
    std::string failPut;
    bool pipe;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"offline", false, "", false, " - Lost File offline \n"},
      {"put", true, "no space", false, " - Lost File put due to 'no space'\n"},
      {"pipe", true, "", true,
       " - Lost File pipe due to 'could not prepare reading of fileHolder pipe, seek: Illegal "
       "seek'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.dest->online = c.online;
    p.client->fail(c.failPut);
    std::shared_ptr<FdObject> obj;
    int fds[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::close(fds[1]);
      obj = std::make_shared<FdObject>(fds[0], c.name, 3);
    } else {
      obj = fileObject(p.dir, c.name, "abc");
    }
    auto d = p.store.CreateDispatcher("d1");
    ASSERT_TRUE(d);
    EXPECT_TRUE((*d)->PrepareUpload(obj, std::make_shared<uploadSettings>()));
    p.awaitStat("d1.Uploader.UploadsFailed", "1");
    auto m = p.stats();
    EXPECT_EQ(m["d1.Uploader.UploadsTotal"], "1");
    EXPECT_EQ(obj->finished.load(), 1);
    // Any of the four workers may have taken it.
    EXPECT_TRUE(logs().await(c.line)) << logs().text();
    int found = 0;
    for (int k = 1; k <= 4; ++k) found += logs().has("<4>Worker " + std::to_string(k) + c.line);
    EXPECT_EQ(found, 1) << logs().text();
  }
}

TEST(Pipeline, OneDispatcherPerDestinationUntilItIsRemoved) {
  Pipeline p;
  auto a = p.store.CreateDispatcher("d1");
  auto b = p.store.CreateDispatcher("d1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto none = p.store.CreateDispatcher("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "destination 'nope' does not exist");
  EXPECT_FALSE(p.store.GetDispatcher("nope"));
  EXPECT_EQ(p.store.GetDispatcher("nope").error().text(),
            "could not find a dispatcher for destination 'nope'");

  auto noContext = std::make_shared<FakeDestination>("nc", p.client);
  noContext->noContext = true;
  p.destStore->Push(noContext, false);
  EXPECT_EQ(p.store.CreateDispatcher("nc").error().text(), "destination 'nc' has no context");

  // Removal ends the context: the watcher takes the dispatcher out and the workers stop.
  ASSERT_TRUE(p.destStore->RemoveDestination("d1"));
  // The entry reads as gone once the context has ended; the watcher (a thread of its own) takes
  // it out of the store after that, so wait for its last line before looking at what it did.
  while (p.store.GetDispatcher("d1")) std::this_thread::yield();
  while (!logs().has("Stopping uploder 4")) std::this_thread::yield();
  while (!logs().has("Stopping Dispatcher removal function for destination d1"))
    std::this_thread::yield();
  EXPECT_TRUE(logs().has("<7>Created Dispatcher removal function for destination d1 \n"));
  EXPECT_EQ(p.store.RemoveDispatcher("d1").error().text(), "dipatcher for d1 not found ");
}

// The bus thread's way: LookupNow finds only a dispatcher that serves already, and
// PrepareUploadNow hands over to a worker that waits, or returns the rest of the hand-over (which
// waits for a free worker) for another thread.
TEST(Pipeline, TheNoWaitWayTakesOnlyWhatNeedsNoWait) {
  Pipeline p;
  DispatcherLookup now = p.store.LookupNow();
  EXPECT_FALSE(now("d1")) << "LookupNow made a dispatcher";
  auto d = p.store.Lookup()("d1");
  ASSERT_TRUE(d) << d.error().text();
  auto found = now("d1");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, *d);

  // Four hand-overs keep the four workers inside the store (a worker that is not waiting yet
  // gets its object through the rest, run here); after them nobody waits, so the next two are
  // left for later, and each goes once a worker is free again.
  p.client->hold();
  for (int i = 0; i < 4; ++i) {
    if (auto rest =
            (*d)->PrepareUploadNow(fileObject(p.dir, "k" + std::to_string(i), "b"), nullptr))
      rest();
    p.client->waitEntered(1 + i);
  }
  std::vector<std::function<void()>> left;
  for (int i = 4; i < 6; ++i) {
    left.push_back(
        (*d)->PrepareUploadNow(fileObject(p.dir, "k" + std::to_string(i), "b"), nullptr));
    EXPECT_TRUE(left.back()) << "every worker is busy, yet the hand-over did not wait";
    if (!left.back()) left.pop_back();
  }
  std::vector<std::thread> later;
  for (auto& rest : left) later.emplace_back(rest);
  p.awaitStat("d1.Uploader.QueueCurrentDepth", std::to_string(left.size()));
  p.client->release();
  for (auto& t : later) t.join();
  p.client->waitObjects(6);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(p.client->stored().count("bucket/k" + std::to_string(i)), 1u) << i;

  // A destination stored anew under the same id is not served by the old dispatcher.
  p.add(std::make_shared<FakeDestination>("d1", std::make_shared<FakeClient>()));
  EXPECT_FALSE(now("d1"));
}

TEST(Pipeline, ARecordingFollowsARecreatedDestination) {
  Pipeline p;
  DispatcherLookup lookup = p.store.Lookup();
  auto first = lookup("d1");
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->PrepareUpload(fileObject(p.dir, "one", "1"), nullptr));
  p.client->waitObjects(1);

  // A hand-over still waiting when the destination goes is given up promptly and its object closed.
  p.client->hold();
  std::vector<std::shared_ptr<FdObject>> objs;
  std::vector<std::future<base::Result<void>>> sent;
  for (int i = 0; i < 5; ++i) {
    objs.push_back(fileObject(p.dir, "w" + std::to_string(i), "x"));
    sent.push_back(std::async(
        std::launch::async, [&, o = objs.back()] { return (*first)->PrepareUpload(o, nullptr); }));
  }
  p.client->waitEntered(5);  // one done before, four now held
  p.awaitStat("d1.Uploader.QueueCurrentDepth", "1");
  ASSERT_TRUE(p.destStore->RemoveDestination("d1"));
  for (auto& f : sent) f.get();
  p.client->release();
  for (auto& o : objs) {
    while (o->finished.load() == 0) std::this_thread::yield();
    EXPECT_EQ(o->finished.load(), 1);
  }
  EXPECT_FALSE(lookup("d1"));

  auto client2 = std::make_shared<FakeClient>();
  auto again = std::make_shared<FakeDestination>("d1", client2);
  p.add(again);
  auto second = lookup("d1");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE((*second)->PrepareUpload(fileObject(p.dir, "two", "2"), nullptr));
  client2->waitObjects(1);
  EXPECT_EQ(client2->stored().count("bucket/two"), 1u);
  EXPECT_EQ(p.client->stored().count("bucket/two"), 0u);
}

TEST(Pipeline, WithoutUploaderOrClientNothingIsWrittenAndTheObjectIsReleased) {
  Pipeline p;
  auto bare = std::make_shared<FakeDestination>("bare", p.client);
  p.destStore->Push(bare, false);
  auto d = p.store.CreateDispatcher("bare");
  ASSERT_TRUE(d);
  auto obj = fileObject(p.dir, "x", "x");
  EXPECT_TRUE((*d)->PrepareUpload(obj, nullptr));
  EXPECT_EQ(obj->finished.load(), 1);
  EXPECT_TRUE(logs().has("<3>destination bare does not have an uploader\n"));

  p.dest->removeClient();
  auto d1 = p.store.CreateDispatcher("d1");
  ASSERT_TRUE(d1);
  auto obj2 = fileObject(p.dir, "y", "y");
  EXPECT_TRUE((*d1)->PrepareUpload(obj2, nullptr));
  p.awaitStat("d1.Uploader.UploadsFailed", "1");
  EXPECT_EQ(obj2->finished.load(), 1);
  EXPECT_TRUE(logs().await("File y due to 'destination d1 has no storage client'"));
  EXPECT_EQ((*d1)->PrepareUpload(nullptr, nullptr).error().text(), "file holder is null");
}

}  // namespace
}  // namespace kelv::ingest
