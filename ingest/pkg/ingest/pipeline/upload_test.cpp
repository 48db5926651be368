/*
 * Tests the hand-over from senders to workers, the figures kept about it and the order of index
 * writes. The queue tests play both sides: threads offer actions with AddToQueue while Take is
 * called by the test or by worker threads, and cancelled contexts end the waiting. Since the queue
 * has no room, a sender's return proves that its action was taken or given up, and the queue depth
 * shows that a sender has arrived.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "ingest/pkg/ingest/pipeline/uploader.hpp"
#include "ingest/pkg/ingest/recording/fake_dispatcher_testing.hpp"
#include "ingest/pkg/ingest/recording/recording.hpp"
#include "ingest/pkg/ingest/recording/storage_segment.hpp"

namespace kelv::ingest {
namespace {

using namespace kelv::ingest::testing;
using std::chrono::nanoseconds;

// The eleven names every call of GetStatistics must write, even before anything was uploaded.
const char* const kNames[] = {"UploadsTotal",         "UploadsFailed",     "ActionDurationTotal",
                              "ActionDurationMax",    "ActionDurationMin", "ActionDurationAverage",
                              "QueueDurationTotal",   "QueueDurationMax",  "QueueDurationMin",
                              "QueueDurationAverage", "QueueCurrentDepth"};

TEST(UploaderStatistics, DurationTable) {
  struct Row {
    const char* name;
    std::vector<long> durations;  // ns
    std::int32_t uploads;
    std::string total, max, min, average;
  };
  // Sums are kept in nanoseconds and cut to whole microseconds only on output. Three times 1999 ns
  // is 5997 ns, shown as 5, and 5 / 3 gives the average 1; 1500 and 2500 ns give 4 in total, a
  // minimum of 1 and an average of 4 / 2 = 2. After a first zero the minimum still counts as
  // unset, so 5000 ns becomes the minimum.
  const Row rows[] = {
      {"none", {}, 0, "0", "0", "0", "0"},
      {"1500 and 2500 ns", {1500, 2500}, 2, "4", "2", "1", "2"},
      {"a first zero leaves the minimum unset", {0, 5000}, 2, "5", "5", "5", "2"},
      {"under a microsecond", {999}, 1, "0", "0", "0", "0"},
      {"the average divides whole microseconds", {1999, 1999, 1999}, 3, "5", "1", "1", "1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both families follow the same rules, so each row runs once for each of them, on a new
    // Uploader so that no figure carries over.
    for (const std::string family : {"Action", "Queue"}) {
      Uploader u{kelv::client::Context()};
      auto& s = u.Statistics();
      for (long d : r.durations) {
        if (family == "Action") {
          s.updateActionRunnerDuration(nanoseconds{d});
        } else {
          s.updateQueueDuration(nanoseconds{d});
        }
      }
      // Adding durations does not count uploads, and the averages of both families divide by this
      // number, so the test sets it by hand.
      s.noUploadedObjects = r.uploads;
      Metadata m{{"other", "kept"}};
      u.GetStatistics(m, "d1.");
      // Eleven figures plus the entry that was there before, which must survive.
      ASSERT_EQ(m.size(), 12u);
      EXPECT_EQ(m.at("other"), "kept");
      for (const char* name : kNames)
        ASSERT_TRUE(m.contains(std::string("d1.Uploader.") + name)) << name;
      const std::string p = "d1.Uploader." + family + "Duration";
      EXPECT_EQ(m.at(p + "Total"), r.total);
      EXPECT_EQ(m.at(p + "Max"), r.max);
      EXPECT_EQ(m.at(p + "Min"), r.min);
      EXPECT_EQ(m.at(p + "Average"), r.average);
      // The family that was not fed must stay at zero, which shows that the two are kept apart.
      const std::string q =
          std::string("d1.Uploader.") + (family == "Action" ? "Queue" : "Action") + "Duration";
      EXPECT_EQ(m.at(q + "Total"), "0");
      EXPECT_EQ(m.at("d1.Uploader.UploadsTotal"), std::to_string(r.uploads));
    }
  }
}

// An empty object under a key, counting its releases: all the queue's tests need of an action.
class Keyed final : public Uploadable {
 public:
  // The counter is not owned and may be null; it must outlive the object, which may be released on
  // another thread.
  Keyed(std::string key, std::atomic<int>* tornDown) : key(std::move(key)), tornDown(tornDown) {}
  base::Result<std::size_t> Read(std::span<char>) override { return 0; }
  base::Result<std::int64_t> Rewind() override { return 0; }
  Metadata getAttributes() const override { return {}; }
  std::int64_t getSize() const override { return 0; }
  std::string getUploadPath() const override { return key; }
  void uploadFinished() override {
    if (tornDown) ++*tornDown;
  }

 private:
  std::string key;
  std::atomic<int>* tornDown;
};

// The action of the object `key`, which describes itself as "File " + key.
UploadAction action(std::string key, std::atomic<int>* tornDown = nullptr) {
  // The queue never looks at the settings, so null will do.
  return UploadAction(std::make_shared<Keyed>(std::move(key), tornDown), nullptr);
}

// Reads the depth the way a user of the statistics would, as decimal text; with an empty prefix
// the name still starts with "Uploader.".
std::string depth(const Uploader& u) {
  Metadata m;
  u.GetStatistics(m, "");
  return m.at("Uploader.QueueCurrentDepth");
}

// Waits up to ten seconds for `done`; false when it did not come, so that a regression fails the
// test with a message instead of hanging it. (A failed wait that ends a test with its threads
// still running aborts the binary: bounded, and the message is already out.)
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The deadline is looked at only after done has said no, so a condition already met passes
    // however late the thread runs.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

bool reachesDepth(const Uploader& u, const std::string& want) {
  return eventually([&] { return depth(u) == want; });
}

TEST(UploaderQueue, SendReturnsOnlyOnceAWorkerTookIt) {
  Uploader u{kelv::client::Context()};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(u.AddToQueue(action("one")));
    returned = true;
  });
  // The depth goes up before the action is offered, so 1 means the sender is inside AddToQueue,
  // though perhaps not yet waiting.
  ASSERT_TRUE(reachesDepth(u, "1")) << "the sender never queued; depth " << depth(u);
  // Gives a sender that wrongly does not wait the time to return. A slow machine can make this
  // miss an error but cannot make a correct queue fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "a queue with room would have let the sender go";
  auto got = u.Take(kelv::client::Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Describe(), "File one");
  // The worker's take, not the sender's wake-up, ends the wait.
  EXPECT_EQ(depth(u), "0");
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(depth(u), "0");
}

// Four threads stand for workers and each gets stuck on its first action. Worker 0 can be let go
// with the latch, while the other three stay away until the workers' context is cancelled, so the
// fifth action can only go to worker 0.
TEST(UploaderQueue, FifthSenderWaitsWhileFourWorkersAreBusy) {
  Uploader u{kelv::client::Context()};
  kelv::client::Context workers;
  std::latch busy(1);
  std::atomic<int> taken{0};
  std::vector<std::thread> pool;
  for (int k = 0; k < 4; ++k) {
    pool.emplace_back([&, k] {
      for (bool first = true;; first = false) {
        auto a = u.Take(workers);
        if (!a) return;
        ++taken;
        if (first && k == 0) busy.wait();  // "uploading" until released
        if (first && k != 0) workers.Wait();
      }
    });
  }
  // Each call returns only once a worker has taken the action, and a worker does not come back for
  // a second one, so after four calls all four workers are occupied.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(u.AddToQueue(action("chunk")));
  std::atomic<bool> fifthDone{false};
  std::thread fifth([&] {
    EXPECT_TRUE(u.AddToQueue(action("fifth")));
    fifthDone = true;
  });
  ASSERT_TRUE(reachesDepth(u, "1")) << "the sender never queued; depth " << depth(u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fifthDone.load());
  EXPECT_EQ(taken.load(), 4);
  busy.count_down();  // one upload finishes; its worker takes the fifth
  fifth.join();
  // The sender may return before the worker has reached its ++taken, so the count is waited for
  // rather than read at once.
  ASSERT_TRUE(eventually([&] { return taken.load() == 5; })) << "taken " << taken.load();
  EXPECT_EQ(depth(u), "0");
  // Wakes the three workers in Wait and the one in Take; with no sender left, the next Take of
  // each returns an error and its loop ends.
  workers.Cancel();
  for (auto& t : pool) t.join();
}

TEST(UploaderQueue, EndOfTheDestinationReleasesEveryWaitingSender) {
  kelv::client::Context destination;
  // The Uploader gets a child of the destination's context, so the test also shows that cancelling
  // the parent reaches the waiting senders.
  Uploader u{destination.WithCancel()};
  kelv::client::Context dest = destination;
  std::atomic<int> tornDown{0};
  std::vector<std::string> reasons;
  std::mutex mu;
  LogCapture log;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      auto r = u.AddToQueue(action("k" + std::to_string(i), &tornDown));
      if (!r) {
        ++failed;
        // The three senders can fail at the same moment, and the vector needs the lock that the
        // atomic counters do without.
        std::lock_guard lk(mu);
        reasons.push_back(r.error().text());
      }
    });
  }
  EXPECT_TRUE(reachesDepth(u, "3")) << "depth " << depth(u);  // the cancel releases them anyway
  dest.Cancel();
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 3);
  // One release for each action: the queue kept the offered action, and AddToQueue tore the object
  // down through the copy it had set aside.
  EXPECT_EQ(tornDown.load(), 3);
  EXPECT_EQ(depth(u), "0");
  EXPECT_EQ(reasons.size(), 3u);
  // The text is AddToQueue's own message followed by the error of the cancelled send.
  for (const auto& r : reasons) EXPECT_EQ(r, "destination is no longer active: context canceled");
  EXPECT_TRUE(
      log.has("<4>Lost File k1 due to 'destination is no longer active: context canceled'\n"))
      << log.text();
  // Later hand-overs fail at once.
  auto late = u.AddToQueue(action("late", &tornDown));
  ASSERT_FALSE(late);
  // Three from the waiting senders and one from the late one, whose object is released as well.
  EXPECT_EQ(tornDown.load(), 4);
  EXPECT_EQ(depth(u), "0");
}

TEST(UploaderQueue, WorkerStopsWithItsContext) {
  Uploader u{kelv::client::Context()};
  kelv::client::Context w;
  std::thread worker([&] {
    auto a = u.Take(w);
    // Holds whether the cancel comes before Take is called or while it waits. A failed ASSERT here
    // leaves only the thread's function, so the join below still works.
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "context canceled");
  });
  w.Cancel();
  worker.join();
}

// The dispatcher a later recording still holds after its destination went away: the chunk's
// hand-over fails at once, its file is closed and the loss is logged.
class UploaderDispatcher : public FakeDispatcher {
 public:
  // The Uploader is held by reference and must outlive each recording that uses this dispatcher.
  explicit UploaderDispatcher(Uploader& u) : uploader(u) {}
  base::Result<void> PrepareUpload(std::shared_ptr<Uploadable> obj, UploadSettingsPtr s) override {
    return uploader.AddToQueue(UploadAction(std::move(obj), std::move(s)));
  }

 private:
  Uploader& uploader;
};

TEST(UploaderQueue, RemovedDestinationLosesTheChunkAndClosesItsFile) {
  kelv::client::Context dest;
  Uploader u{dest};
  auto d = std::make_shared<UploaderDispatcher>(u);
  auto rec = *Recording::New("R", "dest", fixed(d), 1, 3600);
  auto seg = *RecordingSegment::CreateRecordingSegment(rec, "s", "20240131T230000.000Z", "", {},
                                                       {track{"1", "1", "v", 1, false, {}}});
  TempDir dir;
  std::string f = dir.file("c", "c");
  // The segment was set up while the destination was alive; only the uploads started by the chunk
  // meet the ended context.
  dest.Cancel();
  LogCapture log;
  // Counted right before the chunk is added, so descriptors opened by the set-up do not matter; an
  // equal count afterwards means the chunk's file was closed again.
  const int before = openDescriptors();
  auto r = seg->AddChunk("20240131T230000.000Z", "20240131T230001.000Z", "1", 1, f, "");
  ASSERT_TRUE(r);
  // Losing the chunk is not an error of AddChunk: the call succeeds and its value false says that
  // the chunk was not handed over.
  EXPECT_FALSE(*r);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(log.has(
      "<4>Lost File kelv-storage/recordings/20240131/R/20240131230000000/attributes due to"));
  EXPECT_TRUE(
      log.has("<4>Lost File kelv-storage/recordings/20240131/R/20240131230000000/1/"
              "20240131230000000-20240131230001000 due to 'destination is no longer active: "
              "context canceled'\n"))
      << log.text();
  EXPECT_EQ(depth(u), "0");
}

TEST(IndexWriteOrder, AnOlderIndexNeverLandsAfterANewerOne) {
  struct Row {
    const char* name;
    std::vector<int> order;      // which generation's write runs when (1 or 2)
    std::vector<bool> succeeds;  // per write in that order
    std::vector<std::string> stored;
  };
  // In the second row generation 2 is stored first, so the late write of generation 1 must be
  // dropped and only "2" is stored. In the third row generation 2 fails, so nothing newer is in
  // the store and generation 1 must still be written.
  const Row rows[] = {
      {"in order", {1, 2}, {true, true}, {"1", "2"}},
      {"newer first: the older is skipped", {2, 1}, {true, true}, {"2"}},
      {"newer failed: the older still lands", {2, 1}, {false, true}, {"1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both files share this object; it is how the write of one learns about the other.
    auto order = std::make_shared<indexWriteOrder>();
    IndexFile first("k", {{"stoptime", ""}}, order);
    IndexFile second("k", {{"stoptime", "2"}}, order);
    // Generations are given out as the files are made, not as they are written.
    EXPECT_EQ(first.Generation(), 1u);
    EXPECT_EQ(second.Generation(), 2u);
    std::vector<std::string> stored;
    for (size_t i = 0; i < r.order.size(); ++i) {
      IndexFile& f = r.order[i] == 1 ? first : second;
      // The lambda stands for the put and runs only if the guard lets it, so stored lists the
      // writes that really happened.
      auto res = f.guardUpload([&]() -> base::Result<void> {
        if (!r.succeeds[i]) return base::fail("put failed");
        stored.push_back(std::to_string(r.order[i]));
        return {};
      });
      // A skipped write counts as a success: in the second row generation 1 stores nothing and
      // still returns no error.
      EXPECT_EQ(res.has_value(), r.succeeds[i]);
    }
    EXPECT_EQ(stored, r.stored);
  }
}

TEST(UploadSettings, TryPrimaryStartsSet) {
  uploadSettings s;
  EXPECT_TRUE(s.doTryPrimary());
  s.setAttemptPrimary(false);
  EXPECT_FALSE(s.doTryPrimary());
}

}  // namespace
}  // namespace kelv::ingest
