/*
 * Runs the session against a real HTTP peer, a Python child started on loopback for each fixture
 * test, and checks both what the caller gets back and what the peer saw arrive. The path of a URL
 * picks the peer's behaviour: echo the request as JSON, answer with a given status, stall, or drop
 * the connection. Tests build a session with just the limits they exercise, send through Do or
 * Open, then often ask the peer for its request counts, since retries and pooling do not show in a
 * response. The HttpText tests check the pure text functions and start no peer.
 */
#include "libs/kelv/client/http/http.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "libs/kelv/client/client.hpp"
#include "testing/subprocess.hpp"

namespace kelv::client::http {
namespace {

using nlohmann::json;

// The loopback peer of these tests, one per test case.
class HttpTest : public ::testing::Test {
 protected:
  // The proxy variables go first because they are process-wide: one inherited from the shell, or
  // left set by an earlier test, would route the loopback requests elsewhere. The peer picks its
  // port itself and reports it as "port N" on its first output line, so base can only be built
  // once that line is read; substr(5) drops the five characters of "port ".
  void SetUp() override {
    unsetenv("HTTP_PROXY");
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    auto c = kvtest::Child::spawn(
        {"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/libs/kelv/client/http/test_peer.py"});
    ASSERT_TRUE(c) << c.error().text();
    peer = std::move(*c);
    auto line = peer.readLine();
    ASSERT_TRUE(line) << line.error().text();
    ASSERT_TRUE(line->starts_with("port ")) << *line;
    base = "http://127.0.0.1:" + line->substr(5);
  }

  // For options that must be accepted. Tests of refused options call Session::Create themselves,
  // so that they can look at the error.
  std::shared_ptr<Session> session(Options o = {}) {
    auto s = Session::Create(std::move(o));
    EXPECT_TRUE(s) << s.error().text();
    return *s;
  }

  // Sends `req` to a path that answers in JSON and returns the parsed answer. A request without
  // any response gives a null value and a recorded failure, since there is no body to parse.
  json echo(Session& s, Request req) {
    auto r = s.Do(ctx, req);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body);
  }

  // The peer lists headers as an array of [name, value] pairs, not as an object, so order,
  // repeated names and the case of the names survive the trip.
  static std::vector<std::pair<std::string, std::string>> headersOf(const json& j) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : j["headers"])
      out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return out;
  }

  kvtest::Child peer;
  std::string base;
  // Carries no deadline of its own; the watchdog test derives one from it.
  Context ctx;
};

// A reader that fails, or ends early, after some bytes.
class ShortReader final : public Reader {
 public:
  ShortReader(std::size_t n, bool failAtEnd) : left_(n), fail_(failAtEnd) {}
  // Hands out at most the `n` bytes given at construction, in pieces no larger than `buf`. After
  // that each call reports the same end: an error with failAtEnd, else 0, the plain end of a
  // reader. Giving it fewer bytes than ReaderBody::size is what makes a body too short.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0) {
      if (fail_) return base::fail("disk on fire");
      return 0;
    }
    const std::size_t n = std::min(left_, buf.size());
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  bool fail_;
};

TEST_F(HttpTest, RequestGoesOutAsBuilt) {
  auto s = session();
  // 3 << 20 is 3145728 bytes, so the body needs many reads and cannot pass by fitting into one
  // buffer.
  const std::string data(3 << 20, 'd');
  StringReader reader(data);
  // The URL holds what a client might tidy up: an escape, a "/../" and an escaped slash in the
  // query. A signature covers these bytes, so any change to them would invalidate it.
  // expectContinue is off here, which is why the peer must see no Expect header below.
  Request req{.method = "PUT",
              .url = base + "/echo/a%20b/../x?q=%2F&e=",
              .headers = {{"Host", "signed.example:80"}, {"X-Empty", ""}, {"X-Inner", "a  b"}},
              .body = ReaderBody{&reader, static_cast<std::int64_t>(data.size())},
              .expectContinue = false};
  auto j = echo(*s, req);
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["target"], "/echo/a%20b/../x?q=%2F&e=");  // no folding of "/../", query as given
  EXPECT_EQ(j["length"], data.size());
  auto hs = headersOf(j);
  auto get = [&](const std::string& n) -> std::optional<std::string> {
    for (auto& [k, v] : hs)
      if (k == n) return v;
    return std::nullopt;
  };
  EXPECT_EQ(get("Host"), "signed.example:80");
  EXPECT_EQ(get("X-Empty"), "");
  EXPECT_EQ(get("X-Inner"), "a  b");
  EXPECT_EQ(get("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(get("Expect"), std::nullopt);
  // The size is declared up front, so the body goes out under Content-Length; a chunked body would
  // show here.
  EXPECT_EQ(get("Transfer-Encoding"), std::nullopt);

  // A POST gets no form content type of libcurl's; HEAD and DELETE work without a body.
  j = echo(*s, Request{.method = "POST", .url = base + "/echo", .body = std::string("<a/>")});
  EXPECT_EQ(get("Content-Type"), std::nullopt);
  for (auto& h : headersOf(j)) EXPECT_NE(h.first, "Content-Type");
  // "<a/>" is four bytes.
  EXPECT_EQ(j["length"], 4);
  auto head = s->Do(ctx, Request{.method = "HEAD", .url = base + "/echo"});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(echo(*s, Request{.method = "DELETE", .url = base + "/echo"})["method"], "DELETE");
}

TEST_F(HttpTest, ResponseStatusHeadersAndPooledConnection) {
  auto s = session();
  auto a = s->Do(ctx, Request{.url = base + "/echo"});
  auto b = s->Do(ctx, Request{.url = base + "/echo"});
  ASSERT_TRUE(a && b);
  // The same port twice, and a request count of 2 on that connection, show that the second request
  // reused the pooled connection.
  EXPECT_EQ(json::parse(a->body)["port"], json::parse(b->body)["port"]);
  EXPECT_EQ(json::parse(b->body)["count"], 2);
  // The lookup ignores case, while the stored names are lower-cased, as the next check shows.
  EXPECT_EQ(FindHeader(a->headers, "CONTENT-TYPE"), "application/json");
  EXPECT_EQ(a->headers.back(), (std::pair<std::string, std::string>{"x-multi", "b"}));

  // 503 is a status that is sent again, but when the attempts run out the last answer comes back
  // as a Response with its body, not as an error.
  auto err = s->Do(ctx, Request{.url = base + "/status/503"});
  ASSERT_TRUE(err) << err.error().text();
  EXPECT_EQ(err->status, 503);
  EXPECT_EQ(err->reason, "Service Unavailable");
  EXPECT_NE(err->body.find("<Code>Oops</Code>"), std::string::npos);

  auto redirect = s->Do(ctx, Request{.url = base + "/redirect"});
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);  // not followed
}

TEST_F(HttpTest, RefusedHeadersSendNothing) {
  auto s = session();
  // Three names that are no token (a space, a colon, empty) and three values that could split the
  // header block (CR, LF, NUL). The NUL case gives its length of 3, because a plain literal would
  // end at "a".
  struct Case {
    std::string name, value;
  } cases[] = {{"a b", "v"},   {"a:b", "v"},   {"", "v"},
               {"ok", "a\rb"}, {"ok", "a\nb"}, {"ok", std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    auto r = s->Do(ctx, Request{.url = base + "/echo", .headers = {{c.name, c.value}}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find("header"), std::string::npos) << r.error().text();
    // The error must not repeat the raw value, or its line break would land in the error text.
    EXPECT_EQ(r.error().text().find("a\nb"), std::string::npos);
  }
  // The peer saw none of them: the next request is the connection's first.
  EXPECT_EQ(echo(*s, Request{.url = base + "/echo"})["count"], 1);
}

TEST_F(HttpTest, ReaderBodyMustDeliverItsSize) {
  auto s = session();
  // The reader has 100 bytes where 1000 are declared. The peer would wait for the other 900, so
  // the request has to fail on the client's side, with both numbers in the text.
  ShortReader shortReader(100, false);
  auto r = s->Do(
      ctx, Request{.method = "PUT", .url = base + "/echo", .body = ReaderBody{&shortReader, 1000}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reader ended after 100 of 1000 bytes");

  ShortReader failing(100, true);
  r = s->Do(ctx,
            Request{.method = "PUT", .url = base + "/echo", .body = ReaderBody{&failing, 1000}});
  ASSERT_FALSE(r);
  // The reader's own error comes through unchanged, without the method and URL that transport
  // errors carry.
  EXPECT_EQ(r.error().text(), "disk on fire");

  // A negative size is refused with its value in the text, whatever the reader holds.
  StringReader none("");
  r = s->Do(ctx, Request{.method = "PUT", .url = base + "/echo", .body = ReaderBody{&none, -1}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("invalid body size -1"), std::string::npos);
}

// Delays of 1 to 2 ms keep the retries quick. The number in a flaky or dropfirst path is how many
// requests fail before one succeeds, so with three attempts flaky2 ends in 200 on the third and
// flaky5 still shows 503.
TEST_F(HttpTest, RetriesSafeRequestsWithinThePolicy) {
  auto s = session(Options{.retry = {.attempts = 3,
                                     .firstDelay = std::chrono::milliseconds(1),
                                     .maxDelay = std::chrono::milliseconds(2)}});
  // The peer counts requests by path and answers under /count with a bare JSON number. Each case
  // needs a path of its own, or its count would include another's requests.
  auto count = [&](const std::string& path) {
    return std::stoi(echo(*s, Request{.url = base + "/count" + path}).dump());
  };
  struct Case {
    const char* what;
    Request req;
    long status;
    int requests;
  } cases[] = {
      {"GET after two 503", Request{.url = base + "/flaky2/get"}, 200, 3},
      {"PUT after two closed connections",
       Request{.method = "PUT", .url = base + "/dropfirst2/put", .body = std::string("abc")}, 200,
       3},
      {"GET gives up after three", Request{.url = base + "/flaky5/get"}, 503, 3},
      {"POST goes once", Request{.method = "POST", .url = base + "/flaky1/post"}, 503, 1},
      {"POST declared repeatable",
       Request{.method = "POST", .url = base + "/flaky1/query", .idempotent = true}, 200, 2},
      {"404 goes once", Request{.url = base + "/nothing/here"}, 404, 1},
  };
  for (auto& c : cases) {
    auto r = s->Do(ctx, c.req);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.what;
    // Cutting off base leaves the path: a case on base + "/flaky2/get" asks for /count/flaky2/get.
    const std::string url = c.req.url;
    EXPECT_EQ(count(url.substr(base.size())), c.requests) << c.what;
  }
  // A stream is retried until its headers are in.
  auto stream = s->Open(ctx, Request{.url = base + "/flaky2/stream"});
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(ReadAll(**stream).value(), "hello");
  // Two refused attempts and the one whose body was read: Open went through the retries before it
  // returned.
  EXPECT_EQ(count("/flaky2/stream"), 3);
  // A reader body is not sent twice: the first closed connection is the answer.
  StringReader reader("abc");
  auto once = s->Do(
      ctx,
      Request{.method = "PUT", .url = base + "/dropfirst1/reader", .body = ReaderBody{&reader, 3}});
  ASSERT_FALSE(once);
  EXPECT_EQ(count("/dropfirst1/reader"), 1);
  // A 400 is repeated only for a code in its body that asks for it, and 501 is not repeated
  // although it is a 5xx.
  EXPECT_TRUE(RetryableResponse(400, "<Error><Code>RequestTimeout</Code></Error>"));
  EXPECT_FALSE(RetryableResponse(400, "<Error><Code>InvalidArgument</Code></Error>"));
  EXPECT_FALSE(RetryableResponse(501, ""));
}

TEST_F(HttpTest, ReaderBodyThatCannotStartOverSaysSo) {
  // With a single attempt the session itself sends nothing again, which leaves libcurl's own
  // resend on a dead pooled connection as the one under test.
  auto s = session(Options{.retry = {.attempts = 1}});
  const std::string data(200000, 'r');
  StringReader first(data);
  // This request succeeds and leaves its connection in the pool, so that the next one becomes the
  // second on it. Without it the peer would have no reason to drop the connection.
  auto a = s->Do(ctx, Request{.method = "PUT",
                              .url = base + "/dropsecond/a",
                              .body = ReaderBody{&first, static_cast<std::int64_t>(data.size())},
                              .expectContinue = false});
  ASSERT_TRUE(a) << a.error().text();
  // The second request of the connection is read and the connection closed: libcurl would send
  // it again, but the reader has been read.
  StringReader second(data);
  auto b = s->Do(ctx, Request{.method = "PUT",
                              .url = base + "/dropsecond/b",
                              .body = ReaderBody{&second, static_cast<std::int64_t>(data.size())},
                              .expectContinue = false});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "PUT \"" + base +
                "/dropsecond/b\": the connection closed after 200000 bytes of the "
                "body, which cannot be sent again (its reader cannot start over)");
  // A memory body starts over.
  auto c = s->Do(
      ctx,
      Request{
          .method = "PUT", .url = base + "/dropsecond/c", .body = data, .expectContinue = false});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->status, 200);
}

TEST_F(HttpTest, WatchdogEndsStalledAndCancelledTransfers) {
  // One attempt each: what is sent again after a watchdog's end is another test's.
  auto s =
      session(Options{.stallTimeout = std::chrono::milliseconds(400), .retry = {.attempts = 1}});
  auto r = s->Do(ctx, Request{.url = base + "/stall"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("stalled"), std::string::npos) << r.error().text();

  // The reader can supply the full 1 << 20 bytes, so an early end of the body cannot be what fails
  // the request.
  ShortReader body(1 << 20, false);
  r = s->Do(ctx,
            Request{.method = "PUT", .url = base + "/stall", .body = ReaderBody{&body, 1 << 20}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("stalled"), std::string::npos) << r.error().text();

  // The headers do arrive here, so Open succeeds and the stall comes out of the read.
  auto stream = s->Open(ctx, Request{.url = base + "/stall-body"});
  ASSERT_TRUE(stream) << stream.error().text();
  auto all = ReadAll(**stream);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().text().find("stalled"), std::string::npos) << all.error().text();

  // The stall limit keeps its default of 60 s, far beyond the 300 ms for the headers, so only the
  // header deadline can end this attempt.
  auto patient = session(
      Options{.responseHeaderTimeout = std::chrono::milliseconds(300), .retry = {.attempts = 1}});
  r = patient->Do(ctx, Request{.url = base + "/stall"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timeout awaiting response headers"), std::string::npos)
      << r.error().text();

  // Default limits, all far longer than 300 ms, so it is the context that ends the transfer.
  // Callers can tell this case by its ETIMEDOUT code.
  auto slow = session();
  auto deadline = ctx.WithTimeout(std::chrono::milliseconds(300));
  r = slow->Do(deadline, Request{.url = base + "/stall"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ETIMEDOUT)) << r.error().text();
  EXPECT_NE(r.error().text().find("context deadline exceeded"), std::string::npos);
}

TEST_F(HttpTest, TransportFailuresNameMethodAndUrlWithoutQueryOrSecrets) {
  auto s = session(Options{.secrets = {"topsecret"}});
  auto r = s->Do(ctx, Request{.url = base + "/cut"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("GET \"" + base + "/cut\": ")) << r.error().text();

  // Two separate protections are checked. "topsecret" sits in the path, which error texts keep, so
  // only the redaction can hide it; "sig=abc" is not among the secrets, so it disappears only
  // because the query is left out.
  r = s->Do(ctx, Request{.method = "PUT", .url = "http://127.0.0.1:1/topsecret?sig=abc"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("topsecret"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("sig=abc"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("PUT \"http://127.0.0.1:1/*****\": "))
      << r.error().text();
}

TEST_F(HttpTest, StreamedBodyArrivesWholeAndCloseAbortsEarly) {
  auto s = session();
  const std::size_t n = 5 << 20;
  auto stream = s->Open(ctx, Request{.url = base + "/big/" + std::to_string(n)});
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ(FindHeader((*stream)->headers(), "content-length"), std::to_string(n));
  std::string got;
  // An odd size that does not divide the body, so reads end at uneven places.
  char buf[777];
  for (;;) {
    auto k = (*stream)->Read(buf);
    ASSERT_TRUE(k) << k.error().text();
    // 0 is the end of the body; other reads may be shorter than the buffer, so only the first *k
    // bytes count.
    if (*k == 0) break;
    got.append(buf, *k);
  }
  ASSERT_EQ(got.size(), n);
  // Byte i of the body is i % 256. A step of 4099 moves the expected value by 3 each time (0, 3,
  // 6, ...), so a lost or repeated piece shows up in the samples after it.
  for (std::size_t i = 0; i < n; i += 4099)
    ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 256) << i;
  EXPECT_TRUE((*stream)->Close());

  // 1 GiB, of which one buffer is read. A read after Close must be an error and not 0, or an
  // aborted body would look like a complete one.
  auto big = s->Open(ctx, Request{.url = base + "/big/" + std::to_string(1u << 30)});
  ASSERT_TRUE(big);
  ASSERT_TRUE((*big)->Read(buf));
  EXPECT_TRUE((*big)->Close());
  EXPECT_FALSE((*big)->Read(buf));

  auto missing = s->Open(ctx, Request{.url = base + "/status/404"});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->status(), 404);
  EXPECT_NE(ReadAll(**missing).value().find("Oops"), std::string::npos);

  // No header ever arrives, so the failure comes from Open itself and there is no stream.
  auto refused = s->Open(ctx, Request{.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("GET \"http://127.0.0.1:1/x\": "))
      << refused.error().text();
}

TEST_F(HttpTest, FixedProxyCarriesEveryRequest) {
  auto s = session(Options{.proxy = "http://user:pw@" + base.substr(7)});
  auto j = echo(*s, Request{.url = "http://kelv-proxied.invalid/echo?x=1"});
  EXPECT_EQ(j["target"], "http://kelv-proxied.invalid/echo?x=1");
  bool auth = false;
  for (auto& [k, v] : headersOf(j)) auth |= k == "Proxy-Authorization";
  EXPECT_TRUE(auth);

  for (const char* bad : {"http://user:pw@exa mple:80", "http://", "ftp://proxy:21", "::"}) {
    auto b = Session::Create(Options{.proxy = bad});
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().text().starts_with("parse \"")) << b.error().text();
    EXPECT_EQ(b.error().text().find("pw"), std::string::npos) << b.error().text();
  }
  // User information ends before the first slash of the path, so the "@" in "x@y" stays.
  EXPECT_EQ(RedactUserInfo("http://u:p@h:1/x@y"), "http://*****@h:1/x@y");
  EXPECT_EQ(RedactUserInfo("http://h:1/x@y"), "http://h:1/x@y");
}

// What people type into a proxy field: without "//", or without a scheme at all. libcurl reads
// such a text as an http proxy, and so does the check.
TEST_F(HttpTest, ProxyTextsWithoutSchemeAreHttpProxies) {
  const std::string hostPort = base.substr(7);
  // The last form looks like a URL with the scheme "localhost", but must be taken as host and
  // port.
  for (const std::string& proxy :
       {hostPort, "user:pw@" + hostPort, "http:user:pw@" + hostPort, "http:/" + hostPort,
        "localhost:" + hostPort.substr(hostPort.find(':') + 1)}) {
    ASSERT_TRUE(ParseProxyUrl(proxy)) << proxy << ": " << ParseProxyUrl(proxy).error().text();
    auto s = session(Options{.proxy = proxy});
    auto j = echo(*s, Request{.url = "http://kelv-proxied.invalid/echo"});
    EXPECT_EQ(j["target"], "http://kelv-proxied.invalid/echo") << proxy;
  }
  // Unusable texts are refused, and the password is not in the error.
  for (const char* bad : {"user:S3cr3t@h:99999", "http:S3cr3t@h:port", "http:127.0.0.1:3128",
                          "S3cr3t@exa mple:1", "/just/a/path", "ftp://u:S3cr3t@h:21"}) {
    auto b = ParseProxyUrl(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().text().find("S3cr3t"), std::string::npos) << b.error().text();
    auto c = Session::Create(Options{.proxy = bad});
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text().find("S3cr3t"), std::string::npos) << c.error().text();
  }
}

TEST(HttpText, UserInfoInEveryFormOfUrl) {
  // Two rows settle the edges: in "u:p@q@h:1" the last "@" ends the user information, and in
  // "h:1?a@b" the "@" belongs to the query, so there is none.
  const std::vector<std::array<std::string_view, 3>> cases{
      // text, user information, redacted text
      {"http://u:p@h:1/x@y", "u:p", "http://*****@h:1/x@y"},
      {"http://h:1/x@y", "", "http://h:1/x@y"},
      {"HTTPS://u@h", "u", "HTTPS://*****@h"},
      {"u:p@h:1", "u:p", "*****@h:1"},
      {"http:u:p@h:1", "u:p", "http:*****@h:1"},
      {"http:/u:p@h:1", "u:p", "http:/*****@h:1"},
      {"socks5h://u:p@h:1", "u:p", "socks5h://*****@h:1"},
      {"user:Pw0nlyLeak@proxy.example:3128", "user:Pw0nlyLeak", "*****@proxy.example:3128"},
      {"u:p@q@h:1", "u:p@q", "*****@h:1"},
      {"proxy.example:3128", "", "proxy.example:3128"},
      {"h:1?a@b", "", "h:1?a@b"},
      {"", "", ""},
  };
  for (const auto& [text, user, redacted] : cases) {
    EXPECT_EQ(UserInfo(text), user) << text;
    EXPECT_EQ(RedactUserInfo(text), redacted) << text;
  }
}

TEST_F(HttpTest, EnvironmentProxyUpperCaseFirstAndNoProxy) {
  // The lower-case variable points at a port where no proxy is expected, so the request succeeds
  // only if the upper-case one wins.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", base.c_str(), 1);
  {
    auto s = session();
    auto j = echo(*s, Request{.url = base + "/echo"});
    EXPECT_EQ(j["target"], base + "/echo");  // absolute form: it went through the proxy
  }
  // HTTP_PROXY is still set, so the plain "/echo" target shows that the exemption overrides it and
  // the peer was reached directly.
  setenv("no_proxy", "127.0.0.1", 1);
  {
    auto s = session();
    EXPECT_EQ(echo(*s, Request{.url = base + "/echo"})["target"], "/echo");
  }
  // The http variables do not apply to https, and SetUp cleared both https ones; the lower-case
  // name then serves alone.
  EXPECT_EQ(ProxyFromEnvironment("https").url, "");
  setenv("https_proxy", "http://lower", 1);
  EXPECT_EQ(ProxyFromEnvironment("https").url, "http://lower");
}

TEST(HttpText, UriEncodeAndDecode) {
  struct Case {
    std::string in, withSlash, noSlash;
  } cases[] = {
      {"a b/c", "a%20b/c", "a%20b%2Fc"},
      {"-._~AZaz09", "-._~AZaz09", "-._~AZaz09"},
      {"+!*'()%=", "%2B%21%2A%27%28%29%25%3D", "%2B%21%2A%27%28%29%25%3D"},
      {"\xc3\xa4", "%C3%A4", "%C3%A4"},
  };
  // Decoding the form without slashes must give the input back. "\xc3\xa4" is one character in
  // UTF-8 but two bytes, and each byte gets its own escape.
  for (const auto& c : cases) {
    EXPECT_EQ(UriEncode(c.in, true), c.withSlash);
    EXPECT_EQ(UriEncode(c.in, false), c.noSlash);
    EXPECT_EQ(UriDecode(c.noSlash), c.in);
  }
  // "zz" is not hexadecimal and "%4" lacks its second digit, so both stay as they are.
  EXPECT_EQ(UriDecode("%zz%4"), "%zz%4");
  EXPECT_TRUE(IsToken("x-amz-meta-Track_1"));
  EXPECT_FALSE(IsToken("a b"));
  EXPECT_FALSE(IsToken("ä"));
}

}  // namespace
}  // namespace kelv::client::http
