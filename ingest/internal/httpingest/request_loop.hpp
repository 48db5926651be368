#pragma once
// The destination management requests behind the FastCGI endpoint: one loop thread takes one
// request body at a time, runs it (create, list, delete a destination; set the proxy) and hands
// back exactly one reply to the request that brought the body.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "ingest/pkg/ingest/destinations/destination_factory.hpp"
#include "libs/base/error.hpp"

namespace kelv::ingest::httpingest {

struct CgiInternalResponse {
  std::string Result;        // "SUCCESS" or "ERROR"
  std::string JsonResponse;  // compact JSON
};

// "apiVersion", "context" and "method" must be texts, checked in that order.
base::Result<void> IsRequestFormattedOk(const nlohmann::json& request);

// One body, start to end: parse, check, dispatch, reply.
CgiInternalResponse HandleRequestBody(DestinationFactory& factory, std::string_view body);

// The loop thread. Submit blocks until the loop has answered this body; bodies are answered one
// at a time, in the order they arrive, so every caller gets the reply to its own body.
class RequestLoop {
 public:
  explicit RequestLoop(DestinationFactory& factory);
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  CgiInternalResponse Submit(std::string body);

 private:
  void run();

  DestinationFactory& factory;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::promise<CgiInternalResponse>>> queue;
  bool stopping = false;
  std::thread loop;
};

}  // namespace kelv::ingest::httpingest
