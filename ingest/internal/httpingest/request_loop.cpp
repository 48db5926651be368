/*
 * Turns one JSON request body into one reply, and answers such bodies one after another on a
 * single thread. Submit queues a body with a promise under the mutex; run takes the oldest pair,
 * calls HandleRequestBody without the lock and fulfils the promise the submitter is waiting on.
 * HandleRequestBody parses and checks the body, picks a handler by method name and wraps the
 * handler's Outcome with the request's own apiVersion, context and method. Failures outside a
 * handler get a short error object instead of that envelope.
 */
#include "ingest/internal/httpingest/request_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"

namespace kelv::ingest::httpingest {

namespace {

using Json = nlohmann::json;
// Replies keep the field order of the records inside; every map level is written sorted.
using Ordered = nlohmann::ordered_json;

// What a handler gives back: ok selects SUCCESS or ERROR, and data goes into the reply in both
// cases.
struct Outcome {
  bool ok;
  Ordered data;
};

// For failures that have no envelope. The key is "Error" here but "error" in fail(), whose object
// sits under "data", so a client finds the text in two places. If the text cannot be serialized,
// "{}" keeps the reply valid JSON.
CgiInternalResponse errorReply(const std::string& text) {
  return {"ERROR", CompactJson(Json{{"Error", text}}).value_or("{}")};
}

Outcome fail(const std::string& text) { return {false, Ordered{{"error", text}}}; }

Outcome handleCreateRequest(DestinationFactory& f, const Json& request) {
  // The Uploader is attached by CreateDestination before the destination enters the store.
  auto d = f.CreateDestination(request);
  if (!d) {
    std::string text = fmt::format("Could not create destination, {}", d.error().text());
    Log()->Warning("{}", text);
    return fail(text);
  }
  return {true, Ordered{{"id", (*d)->GetTargetId()}}};
}

Outcome handleListRequest(DestinationFactory& f) {
  auto ids = f.Store.ListDestinationIds();
  Ordered list = Ordered::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Log()->Debug("ListDest Pair {} {}", i, ids[i]);
    auto d = f.Store.GetDestination(ids[i]);
    // The ids came from an earlier call, so a lookup can still come back empty. One such gap
    // refuses the whole list rather than sending it short.
    if (!d) {
      Log()->Warning("Destination set corrupted");
      return fail("Destination set corrupted");
    }
    // Starting from an object makes a destination with no settings appear as {} and not as null.
    Ordered c = Ordered::object();
    for (auto& [k, v] : d->GetConfiguration(true)) c[k] = v;  // the map iterates sorted
    list.push_back(std::move(c));
  }
  return {true, Ordered{{"destinations", std::move(list)}}};
}

// Compares the whole key after lowering its case, so "SasToken" matches but "mySasToken" does not.
// Entries in the table must be lower case, or they can never match.
bool isSecretKey(std::string_view key) {
  static constexpr std::string_view kSecrets[] = {"sastoken", "accountkey", "sastokenuri",
                                                  "notused3"};
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kSecrets), std::end(kSecrets), lower) != std::end(kSecrets);
}

constexpr std::size_t kMaxLogged = 2048;
constexpr int kMaxLoggedDepth = 16;

// The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
// throw while a log line is being built.
std::string jsonText(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Compact JSON of `j` appended to `out`, with secret members (matched as the records match keys,
// without regard to case) as "*****" and every other text without its user information, as a
// proxy URL would be. Written only up to about kMaxLogged bytes and kMaxLoggedDepth levels: the
// request comes from outside.
void appendMasked(const Json& j, std::string& out, int depth) {
  // A soft limit: it is tested before a value is written, so one long string can overshoot it.
  // maskedRequest makes the exact cut.
  if (out.size() > kMaxLogged) return;
  // The request itself is depth 0, so containers from depth 17 on become "...". This bounds the
  // recursion however deeply a body nests.
  if (depth > kMaxLoggedDepth && (j.is_object() || j.is_array())) {
    out += "\"...\"";
    return;
  }
  if (j.is_object()) {
    out += '{';
    for (auto it = j.begin(); it != j.end() && out.size() <= kMaxLogged; ++it) {
      if (it != j.begin()) out += ',';
      out += jsonText(it.key());
      out += ':';
      // A secret holding an object or array is masked whole, without descending. A null stays
      // visible, which tells an unset secret from a set one.
      if (isSecretKey(it.key()) && !it->is_null()) {
        out += jsonText(std::string(kMasked));
      } else {
        appendMasked(*it, out, depth + 1);
      }
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (auto it = j.begin(); it != j.end() && out.size() <= kMaxLogged; ++it) {
      if (it != j.begin()) out += ',';
      appendMasked(*it, out, depth + 1);
    }
    out += ']';
  } else if (j.is_string()) {
    out += jsonText(RedactProxy(j.get_ref<const std::string&>()));
  } else {
    out += jsonText(j);
  }
}

// The request as a log line shows it: secrets masked, cut to a bounded length.
std::string maskedRequest(const Json& request) {
  std::string text;
  appendMasked(request, text, 0);
  if (text.size() > kMaxLogged) {
    text.resize(kMaxLogged);
    // Not in the middle of a UTF-8 sequence.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
      text.pop_back();
    // Drops the lead byte left without its continuation bytes: with E2 82 at the cut, 82 goes in
    // the loop above and E2 here. A character that just fitted is dropped too.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    text += "...";
  }
  return text;
}

// The returned pointer refers into request and is valid only while that object lives unchanged. A
// missing "params" and one that is not an object both give nullptr.
const Json* paramsOf(const Json& request) {
  auto p = request.find("params");
  if (p == request.end() || !p->is_object()) {
    Log()->Warning("Could not parse params");
    Log()->Debug("{}", maskedRequest(request));
    return nullptr;
  }
  return &*p;
}

Outcome handleDeleteRequest(DestinationFactory& f, const Json& request) {
  const Json* params = paramsOf(request);
  if (params == nullptr) return fail("Could not parse params");
  auto id = params->find("id");
  if (id == params->end() || !id->is_string()) {
    Log()->Warning("Could not parse destination id");
    return fail("Could not parse destination id");
  }
  const std::string text = id->get<std::string>();
  if (auto r = f.Store.RemoveDestination(text); !r) {
    std::string t = fmt::format("Could not remove dest {}", text);
    Log()->Warning("{}", t);
    return fail(t);
  }
  return {true, Ordered{{"id", text}}};
}

Outcome handleSetProxyRequest(const Json& request) {
  const Json* params = paramsOf(request);
  if (params == nullptr) return fail("Could not parse params");
  auto url = params->find("url");
  if (url == params->end() || !url->is_string()) {
    Log()->Warning("Could not read the proxy url from the request");
    return fail("Could not read the proxy url from the request");
  }
  if (auto r = SetIngestProxy(url->get<std::string>(), true); !r) return fail(r.error().text());
  // The reply may reach a browser's page: a password in the proxy never does.
  return {true, Ordered{{"url", RedactProxy(GetIngestProxy())}}};
}

}  // namespace

// The first bad key decides the message. This must pass before dispatch, because HandleRequestBody
// then reads the three fields with get<std::string>(), which throws on another type.
base::Result<void> IsRequestFormattedOk(const nlohmann::json& request) {
  for (const char* key : {"apiVersion", "context", "method"}) {
    auto it = request.find(key);
    if (it == request.end()) return base::failf("{} key is absent", key);
    if (!it->is_string()) return base::failf("the value of {} is not a string", key);
  }
  return {};
}

CgiInternalResponse HandleRequestBody(DestinationFactory& factory, std::string_view body) {
  // The last argument turns off exceptions, so malformed text comes back as a discarded value.
  auto request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    Log()->Warning("Could not unmarshal the json blob");
    return errorReply("Could not unmarshal the json blob");
  }
  if (auto ok = IsRequestFormattedOk(request); !ok) {
    Log()->Warning("Cgi request not properly formatted: {}", ok.error().text());
    return errorReply(ok.error().text());
  }
  const std::string method = request["method"].get<std::string>();
  Outcome out;
  // The prefix decides, so "create" and all longer names starting with it go to the factory, which
  // receives the whole request.
  if (method.size() > 5 && method.starts_with("create")) {
    out = handleCreateRequest(factory, request);
  } else if (method == "listDestinations") {
    out = handleListRequest(factory);
  } else if (method == "deleteDestination") {
    out = handleDeleteRequest(factory, request);
  } else if (method == "setProxy") {
    out = handleSetProxyRequest(request);
  } else {
    std::string text = fmt::format("Method {} not implemented yet", method);
    Log()->Warning("{}", text);
    return errorReply(text);
  }
  // Ordered keeps insertion order, so the fields are added alphabetically to keep this level
  // sorted. A new field belongs at its sorted place.
  Ordered reply = Ordered::object();
  reply["apiVersion"] = request["apiVersion"].get<std::string>();
  reply["context"] = request["context"].get<std::string>();
  reply["data"] = std::move(out.data);
  reply["method"] = method;
  auto text = CompactJson(reply);
  // The handler has already run here, so this error does not mean that a create or delete was
  // undone.
  if (!text) {
    Log()->Warning("serialize response failure: {}", text.error().text());
    return errorReply(text.error().text());
  }
  return {out.ok ? "SUCCESS" : "ERROR", std::move(*text)};
}

// The thread starts using the mutex, condition and queue at once; it works because loop is the
// last member declared and so is constructed after them.
RequestLoop::RequestLoop(DestinationFactory& f) : factory(f), loop([this] { run(); }) {}

RequestLoop::~RequestLoop() {
  {
    // Setting the flag under the lock keeps run from missing it between testing its condition and
    // going to sleep.
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  loop.join();
}

// Must not be called from the loop thread, which would then wait for itself.
CgiInternalResponse RequestLoop::Submit(std::string body) {
  std::future<CgiInternalResponse> reply;
  {
    std::lock_guard lk(mu);
    queue.emplace_back(std::move(body), std::promise<CgiInternalResponse>());
    // Taken while the lock is held: afterwards back() may be another caller's entry, or the loop
    // may already have removed this one.
    reply = queue.back().second.get_future();
  }
  cv.notify_one();
  return reply.get();
}

void RequestLoop::run() {
  for (;;) {
    std::pair<std::string, std::promise<CgiInternalResponse>> item;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return stopping || !queue.empty(); });
      // An empty queue after the wait means stopping is set. Bodies still queued at shutdown are
      // answered first, so their submitters are not left with a broken promise.
      if (queue.empty()) return;
      item = std::move(queue.front());
      queue.pop_front();
    }
    item.second.set_value(HandleRequestBody(factory, item.first));
  }
}

}  // namespace kelv::ingest::httpingest
