/*
 * Turns a request's method and path into the handler that answers it, or into a 404 or 405.
 * Registration fills an ordered list of routes, and match walks it from the front and stops at the
 * first route whose pattern fits, so order decides between overlapping patterns. A match points
 * into that list instead of copying the handler, so registration has to be finished before matches
 * are used.
 */
#include "vantel-api/src/server/router/router.hpp"

#include <unistd.h>

namespace vantel_api::server::router {

// The default of -1 means no descriptor is held. Copying is deleted, so one descriptor is not
// closed by two objects.
FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

Response text_response(http::status status, std::string_view content_type, std::string body) {
  Response r;
  r.message.result(status);
  if (!content_type.empty()) r.message.set(http::field::content_type, content_type);
  r.message.body() = std::move(body);
  return r;
}

Response empty_response(http::status status) {
  Response r;
  r.message.result(status);
  return r;
}

// The result views the caller's text, except for the literal "/", so it must not outlive that
// text.
std::string_view target_path(std::string_view target) noexcept {
  if (target.empty()) return target;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority path.
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return target;  // "*" and other forms
    const auto path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] != '/') return "/";
    target.remove_prefix(path_start);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The reference points into routes_ and holds only until the next route is appended. The kind is
// compared too, so an exact and a nested route may share one text.
Router::Route& Router::route_for(std::string pattern, Route::Kind kind) {
  for (Route& r : routes_) {
    if (r.pattern == pattern && r.kind == kind) return r;
  }
  routes_.push_back(Route{std::move(pattern), kind, {}, std::nullopt});
  return routes_.back();
}

void Router::add(std::string pattern, std::vector<http::verb> methods, Handler handler,
                 RouteOptions options) {
  Route::Kind kind = Route::Kind::Exact;
  if (const auto star = pattern.rfind("/*"); star != std::string::npos) {
    kind = Route::Kind::Wildcard;
    pattern.resize(star + 1);  // keeps the "/" before the capture
  }
  Route& route = route_for(std::move(pattern), kind);
  for (http::verb m : methods) route.handlers.push_back(MethodHandler{m, handler, options});
}

void Router::nest(std::string prefix, std::vector<http::verb> methods, Handler handler,
                  RouteOptions options) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  Route& route = route_for(std::move(prefix), Route::Kind::Nest);
  for (http::verb m : methods) route.handlers.push_back(MethodHandler{m, handler, options});
}

void Router::fallback(const std::string& pattern, Handler handler, RouteOptions options) {
  std::string p = pattern;
  Route::Kind kind = Route::Kind::Exact;
  if (const auto star = p.rfind("/*"); star != std::string::npos) {
    kind = Route::Kind::Wildcard;
    p.resize(star + 1);
  }
  route_for(std::move(p), kind).fallback =
      MethodHandler{http::verb::unknown, std::move(handler), options};
}

Router::Match Router::match(http::verb method, std::string_view path) const {
  Match m;
  for (const Route& r : routes_) {
    std::string_view capture;
    switch (r.kind) {
      case Route::Kind::Exact:
        if (path != r.pattern) continue;
        break;
      case Route::Kind::Wildcard:
        if (!path.starts_with(r.pattern)) continue;
        capture = path.substr(r.pattern.size());
        break;
      case Route::Kind::Nest:
        // Past this test, a path that starts with the pattern is longer than it, so reading the
        // character behind the prefix stays in range.
        if (path == r.pattern) {
          capture = "/";
        } else if (path.starts_with(r.pattern) && path[r.pattern.size()] == '/') {
          capture = path.substr(r.pattern.size());
        } else {
          continue;
        }
        break;
    }
    m.capture = std::string(capture);
    const http::verb wanted = method == http::verb::head ? http::verb::get : method;
    // A route with its own HEAD handler takes HEAD itself.
    for (const MethodHandler& h : r.handlers) {
      if (h.method == method) {
        m.handler = &h.handler;
        m.body_limit = h.options.body_limit;
        m.failure = h.options.failure;
        return m;
      }
    }
    for (const MethodHandler& h : r.handlers) {
      if (h.method == wanted) {
        m.handler = &h.handler;
        m.body_limit = h.options.body_limit;
        m.failure = h.options.failure;
        return m;
      }
    }
    if (r.fallback) {
      m.handler = &r.fallback->handler;
      m.body_limit = r.fallback->options.body_limit;
      m.failure = r.fallback->options.failure;
      return m;
    }
    // The path fitted, so the search ends here with 405 and later routes are not tried.
    m.status = http::status::method_not_allowed;
    for (const MethodHandler& h : r.handlers) {
      if (!m.allow.empty()) m.allow += ',';
      m.allow += http::to_string(h.method);
      if (h.method == http::verb::get) m.allow += ",HEAD";
    }
    return m;
  }
  return m;
}

}  // namespace vantel_api::server::router
