#pragma once
// The HTTP router of vantel-service and the types every route handler sees.
//
// A handler is a coroutine on the server's I/O threads:
//
//   router.add("/config/discover/*path", {http::verb::get},
//              [state](RouteRequest& req) -> asio::awaitable<Response> {
//                co_return text_response(http::status::ok, "text/plain", req.path);
//              });
//
// Patterns: an exact path ("/config/notification"); a prefix with a capture of the rest
// ("/config/rest/*path": the text after "/config/rest/", slashes included, empty for
// "/config/rest/"); or a nested folder (`nest`: the prefix itself and everything below it, the
// capture being the rest of the path beginning with "/", "/" when nothing remains). Routes are
// tried in registration order; the path matched is the path part of the request target, as
// received (not decoded). GET routes also answer HEAD: the session drops the body.
//
// A route without a handler for the request's method answers with its fallback when it has one,
// else 405 with an Allow header naming the route's methods. No route: 404 with an empty body.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantel_api::server::router {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using RequestMessage = http::request<http::string_body>;
using ResponseMessage = http::response<http::string_body>;

// What reading the request body gave. Routes without a body limit never read it.
enum class BodyStatus {
  NotRead,   // the route reads no body; a body the client sent ends the connection afterwards
  Read,      // the whole body is in the message
  TooLarge,  // over the route's limit (or unreadable): the body is not in the message
};

struct RouteRequest {
  RequestMessage message;  // the body is filled only with BodyStatus::Read
  std::string path;        // the route's capture
  BodyStatus body = BodyStatus::NotRead;
  // For a handler that waits long: watches the client for as long as the handle it gives is
  // held, and runs `gone` on the handler's executor once the client has closed or reset its
  // connection (within a second), unless the handle has been let go by then; a client that only
  // shut its sending side down still reads its answer and is not gone. A client seen gone gets
  // no answer: the session ends the connection once the handler returns. Only while the handler
  // runs; empty when nothing watches the client.
  std::function<std::shared_ptr<void>(std::function<void()> gone)> client_gone;
  // Gives the body's share of the bodies' budget back, for a handler that goes on long after
  // the body has been parsed and checked (a backend call that may wait); the session gives it
  // back when the handler returns in any case. Empty when the body holds no share.
  std::function<void()> let_go_of_body;
};

// A connection, over TCP or a Unix domain socket alike: one stream type, so that the sessions'
// code (the HTTP session, the WebSocket endpoint, the library's templates under them) is built
// once and not once per kind of socket; what differs between the two is the kernel's.
using ConnectionStream = beast::basic_stream<asio::generic::stream_protocol>;
// The connection of an upgraded request, which then belongs to the handler.
using AnyStream = ConnectionStream;

// The size of the reads of a file body.
inline constexpr std::size_t kFileChunk = 65536;

// A file part the session sends after the header, read in chunks on the blocking pool unless it
// is held in memory.
struct FileBody {
  int fd = -1;  // owned: closed by the session
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The first bytes from `offset` on, when the handler has read them already (at most
  // kFileChunk): the session sends them before it reads on.
  std::vector<char> first;
  // The whole file, when it is in memory (`fd` is then -1): the part is
  // held[offset, offset + length), sent in one write with the header.
  std::shared_ptr<const std::string> held;
  FileBody() = default;
  FileBody(int f, std::uint64_t off, std::uint64_t len) : fd(f), offset(off), length(len) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Response {
  ResponseMessage message;
  // When set, the body of `message` is empty and these bytes are sent instead; the
  // Content-Length header is set by whoever set it.
  std::shared_ptr<FileBody> file;
  // When set, the session writes nothing: it hands the request, the connection and the bytes
  // the client sent right behind the request (already read, possibly empty) over and ends. Used
  // by the WebSocket endpoint.
  std::function<void(RequestMessage, AnyStream, std::string)> upgrade;
};

using Handler = std::function<asio::awaitable<Response>(RouteRequest&)>;

// A response with a body (content type set when `content_type` is not empty).
Response text_response(http::status status, std::string_view content_type, std::string body);
Response empty_response(http::status status);

// The path part of a request target: origin form up to "?" or "#"; in absolute form
// ("http://host/x?y") the path after the authority ("/" when there is none); "*" stays "*".
std::string_view target_path(std::string_view target) noexcept;

struct RouteOptions {
  // Bodies of this route are read up to this many bytes; none: the body is not read.
  std::optional<std::uint64_t> body_limit;
  // The answer when the handler throws; none: 500 with an empty body.
  Response (*failure)() = nullptr;
};

class Router {
 public:
  // Adds handlers for `methods` on `pattern`. A pattern added again extends the same route.
  void add(std::string pattern, std::vector<http::verb> methods, Handler handler,
           RouteOptions options = {});
  // The folder form of a pattern: the prefix and every path below it.
  void nest(std::string prefix, std::vector<http::verb> methods, Handler handler,
            RouteOptions options = {});
  // Answers every method of `pattern` that has no handler of its own.
  void fallback(const std::string& pattern, Handler handler, RouteOptions options = {});

  struct Match {
    const Handler* handler = nullptr;  // null: answer `status` with an empty body
    std::string capture;
    std::optional<std::uint64_t> body_limit;
    Response (*failure)() = nullptr;
    http::status status = http::status::not_found;
    std::string allow;  // for 405
  };
  Match match(http::verb method, std::string_view path) const;

 private:
  struct MethodHandler {
    http::verb method;
    Handler handler;
    RouteOptions options;
  };
  struct Route {
    std::string pattern;  // prefix for wildcard and nest routes
    enum class Kind { Exact, Wildcard, Nest } kind = Kind::Exact;
    std::vector<MethodHandler> handlers;
    std::optional<MethodHandler> fallback;
  };
  Route& route_for(std::string pattern, Route::Kind kind);
  std::vector<Route> routes_;
};

}  // namespace vantel_api::server::router
