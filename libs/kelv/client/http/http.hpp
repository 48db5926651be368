#pragma once
// The HTTP client of the cloud backends (S3, Azure Blob Storage), on libcurl.
//
// One Session per storage client: it owns a libcurl share (connections, DNS and TLS sessions are
// pooled across every request and thread of that client) and the transport settings. Every
// transfer runs under a watchdog that ends it when the caller's context is done, when nothing has
// moved for the stall limit, when a TLS handshake takes too long, when the whole header block of
// the answer is not in by its deadline, or when the body arrives below a floor rate.
//
// A request that may be sent twice (by its method, or as its sender declares) is sent again, up to
// the attempts of the session's RetryPolicy, after a connection error, after an attempt that
// stalled, timed out awaiting its headers or fell below the body's floor rate, and after an answer
// that asks for it (408, 429, 500, 502, 503, 504, throttling codes); each wait honours the context.
// Between attempts the body starts over: a memory body always can; a reader body only while nothing
// of it has been read, so such requests go once (beside libcurl's own resend of an unread body).
//
// The layer never follows redirects (a followed redirect would carry a signature or
// a SAS token to another host), speaks HTTP/1.1 only, sends the path exactly as given (signatures
// cover it), and never turns on libcurl's verbose output. Error texts name the method and the URL
// without its query, and pass through the session's redaction, so no secret reaches them.
//
// The parts a caller may also use alone have headers of their own, which this one includes:
// retry.hpp (what is sent again, and when), redact.hpp (user information and secret forms) and
// proxy.hpp (the environment's proxy, the check of a fixed one).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/error.hpp"
#include "libs/kelv/client/context.hpp"
#include "libs/kelv/client/http/proxy.hpp"
#include "libs/kelv/client/http/redact.hpp"
#include "libs/kelv/client/http/retry.hpp"
#include "libs/kelv/client/reader.hpp"

namespace kelv::client::http {

using namespace std::chrono_literals;

// Ordered header list; names as the caller wrote them on requests, lower-cased on responses.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to ASCII case).
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

// RFC 7230 token: non-empty, tchar only. Header names and metadata names must be one.
bool IsToken(std::string_view name);
// A header value that cannot split the header block: no CR, LF or NUL.
bool IsSafeHeaderValue(std::string_view value);

// Percent-encodes every byte outside A-Za-z0-9-._~ as upper-case %XX; with keepSlash, "/" too
// stays. The form both cloud signatures and their URLs use.
std::string UriEncode(std::string_view text, bool keepSlash);
// Decodes %XX escapes; malformed escapes stay as written.
std::string UriDecode(std::string_view text);

struct Options {
  // Fixed proxy URL; empty: the environment's (see ProxyFromEnvironment).
  std::string proxy{};
  // CA bundle for server certificates; empty: the system's.
  std::string caFile{};
  std::chrono::milliseconds connectTimeout = 30s;  // TCP and TLS together (CURLOPT_CONNECTTIMEOUT)
  std::chrono::seconds keepAlive = 30s;            // TCP keep-alive idle and interval
  long maxIdleConnections = 100;                   // per session
  std::chrono::seconds idleConnectionTimeout =
      60s;  // a pooled connection older than this is not reused
  std::chrono::milliseconds tlsHandshakeTimeout = 10s;  // watchdog: TCP connected, TLS not yet
  // watchdog: the whole header block of the answer must be in this long after the request went out
  std::chrono::milliseconds responseHeaderTimeout = 60s;
  // watchdog: the floor rate of a response body. Fewer than bodyMinRate bytes a second over any
  // bodyRateWindow after the headers (time that the consumer of a streamed body holds things up
  // aside) end the attempt.
  std::int64_t bodyMinRate = 1024;
  std::chrono::milliseconds bodyRateWindow = 30s;
  std::chrono::milliseconds expectContinueTimeout = 10s;  // CURLOPT_EXPECT_100_TIMEOUT_MS
  // watchdog: no byte moved in either direction for this long (while the consumer of a streamed
  // body is not the one holding things up).
  std::chrono::milliseconds stallTimeout = 60s;
  // Texts replaced by "*****" in every error text of the session (keys, tokens).
  std::vector<std::string> secrets{};
  RetryPolicy retry{};
};

// A request body read from a reader: exactly `size` bytes are sent (Content-Length); a reader that
// ends earlier fails the request, and a reader error is returned as it is. Such a body cannot start
// over once read: a request that needs it again fails with an error that says so.
struct ReaderBody {
  Reader* reader = nullptr;
  std::int64_t size = 0;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE, …
  std::string url{};           // already encoded; sent exactly as given
  // Sent in this order. An empty value goes out as "name:" (libcurl would drop it otherwise).
  // A Host entry replaces libcurl's own. Content-Type is empty unless given (libcurl's form type
  // for POST is suppressed).
  Headers headers{};
  std::variant<std::monostate, std::string, ReaderBody> body{};
  // libcurl's "Expect: 100-continue" for large uploads; off sends the body at once.
  bool expectContinue = true;
  // Whether the request may be sent again; unset: GET, HEAD, PUT, DELETE and OPTIONS may, other
  // methods not (a POST that only reads, or that repeats harmlessly, is declared so by its sender).
  std::optional<bool> idempotent{};
  // The most a collected response body may hold (Session::Do). Past it the attempt fails and its
  // connection is dropped.
  std::size_t maxResponseBody = 64u << 20;
  // Whether the whole answer, its body too, is due by the response-header deadline after the
  // request went out: a write's answer is small, and one that trickles in would hold the writer.
  bool wholeAnswerDue = false;
};

// The most the answer to a write (an object, a block, a part, a block list, the completion of a
// multipart upload, a delete) may hold: a few kilobytes of XML at most, where a store that
// answers more is broken or hostile.
inline constexpr std::size_t kWriteAnswerLimit = 64 * 1024;

// Marks `req` as a write: its answer bounded at kWriteAnswerLimit and due whole by the
// response-header deadline.
inline void BoundAsWrite(Request& req) {
  req.maxResponseBody = kWriteAnswerLimit;
  req.wholeAnswerDue = true;
}

struct Response {
  long status = 0;
  std::string reason;  // of the status line
  Headers headers;     // names lower-cased, of the final response (after any 100 Continue)
  std::string body;

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  Response(const Response&) = default;
  Response& operator=(const Response&) = default;
  // A large body gives its memory back to the system when it goes (base::giveBackFreeMemory).
  ~Response();
};

// A response whose body is read as it arrives. Status and headers are known when Open returns.
class Stream : public ReadCloser {
 public:
  virtual long status() const = 0;
  virtual const std::string& reason() const = 0;
  virtual const Headers& headers() const = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Fails on a malformed fixed proxy URL (the ParseProxyUrl error, unwrapped).
  static base::Result<std::shared_ptr<Session>> Create(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the request and collects the whole response, sending it again as the retry policy
  // allows. An error means no HTTP response was had (connection, watchdog, reader); any status is
  // a Response (of the last attempt).
  base::Result<Response> Do(const Context& ctx, const Request& req);

  // Sends the request on a transfer thread of its own and returns once the final response's
  // headers are in (sent again, as Do, while no header has come or the status asks for it); the
  // body is then read from the stream, and a failure after the headers is not retried. Close before
  // the end aborts the transfer. The request (and a ReaderBody's reader) must outlive the stream.
  base::Result<std::unique_ptr<Stream>> Open(const Context& ctx, const Request& req);

  // Replaces every secret of the session in `text` by "*****".
  std::string redact(std::string text) const;

  const Options& options() const { return options_; }

  struct Impl;

 private:
  explicit Session(Options options);
  // One attempt of Do; `retryable` tells whether its connection failure may pass on a second.
  base::Result<Response> doOnce(const Context& ctx, const Request& req, bool& retryable);
  Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelv::client::http
