#pragma once
// The loopback test peer of the HTTP layer (test_peer.py) as the object store of a backend's
// tests: a bucket or container named after a fault (flaky<n>, dropfirst<n>, dropsecond, echoerr)
// gets that fault, and the peer tells how many requests a path has had. One per test binary.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "libs/kelv/client/http/http.hpp"
#include "testing/subprocess.hpp"

namespace kvtest {

// Answers that drip, and what an upload to such a bucket or container sees under a response-header
// deadline and a body-rate window of one second each, with four attempts.
struct DripCase {
  const char* bucket;
  long requests;      // that the peer has had at the end
  const char* error;  // a part of the upload's error; empty: stored
};
inline constexpr DripCase kDripCases[] = {
    {"driphead1", 2, ""},  // the header block dribbles in: the deadline fails the first attempt
    {"dripbody1", 2, ""},  // the body arrives below the floor rate
    {"driphead9", 4, "timeout awaiting response headers"},
};

// Answers to a write that a store must not be trusted with, and the part of the upload's error
// they give (S3 first, then Azure, whose success status is 201), under the limits of
// kDripCases: a captive portal's page, an answer of 200 MiB at full speed, and one that comes in
// bursts of 40 KB just above the floor rate under an announced length of 1000000000000 bytes.
struct WriteAnswerCase {
  const char* bucket;
  const char* s3Error;
  const char* azureError;
  long requests;  // that the peer has had at the end
};
inline constexpr const char* kTooLarge = "response body larger than 65536 bytes";
inline constexpr WriteAnswerCase kWriteAnswerCases[] = {
    {"portal",
     "put object: the server answered 200 without the object's ETag, content type text/html",
     "PutBlob: 200", 1},
    {"huge200", kTooLarge, kTooLarge, 1},
    {"burst40", kTooLarge, kTooLarge, 1},
    // 1 KB every half second: above the floor rate, but not whole by the deadline; each attempt
    // fails so.
    {"burst1", "the answer was not complete 1000 ms after the request",
     "the answer was not complete 1000 ms after the request", 4},
};
// What a peer may have sent to an answer that the client ended: the loopback socket buffers of
// both sides, nowhere near 200 MiB.
inline constexpr long long kSentBound = 32ll << 20;

class FaultPeer {
 public:
  static FaultPeer& Get() {
    static FaultPeer peer;
    return peer;
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests the path ("/bucket/key", without its query) has had so far.
  long Count(const std::string& path) { return ask("/count", path); }
  // Body bytes that the answers of a huge<n> or burst<k> path have sent so far.
  long long Sent(const std::string& path) { return ask("/sent", path); }

 private:
  FaultPeer() {
    auto c = Child::spawn(
        {"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/http/test_peer.py"});
    if (!c) throw std::runtime_error(c.error().text());
    child_ = std::move(*c);
    auto line = child_.readLine(std::chrono::seconds(60));
    if (!line || !line->starts_with("port ")) throw std::runtime_error("fault peer did not start");
    port_ = std::stoi(line->substr(5));
    kelv::client::http::Options o;
    o.proxy = "";
    o.retry.attempts = 1;
    auto s = kelv::client::http::Session::Create(o);
    if (!s) throw std::runtime_error(s.error().text());
    session_ = *s;
  }

  long long ask(const std::string& what, const std::string& path) {
    kelv::client::http::Request req;
    req.url = origin() + what + path;
    auto r = session_->Do(kelv::client::Context(), req);
    if (!r || r->status != 200) throw std::runtime_error("fault peer: no " + what + " of " + path);
    return std::stoll(r->body);
  }

  Child child_;
  int port_ = 0;
  std::shared_ptr<kelv::client::http::Session> session_;
};

}  // namespace kvtest
