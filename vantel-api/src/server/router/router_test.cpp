// Route matching: patterns, captures, methods, fallbacks and the path part of a target.
#include "vantel-api/src/server/router/router.hpp"

#include <gtest/gtest.h>

namespace vantel_api::server::router {
namespace {

// The number is ignored and the coroutine is never run here: the tests only need a Handler that is
// not empty.
Handler tagged(int) {
  return [](RouteRequest&) -> asio::awaitable<Response> {
    co_return empty_response(http::status::ok);
  };
}

TEST(Router, Matching) {
  Router r;
  Handler get = tagged(1), put = tagged(2), fallback = tagged(3), ui = tagged(4), note = tagged(5);
  // The three add calls and the fallback share one stored pattern and so extend a single route.
  // The limit belongs to each handler, not to the route: GET and PUT carry 1,000,000 bytes, while
  // DELETE and the fallback carry none.
  r.add("/config/rest/*path", {http::verb::get}, get, {1'000'000});
  r.add("/config/rest/*path", {http::verb::put}, put, {1'000'000});
  r.add("/config/rest/*path", {http::verb::delete_}, get);
  r.fallback("/config/rest/*path", fallback);
  r.add("/config/notification", {http::verb::get}, note);
  r.nest("/config/web-ui", {http::verb::get}, ui);

  struct Case {
    http::verb method;
    std::string path;
    // Only compared with 0, so 1 stands for whichever handler was found.
    int found;  // 0: none
    std::string capture;
    unsigned status;
    std::string allow;
    bool limited;
  };
  // PATCH has no handler on the wildcard route and reaches its fallback, hence found without a
  // limit. POST on the notification route has no fallback to reach, hence 405.
  const std::vector<Case> cases = {
      {http::verb::get, "/config/rest/net/v1", 1, "net/v1", 404, "", true},
      {http::verb::head, "/config/rest/", 1, "", 404, "", true},
      {http::verb::put, "/config/rest/a", 1, "a", 404, "", true},
      {http::verb::delete_, "/config/rest/a", 1, "a", 404, "", false},
      {http::verb::patch, "/config/rest/a//b", 1, "a//b", 404, "", false},
      {http::verb::get, "/config/rest", 0, "", 404, "", false},
      {http::verb::get, "/config/restx", 0, "", 404, "", false},
      {http::verb::get, "/config/notification", 1, "", 404, "", false},
      {http::verb::get, "/config/notification/", 0, "", 404, "", false},
      {http::verb::post, "/config/notification", 0, "", 405, "GET,HEAD", false},
      {http::verb::get, "/config/web-ui", 1, "/", 404, "", false},
      {http::verb::head, "/config/web-ui/a/b.js", 1, "/a/b.js", 404, "", false},
      {http::verb::post, "/config/web-ui/index.html", 0, "", 405, "GET,HEAD", false},
      {http::verb::get, "/config/web-uix", 0, "", 404, "", false},
      {http::verb::get, "/", 0, "", 404, "", false},
  };
  for (const auto& c : cases) {
    const auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.handler != nullptr, c.found != 0) << c.path;
    // Capture and limit are compared only for a found handler, status and Allow only without one.
    // The 404 in the found rows is therefore just a filler.
    if (m.handler != nullptr) {
      EXPECT_EQ(m.capture, c.capture) << c.path;
      EXPECT_EQ(m.body_limit.has_value(), c.limited) << c.path;
    } else {
      EXPECT_EQ(static_cast<unsigned>(m.status), c.status) << c.path;
      EXPECT_EQ(m.allow, c.allow) << c.path;
    }
  }
}

// Covers origin form, absolute form with and without a path, "*" and the empty target, which comes
// back empty.
TEST(Router, TargetPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b?x=1", "/a/b"},
      {"/a#f", "/a"},
      {"http://host:80/config/rest/x?y", "/config/rest/x"},
      {"http://host", "/"},
      {"http://host?q", "/"},
      {"*", "*"},
      {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(target_path(target), path) << target;
}

}  // namespace
}  // namespace vantel_api::server::router
