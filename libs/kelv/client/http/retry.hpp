#pragma once
// When a failed request goes out again and how long the session waits first: the one place that
// names attempts, delays and the answers that ask for another attempt. The session (http.hpp)
// runs the attempts; what it sends again is decided here.

#include <chrono>
#include <string_view>

namespace kelv::client::http {

using namespace std::chrono_literals;

struct Request;

// How often and how soon a failed request goes out again. The wait before attempt n+1 is
// firstDelay doubled n-1 times, at most maxDelay, of which a random part up to a half is taken
// off so that clients that failed together do not return together.
struct RetryPolicy {
  int attempts = 4;  // the first one included; 1 sends every request once
  std::chrono::milliseconds firstDelay = 200ms;
  std::chrono::milliseconds maxDelay = 1s;
};

// The wait before attempt `attempt` + 1 (attempt counts from 1), its random part taken off.
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int attempt);

// Whether the request may be sent a second time: as its sender declares, else by its method (GET,
// HEAD, PUT, DELETE, OPTIONS). Never with a reader body, which cannot start over.
bool Repeatable(const Request& req);

// Whether an answer asks for the request to be sent again: its status, or for a 400 the
// throttling and timeout codes of an XML error body.
bool RetryableResponse(long status, std::string_view body);

}  // namespace kelv::client::http
