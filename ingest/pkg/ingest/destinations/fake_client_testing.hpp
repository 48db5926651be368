/*
 * Stands in for object storage by keeping objects in memory, with one mutex and condition variable
 * shared by the test and the uploading threads. Put counts itself in, waits while held, reads the
 * body and then stores it. A test can call hold, start an upload, use waitEntered to know it has
 * begun, then release it and use waitObjects to know it was stored. The remaining operations do no
 * storage work: they succeed at once, return a closed channel or fail as unsupported.
 */
#pragma once
// Test support: a storage Client whose Put reads the object to its end and keeps it, can be made
// to fail or to wait on a latch, and that reports one counter of its own.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "libs/kelv/client/client.hpp"

namespace kelv::ingest::testing {

class FakeClient : public kelv::client::Client {
 public:
  using Context = kelv::client::Context;

  base::Result<bool> BucketExists(const Context&, const std::string&) override { return true; }
  base::Result<void> Copy(const Context&, const std::string&, const std::string&,
                          const std::string&) override {
    return base::fail("not supported");
  }
  base::Result<void> CreateBucket(const Context&, const std::string&) override { return {}; }
  base::Result<std::unique_ptr<kelv::client::ReadCloser>> Get(const Context&, const std::string&,
                                                              const std::string&) override {
    return base::fail("not supported");
  }
  kelv::client::ChannelPtr<kelv::client::ListResult> List(const Context&, const std::string&,
                                                          const std::string&, bool, bool) override {
    auto ch = kelv::client::MakeChannel<kelv::client::ListResult>(1);
    // Closed before it is returned, so a caller that drains the list sees the end at once instead
    // of waiting.
    ch->close();
    return ch;
  }
  base::Result<void> Put(const Context& ctx, const std::string& bucket, const std::string& key,
                         std::int64_t, kelv::client::Reader* reader,
                         const kelv::client::PutObjectOptions* options) override {
    {
      // Counted before any waiting or failure, so waitEntered also sees Puts that are held or
      // later fail. The wait below wakes every 5 ms because an ending context does not notify cv.
      // The lock ends with this block.
      std::unique_lock lk(mu);
      ++entered;
      cv.notify_all();
      // A held Put waits for release or for its context, as a transfer would.
      while (held && !ctx.Done()) cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    // Checked for Puts that were never held too: an ended context fails the upload before anything
    // is read.
    if (ctx.Done()) return base::fail(*ctx.Err());
    // Read without the lock, so a slow reader does not block the test's calls. A 10000-byte object
    // read in full buffers arrives as 4096, 4096 and 1808 bytes, and the read of 0 ends the loop.
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = reader->Read(buf);
      if (!n) return base::fail(n.error());
      if (*n == 0) break;
      body.append(buf, *n);
    }
    std::lock_guard lk(mu);
    // Tested only after the whole body was read, so a Put made to fail still drains its reader,
    // but is neither counted nor stored.
    if (!failWith.empty()) return base::fail(failWith);
    puts.add();
    // The map key is bucket, slash, key, as in "b/k". A second Put to the same place overwrites
    // the first.
    objects[bucket + "/" + key] = {body, options ? options->Metadata : kelv::client::StringMap{}};
    cv.notify_all();
    return {};
  }
  kelv::client::ChannelPtr<base::Error> Remove(const Context&, const std::string&,
                                               kelv::client::ChannelPtr<std::string>) override {
    auto ch = kelv::client::MakeChannel<base::Error>(1);
    ch->close();
    return ch;
  }
  base::Result<void> RemoveBucket(const Context&, const std::string&) override { return {}; }
  base::Result<kelv::client::ChannelPtr<kelv::client::SelectResult>> SqlQuery(
      const Context&, const std::string&, const std::string&,
      const std::vector<std::string>&) override {
    return base::fail("not supported");
  }
  base::Result<kelv::client::ObjectInfo> Stat(const Context&, const std::string&,
                                              const std::string&) override {
    return base::fail("not supported");
  }
  void Statistics(kelv::client::StringMap& stats, std::string_view prefix) override {
    kelv::client::WriteStatistics(stats, prefix, {{"Fake.Put", &puts}});
  }

  // Affects Puts that have not yet passed the wait; one already reading its body goes on to the
  // end.
  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  // The text stays in force for every later Put until it is changed; an empty text lets them
  // succeed again.
  void fail(std::string text) {
    std::lock_guard lk(mu);
    failWith = std::move(text);
  }
  // Waits until `n` Puts have started.
  void waitEntered(int n) {
    // The count never goes down, so n is the total since the client was made, not the number now
    // running. There is no time limit: too large an n blocks the test.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered >= n; });
  }
  // Counts distinct stored objects, not Puts: two uploads to one key satisfy n = 1 but never n =
  // 2.
  void waitObjects(std::size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return objects.size() >= n; });
  }
  struct Stored {
    std::string body;
    kelv::client::StringMap metadata;
  };
  // Returns a copy made under the lock, which the test can examine while further uploads run.
  std::map<std::string, Stored> stored() {
    std::lock_guard lk(mu);
    return objects;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int entered = 0;
  std::string failWith;
  kelv::client::StatCounter puts;
  std::map<std::string, Stored> objects;
};

}  // namespace kelv::ingest::testing
