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

class FaultPeer {
 public:
  static FaultPeer& Get() {
    static FaultPeer peer;
    return peer;
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests the path ("/bucket/key", without its query) has had so far.
  long Count(const std::string& path) {
    kelv::client::http::Request req;
    req.url = origin() + "/count" + path;
    auto r = session_->Do(kelv::client::Context(), req);
    if (!r || r->status != 200) throw std::runtime_error("fault peer: no count of " + path);
    return std::stol(r->body);
  }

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

  Child child_;
  int port_ = 0;
  std::shared_ptr<kelv::client::http::Session> session_;
};

}  // namespace kvtest
