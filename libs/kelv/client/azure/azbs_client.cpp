/*
 * Talks to the Blob service over HTTP: each operation is described by an Op, which State::build
 * turns into a URL with headers and a credential, and State::call sends and checks against its
 * documented status. Get opens a stream instead, and reads it through a reader that checks the
 * length. The factory validates the settings, gathers the secrets to hide and picks one
 * credential. List, Remove and SqlQuery deliver through channels fed by detached threads, which
 * hold what they need by shared pointer or by value and can thus outlive the client.
 */
#include "libs/kelv/client/azure/azbs_client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pugixml.hpp>

#include <charconv>
#include <sstream>
#include <thread>

#include "libs/kelv/client/azure/answers.hpp"
#include "libs/kelv/client/azure/query_answer.hpp"
#include "libs/kelv/client/azure/shared_key.hpp"
#include "libs/kelv/client/azure/token_credential.hpp"
#include "libs/kelv/client/fs/csvparser/plain_csv.hpp"

namespace kelv::client::azure {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// 256 MiB. A query answer is held in memory whole, so it needs a bound, but a wider one than the
// 64 MiB `call` uses by default.
constexpr std::size_t kQueryAnswerLimit = std::size_t{256} << 20;

// Lets the requests go through the Sender interface whether they use a real HTTP session or a
// sender given in the settings.
class SessionSender final : public Sender {
 public:
  explicit SessionSender(std::shared_ptr<http::Session> s) : s_(std::move(s)) {}
  base::Result<http::Response> Do(const Context& ctx, const http::Request& req) override {
    return s_->Do(ctx, req);
  }
  base::Result<std::unique_ptr<http::Stream>> Open(const Context& ctx,
                                                   const http::Request& req) override {
    return s_->Open(ctx, req);
  }

 private:
  std::shared_ptr<http::Session> s_;
};

// One operation before it becomes an HTTP request.
struct Op {
  // Appears in error texts and is looked up in successStatus, so a write must be spelt as in that
  // table; any other name is expected to answer 200.
  const char* name;
  std::string method;
  std::string container;  // empty: the account
  // Looked at only when `container` is set.
  std::string blob;       // empty: the container
  Params params;
  // `build` moves these and the body into the request, so an Op can be built once.
  http::Headers headers;
  std::string body;
  std::optional<bool> idempotent{};  // unset: by the method
};

// The service puts lines such as RequestId after its message; only the text before the first CR or
// LF goes into an error.
std::string firstLine(std::string_view s) {
  if (auto nl = s.find_first_of("\r\n"); nl != std::string_view::npos) s = s.substr(0, nl);
  return std::string(s);
}

// The status each operation documents for success. Any other, a 2xx with an error body from a
// proxy or a captive portal included, is an error.
long successStatus(std::string_view op) {
  for (const auto& [name, status] : {std::pair<std::string_view, long>{"CreateContainer", 201},
                                     {"PutBlob", 201},
                                     {"PutBlock", 201},
                                     {"PutBlockList", 201},
                                     {"DeleteContainer", 202},
                                     {"DeleteBlob", 202}}) {
    if (op == name) return status;
  }
  return 200;  // ListContainers, ListBlobs, GetBlob, GetBlobProperties, QueryBlobContents
}

}  // namespace

// Everything the operations need, shared between the client and its background threads. The
// factory fills it before the client exists; after that only the counters change through the
// client's methods.
struct AzbsClient::State {
  std::string account;
  std::string serviceUrl;
  std::string origin;    // scheme://host[:port]
  std::string basePath;  // path of the service URL without its trailing "/"
  // The factory fills one of `sas`, `key` and `bearer`, preferring them in that order, and `build`
  // chooses the authorization by which one is set.
  std::string sas;
  std::string key;  // decoded account key (Shared Key)
  std::shared_ptr<ClientSecretCredential> bearer;
  std::shared_ptr<Sender> sender;
  std::shared_ptr<http::Session> session;  // null with a sender of the caller's
  std::vector<std::string> secrets;        // longest first
  int removeWorkers = kDefaultRemoveWorkers;
  // In bytes; an upload larger than this is cut into blocks of `blockSize`.
  std::int64_t singlePutLimit = 0;
  std::int64_t blockSize = 0;

  // One count per call of the public operation (per key for deletions), however many requests it
  // takes.
  StatCounter listContainers, createContainer, deleteContainer, getBlob, listBlobs, putBlob,
      deleteBlob, queryBlobContents, getBlopProperties;

  // Replaces known secrets in an error text by asterisks. The error helpers below pass their
  // finished text through here, so new error paths that quote URLs or answers should do the same.
  std::string redact(std::string text) const {
    auto scrub = [&](const std::string& s) {
      if (s.size() < 4) return;  // too short to be a secret, and would mangle the text
      for (std::size_t p; (p = text.find(s)) != std::string::npos;)
        text.replace(p, s.size(), "*****");
    };
    for (const auto& s : secrets) scrub(s);
    if (bearer) {
      // Asked for at each call rather than copied into `secrets` by the factory.
      for (const auto& s : bearer->secrets()) scrub(s);
    }
    // The session's own list also holds the proxy's user information.
    if (session) text = session->redact(std::move(text));
    return text;
  }

  // Puts the request together in a fixed order: URL, headers, credential, body. The signature
  // covers the headers gathered so far and the body's size, so anything added to them later would
  // not be covered. With base path "/acct", container "c" and the parameter restype=container, the
  // URL ends in /acct/c?restype=container.
  base::Result<http::Request> build(const Context& ctx, Op& op) const {
    http::Request req;
    req.method = op.method;
    std::string path = basePath;
    if (!op.container.empty()) {
      path += '/';
      path += http::UriEncode(op.container, false);
      if (!op.blob.empty()) {
        path += '/';
        path += http::UriEncode(op.blob, true);
      }
    } else if (path.empty()) {
      // A request to the account itself, with no base path, still needs a path to send and to
      // sign.
      path = "/";
    }
    // The SAS comes first and goes in as it stands, being a ready query string; encoding it again
    // would spoil its signature. The operation's own parameters are encoded and joined to it.
    std::string query = sas;
    for (const auto& [n, v] : op.params) {
      if (!query.empty()) query += '&';
      query += http::UriEncode(n, false);
      query += '=';
      query += http::UriEncode(v, false);
    }
    req.url = origin + path + (query.empty() ? "" : "?" + query);
    req.headers.emplace_back("x-ms-date", HttpDate(std::chrono::system_clock::now()));
    req.headers.emplace_back("x-ms-version", std::string(kApiVersion));
    for (auto& h : op.headers) req.headers.push_back(std::move(h));
    if (!key.empty()) {
      // Holds pointers to the parameters and the headers, and takes the body size before the body
      // is moved out below.
      const SignedRequest sr{op.method, path, &op.params, &req.headers, op.body.size()};
      req.headers.emplace_back("Authorization",
                               "SharedKey " + account + ":" + Sign(key, StringToSign(account, sr)));
    } else if (bearer) {
      // May have to log in first, so it takes the caller's context. A failure is reported under
      // the name of the operation that needed the token.
      auto token = bearer->Token(ctx);
      if (!token) return base::fail(redact(fmt::format("{}: {}", op.name, token.error().text())));
      req.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    // PUT and POST get a body even when it is empty, as creating a container does.
    if (!op.body.empty() || op.method == "PUT" || op.method == "POST")
      req.body = std::move(op.body);
    // The body goes at once, as the service's own clients send it: a proxy or server that never
    // answers "100 Continue" would otherwise hold every upload for the expect-continue timeout.
    req.expectContinue = false;
    return req;
  }

  // Prefixes the operation and hides secrets in the text; the original error is passed along as
  // the second argument.
  base::Error transportError(const char* op, const base::Error& e) const {
    return base::Error(redact(fmt::format("{}: {}", op, e.text())), e);
  }

  // Builds texts such as "CreateContainer: 409 ContainerAlreadyExists: The specified container
  // already exists." Parts that are absent are left out.
  base::Error serviceError(const char* op, const http::Response& r) const {
    const ServiceError se = ParseServiceError(r.body);
    std::string code = se.code;
    // The header wins over the code in the body. For a HEAD request it is the only source, since
    // the answer has no body.
    if (auto h = http::FindHeader(r.headers, "x-ms-error-code"); h && !h->empty())
      code = std::string(*h);
    std::string text = fmt::format("{}: {}", op, r.status);
    if (!code.empty()) text += " " + code;
    if (const std::string msg = firstLine(se.message); !msg.empty()) text += ": " + msg;
    // The HTTP reason phrase stands in only when the service gave neither code nor message.
    if (code.empty() && se.message.empty() && !r.reason.empty()) text += " " + r.reason;
    return base::Error(redact(std::move(text)));
  }

  // Sends the operation; any status but the operation's own success status is an error. A write
  // (a status other than 200 documents its success) has a small answer, due whole by the
  // response-header deadline; a read's answer is bounded by `maxBody`.
  base::Result<http::Response> call(const Context& ctx, Op op,
                                    std::size_t maxBody = 64u << 20) const {
    // Takes the headers and body out of `op`; its name and `idempotent` are still intact for the
    // lines below.
    auto req = build(ctx, op);
    if (!req) return std::unexpected(req.error());
    req->maxResponseBody = maxBody;
    if (successStatus(op.name) != 200) http::BoundAsWrite(*req);
    req->idempotent = op.idempotent;
    auto resp = sender->Do(ctx, *req);
    if (!resp) return std::unexpected(transportError(op.name, resp.error()));
    if (resp->status != successStatus(op.name))
      return std::unexpected(serviceError(op.name, *resp));
    return resp;
  }

  // Does not count the deletion; Remove does that when it takes the key.
  base::Result<void> removeBlob(const Context& ctx, const std::string& bucket,
                                const std::string& key) const {
    auto r = call(ctx, Op{"DeleteBlob", "DELETE", bucket, key, {}, {}, {}});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Defined further down, after blockId, which it needs.
  base::Result<void> upload(const Context& ctx, const std::string& bucket, const std::string& key,
                            std::string data, const http::Headers& props) const;
};

namespace {

// The body of a whole blob: as long as its Content-Length says, or an error at its end (when the
// answer announces a length).
class BlobReader final : public ReadCloser {
 public:
  BlobReader(std::unique_ptr<http::Request> req, std::unique_ptr<http::Stream> st,
             std::optional<std::int64_t> length)
      : req_(std::move(req)), st_(std::move(st)), length_(length) {}
  ~BlobReader() override {
    if (st_) (void)st_->Close();
  }
  // Keeps a running total and compares it with the announced length. With 10 announced, an end
  // after 7 bytes is an error, and so is a total of 12. Without an announced length the end of the
  // stream is taken as it comes.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = st_->Read(buf);
    // A read into an empty buffer gives 0 bytes without being at the end, and must not be mistaken
    // for a short answer.
    if (!n || buf.empty()) return n;
    got_ += static_cast<std::int64_t>(*n);
    if (length_ && (got_ > *length_ || (*n == 0 && got_ < *length_))) {
      return base::failf("GetBlob: the answer held {} bytes{} of the {} it announced", got_,
                         got_ > *length_ ? " or more" : "", *length_);
    }
    return n;
  }
  base::Result<void> Close() override { return st_->Close(); }

 private:
  std::unique_ptr<http::Request> req_;  // the stream reads it while it runs
  // Declared after `req_`, so it is destroyed before the request it reads.
  std::unique_ptr<http::Stream> st_;
  std::optional<std::int64_t> length_;
  std::int64_t got_ = 0;
};

// The Content-Length of an answer, when it has one that is a number.
std::optional<std::int64_t> contentLength(const http::Headers& headers) {
  auto v = http::FindHeader(headers, "content-length");
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Trailing characters, an overflow or a negative number count as no length, which turns off the
  // check in BlobReader.
  if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

// The whole object in one buffer. The size the caller announces is only a first guess at the
// buffer (the data is read to its end whatever it says): one allocation, filled in place, with no
// copy through a bounce buffer and no regrowth, which on a device costs more than the upload.
base::Result<std::string> readWhole(Reader& r, std::int64_t sizeHint) {
  // Bounds the first allocation at 256 MiB plus one byte, whatever size is announced. Larger data
  // is still read, through the doubling below.
  constexpr std::size_t kMaxGuess = std::size_t{256} << 20;
  // The extra byte matters when the hint is exact: for 4 bytes the buffer holds 5, so after the
  // data there is room for one more Read, which returns 0 and ends the loop without growing. With
  // no hint the start is 64 KiB.
  std::size_t cap = sizeHint > 0
                        ? std::min<std::size_t>(static_cast<std::size_t>(sizeHint), kMaxGuess) + 1
                        : 64 * 1024;
  std::string out;
  std::size_t len = 0;
  std::optional<base::Error> failure;
  for (bool done = false; !done;) {
    // Growing keeps the `len` bytes already read, and the returned value becomes the string's
    // size. The callback must not throw, or the behaviour is undefined; this is why a read error
    // is set aside in `failure` and returned after the loop.
    out.resize_and_overwrite(cap, [&](char* p, std::size_t n) {
      while (len < n) {
        auto got = r.Read(std::span<char>(p + len, n - len));
        if (!got) {
          failure = std::move(got.error());
          done = true;
          break;
        }
        // Zero bytes mark the end of the data.
        if (*got == 0) {
          done = true;
          break;
        }
        len += *got;
      }
      return len;
    });
    // Has an effect only if the buffer filled up before the end: 64 KiB, then 128 KiB, and so on.
    cap *= 2;
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// The service wants block ids in Base64 and of equal length within a blob. Ten digits with leading
// zeros keep them so: "block-0000000000", "block-0000000001".
std::string blockId(std::size_t i) { return EncodeBase64(fmt::format("block-{:010}", i)); }

}  // namespace

// Stores the data with one PutBlob or as blocks. If a block fails, the block list is not sent, so
// the blocks staged so far do not become the blob.
base::Result<void> AzbsClient::State::upload(const Context& ctx, const std::string& bucket,
                                             const std::string& key, std::string data,
                                             const http::Headers& props) const {
  // Data of exactly the limit still goes in one request, as does an empty object.
  if (static_cast<std::int64_t>(data.size()) <= singlePutLimit) {
    http::Headers hs{{"x-ms-blob-type", "BlockBlob"}};
    hs.insert(hs.end(), props.begin(), props.end());
    auto r = call(ctx, Op{"PutBlob", "PUT", bucket, key, {}, std::move(hs), std::move(data)});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // Too large for one request: staged blocks, then the block list that commits them.
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // At least 1, as the factory sees to; a step of 0 would keep the loop from ending. For 1001
  // bytes and blocks of 300 the offsets are 0, 300, 600 and 900, and substr cuts the last block to
  // 101.
  const auto step = static_cast<std::size_t>(blockSize);
  for (std::size_t off = 0, i = 0; off < data.size(); off += step, ++i) {
    const std::string id = blockId(i);
    auto r = call(ctx, Op{"PutBlock",
                          "PUT",
                          bucket,
                          key,
                          {{"comp", "block"}, {"blockid", id}},
                          {},
                          data.substr(off, step)});
    if (!r) return std::unexpected(r.error());
    // The list sets the order of the blocks in the blob, so ids are added in the order of the
    // data.
    list += "<Latest>" + id + "</Latest>";
  }
  list += "</BlockList>";
  // Content type and metadata belong to the blob and not to a block, so they go with the request
  // that commits it.
  auto r = call(
      ctx, Op{"PutBlockList", "PUT", bucket, key, {{"comp", "blocklist"}}, props, std::move(list)});
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---------------------------------------------------------------------------------------------

base::Result<std::shared_ptr<Client>> NewAzureBSClient(
    const std::string& accountName, const std::string& accountKey, const std::string& sasToken,
    const std::string& proxyUrl, const std::string& serviceUrl, int removeWorkers) {
  // The settings not passed here, such as upload sizes and authority host, keep their defaults.
  Settings s;
  s.accountName = accountName;
  s.accountKey = accountKey;
  s.sasToken = sasToken;
  s.proxyUrl = proxyUrl;
  s.serviceUrl = serviceUrl;
  s.removeWorkers = removeWorkers;
  auto c = NewAzureBSClient(std::move(s));
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<Client>(std::move(*c));
}

// Checks the settings and builds the client, returning the first problem found. The order counts:
// the secrets must be complete before the session gets its copy, and the sender must exist before
// the login credential that uses it.
base::Result<std::shared_ptr<AzbsClient>> NewAzureBSClient(Settings settings) {
  auto st = std::make_shared<AzbsClient::State>();
  // The account name; it is needed for the default service URL and for signing.
  if (settings.accountName.empty()) return base::fail("empty account name");
  st->account = settings.accountName;
  // The service URL (by default the account's host under the blob domain), cut into origin and
  // base path.
  st->serviceUrl = settings.serviceUrl.empty()
                       ? "https://" + settings.accountName + "." + settings.blobDomain + "/"
                       : settings.serviceUrl;
  {
    const std::string_view u = st->serviceUrl;
    const auto scheme = u.find("://");
    const bool web = u.starts_with("http://") || u.starts_with("https://");
    const auto hostEnd =
        scheme == std::string_view::npos ? u.npos : u.find_first_of("/?#", scheme + 3);
    const std::string_view host = scheme == std::string_view::npos
                                      ? std::string_view()
                                      : u.substr(scheme + 3, hostEnd - (scheme + 3));
    if (!web || host.empty() || (hostEnd != u.npos && u[hostEnd] != '/')) {
      // The text is cut at the "?" and stripped of user information, since either could carry a
      // credential.
      return base::failf("invalid service URL \"{}\": want http(s)://host[:port][/path]",
                         http::RedactUserInfo(u.substr(0, u.find('?'))));
    }
    st->origin = std::string(u.substr(0, hostEnd));
    std::string path = hostEnd == u.npos ? std::string() : std::string(u.substr(hostEnd));
    while (path.ends_with('/')) path.pop_back();
    // Trailing slashes are gone, so `build` can put one "/" before the container; a bare "/" has
    // become empty.
    st->basePath = std::move(path);
  }
  // The secrets every error text is cleaned of, then the HTTP sender with its proxy.
  auto secret = [&](std::string_view s) {
    for (auto& form : http::SecretForms(s)) st->secrets.push_back(std::move(form));
  };
  if (!settings.sasToken.empty()) {
    secret(settings.sasToken);
    // Goes through the token's fields and registers the value of `sig` on its own as well, so that
    // it is hidden even where a text quotes it without the rest of the token.
    for (std::string_view rest = settings.sasToken; !rest.empty();) {
      const auto amp = rest.find('&');
      const std::string_view kv = rest.substr(0, amp);
      if (kv.starts_with("sig=")) secret(kv.substr(4));
      rest = amp == rest.npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  if (!settings.accountKey.empty()) secret(settings.accountKey);
  // Longest first, so that a secret holding another is replaced whole.
  std::stable_sort(st->secrets.begin(), st->secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (settings.sender) {
    if (!settings.proxyUrl.empty()) {
      // With a sender of the caller's the proxy is not applied, but a malformed proxy URL is still
      // refused.
      if (auto p = http::ParseProxyUrl(settings.proxyUrl); !p) return std::unexpected(p.error());
    }
    st->sender = settings.sender;
  } else {
    http::Options o = settings.transport;
    // Proxy, CA file and secrets from the settings replace whatever `transport` holds for them.
    o.proxy = settings.proxyUrl;
    o.caFile = settings.caFile;
    o.secrets = st->secrets;
    auto session = http::Session::Create(std::move(o));
    if (!session) return std::unexpected(session.error());
    // Copied here before the next line moves the same pointer into the sender.
    st->session = *session;
    st->sender = std::make_shared<SessionSender>(std::move(*session));
  }
  // The credential: the SAS token, else Shared Key signing, else the client-secret login.
  if (!settings.sasToken.empty()) {
    st->sas = settings.sasToken;
  } else if (!settings.accountKey.empty()) {
    // Decoded now, so that a key that is not Base64 fails when the client is built and not at the
    // first request.
    auto key = DecodeBase64(settings.accountKey);
    if (!key) return std::unexpected(key.error());
    st->key = std::move(*key);
  } else {
    // The login goes through the same sender as the storage requests, and so through the same
    // proxy and CA file.
    auto cred = ClientSecretCredential::FromEnvironment(settings.authorityHost, st->sender);
    if (!cred) return std::unexpected(cred.error());
    st->bearer = std::move(*cred);
  }
  // The number of workers a prefix removal runs with, and the upload sizes.
  if (settings.removeWorkers > kMaxRemoveWorkers) {
    return base::failf("requested number of remove workers exceeded maximum ({})",
                       kMaxRemoveWorkers);
  }
  // Too many workers is an error, whereas 0 or a negative number just selects the default.
  st->removeWorkers = settings.removeWorkers < 1 ? kDefaultRemoveWorkers : settings.removeWorkers;
  st->singlePutLimit = settings.singlePutLimit;
  st->blockSize = std::max<std::int64_t>(settings.blockSize, 1);
  return std::make_shared<AzbsClient>(std::move(st));
}

AzbsClient::AzbsClient(std::shared_ptr<State> state) : s_(std::move(state)) {}
AzbsClient::~AzbsClient() = default;

int AzbsClient::removeWorkers() const { return s_->removeWorkers; }
const std::string& AzbsClient::serviceUrl() const { return s_->serviceUrl; }

// Lists the containers whose names start with `bucket` and looks for an exact match: for "ab" the
// service may also return "abx". The result is given after the last page. A credential that may
// not list containers gets an error, not false.
base::Result<bool> AzbsClient::BucketExists(const Context& ctx, const std::string& bucket) {
  // Counted before the first request, so a failed call counts and further pages do not.
  s_->listContainers.add();
  std::string marker;
  bool found = false;
  for (;;) {
    Params ps{{"comp", "list"}, {"prefix", bucket}};
    if (!marker.empty()) ps.emplace_back("marker", marker);
    auto r = s_->call(ctx, Op{"ListContainers", "GET", "", "", std::move(ps), {}, {}});
    if (!r) return std::unexpected(r.error());
    auto page = ParseContainerPage(r->body);
    if (!page) return std::unexpected(base::Error::wrap("ListContainers", page.error()));
    for (const auto& n : page->names) found = found || n == bucket;
    if (page->nextMarker.empty()) return found;
    marker = std::move(page->nextMarker);
  }
}

base::Result<void> AzbsClient::Copy(const Context&, const std::string&, const std::string&,
                                    const std::string&) {
  return {};
}

// A container that already exists is an error, as the service answers 409 where 201 is expected.
base::Result<void> AzbsClient::CreateBucket(const Context& ctx, const std::string& bucket) {
  s_->createContainer.add();
  auto r =
      s_->call(ctx, Op{"CreateContainer", "PUT", bucket, "", {{"restype", "container"}}, {}, {}});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> AzbsClient::RemoveBucket(const Context& ctx, const std::string& bucket) {
  s_->deleteContainer.add();
  auto r = s_->call(
      ctx, Op{"DeleteContainer", "DELETE", bucket, "", {{"restype", "container"}}, {}, {}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns once the headers are in; the body is streamed by the reader, so a connection that breaks
// off later shows up as an error of Read.
base::Result<std::unique_ptr<ReadCloser>> AzbsClient::Get(const Context& ctx,
                                                          const std::string& bucket,
                                                          const std::string& key) {
  s_->getBlob.add();
  Op op{"GetBlob", "GET", bucket, key, {}, {}, {}};
  auto req = s_->build(ctx, op);
  if (!req) return std::unexpected(req.error());
  // The stream refers to the request while it runs. On the heap the request keeps its address when
  // ownership passes to the BlobReader.
  auto owned = std::make_unique<http::Request>(std::move(*req));
  auto st = s_->sender->Open(ctx, *owned);
  if (!st) return std::unexpected(s_->transportError(op.name, st.error()));
  // The whole blob: a Get that asks for no range takes a 200 only. A 206 (a part of the blob, which
  // a proxy's cache may answer with) would pass a part off as the whole object.
  if ((*st)->status() != 200) {
    // Gathers the streamed failure into a plain response, so that serviceError can word it like
    // those of the other operations.
    http::Response r;
    r.status = (*st)->status();
    r.reason = (*st)->reason();
    r.headers = (*st)->headers();
    char buf[4096];
    // Stops once 64 KiB are in, so that an endless error body cannot fill the memory. A read error
    // here merely ends the text early.
    while (r.body.size() < 64 * 1024) {
      auto n = (*st)->Read(buf);
      if (!n || *n == 0) break;
      r.body.append(buf, *n);
    }
    (void)(*st)->Close();
    return std::unexpected(s_->serviceError(op.name, r));
  }
  const auto length = contentLength((*st)->headers());
  return std::make_unique<BlobReader>(std::move(owned), std::move(*st), length);
}

// Returns the channel at once; a detached thread fetches page after page. The consumer sees
// objects, possibly one final error, and then the close.
ChannelPtr<ListResult> AzbsClient::List(const Context& ctx, const std::string& bucket,
                                        const std::string& prefix, bool recursive,
                                        bool withMetadata) {
  auto q = MakeChannel<ListResult>(kListQueueCapacity);
  // The state is captured by shared pointer and the arguments by value, since the client and the
  // caller's strings may be gone while the thread still runs.
  std::thread([s = s_, ctx, q, bucket, prefix, recursive, withMetadata] {
    std::string marker;
    for (;;) {
      Params ps{{"restype", "container"}, {"comp", "list"}};
      if (!prefix.empty()) ps.emplace_back("prefix", prefix);
      // The service then folds deeper names into prefixes: under "a/", the blob "a/p/1" is
      // reported as "a/p/".
      if (!recursive) ps.emplace_back("delimiter", "/");
      if (withMetadata) ps.emplace_back("include", "metadata");
      if (!marker.empty()) ps.emplace_back("marker", marker);
      auto r = s->call(ctx, Op{"ListBlobs", "GET", bucket, "", std::move(ps), {}, {}});
      base::Result<BlobPage> page = r ? ParseBlobPage(r->body) : std::unexpected(r.error());
      // Only a parse error needs the operation's name added; an error from `call` already starts
      // with it.
      if (!page && r) page = std::unexpected(base::Error::wrap("ListBlobs", page.error()));
      if (!page) {
        (void)q->send(ListResult{{}, page.error()}, ctx);
        break;
      }
      // Once a send fails nobody takes the results any more: the remaining ones are skipped and no
      // further page is fetched.
      bool gone = false;
      for (auto& b : page->blobs)
        gone = gone || !q->send(ListResult{std::move(b), std::nullopt}, ctx);
      // Prefixes appear as objects of size 0 whose key ends in the delimiter. They follow the
      // blobs of their page, so the two kinds are not merged into one sorted order.
      for (auto& p : page->prefixes)
        gone = gone || !q->send(ListResult{ObjectInfo{std::move(p), 0, "", {}}, std::nullopt}, ctx);
      if (gone || page->nextMarker.empty()) break;
      marker = std::move(page->nextMarker);
    }
    // OpenSSL's per-thread state goes before the consumer learns that the task is over.
    OPENSSL_thread_stop();
    q->close();
  }).detach();
  s_->listBlobs.add();
  return q;
}

// Checks the reader and all metadata first, then reads the data whole, then uploads. A refused
// name or value thus leaves the reader untouched and the service unasked.
base::Result<void> AzbsClient::Put(const Context& ctx, const std::string& bucket,
                                   const std::string& key, std::int64_t size, Reader* reader,
                                   const PutObjectOptions* options) {
  if (reader == nullptr) return std::unexpected(InvalidReaderError());
  http::Headers props;
  props.emplace_back("x-ms-blob-content-type", options == nullptr || options->ContentType.empty()
                                                   ? std::string(kDefaultContentType)
                                                   : options->ContentType);
  if (options != nullptr) {
    for (const auto& [k, v] : options->Metadata) {
      auto name = MetadataName(k);
      if (!name) return std::unexpected(name.error());
      if (auto c = CheckMetadataValue(k, v); !c) return std::unexpected(c.error());
      // A track entry "1_channel" becomes the header x-ms-meta-_1_channel.
      props.emplace_back("x-ms-meta-" + *name, v);
    }
  }
  // `size` is just a hint for the buffer; what the reader delivers up to its end is what gets
  // stored.
  auto data = readWhole(*reader, size);
  if (!data) return std::unexpected(data.error());
  auto r = s_->upload(ctx, bucket, key, std::move(*data), props);
  // Reached whether or not the upload worked, so failed uploads count, while refused metadata and
  // read errors do not.
  s_->putBlob.add();
  return r;
}

// Deletes the keys received from `keys` with a pool of workers and returns a channel of failures.
// The caller must close `keys`: the workers end, and the returned channel closes, only after that.
ChannelPtr<base::Error> AzbsClient::Remove(const Context& ctx, const std::string& bucket,
                                           ChannelPtr<std::string> keys) {
  auto errs = MakeChannel<base::Error>(1);
  auto jobs = MakeChannel<std::string>(1);
  std::vector<std::thread> workers;
  for (int i = 0; i < s_->removeWorkers; ++i) {
    workers.emplace_back([s = s_, ctx, bucket, jobs, errs] {
      bool stopped = false;
      while (auto k = jobs->recv()) {
        // A stopped worker keeps taking keys without deleting them, so that the thread handing
        // them out is not left waiting with a full channel.
        if (stopped) continue;
        if (auto r = s->removeBlob(ctx, bucket, *k); !r) {
          (void)errs->send(r.error());
          // A failure alone does not stop the worker; it goes on to the next key unless the
          // context is done as well.
          stopped = ctx.Done();
        }
      }
      // Runs before the thread is joined, and hence before the consumer sees the error channel
      // close.
      OPENSSL_thread_stop();
    });
  }
  std::thread([s = s_, keys, jobs, errs, workers = std::move(workers)]() mutable {
    while (auto k = keys->recv()) {
      // Counts a key when it is handed out, whatever becomes of the deletion.
      s->deleteBlob.add();
      (void)jobs->send(std::move(*k));
    }
    // The order is needed: closing `jobs` lets the workers finish, joining waits for their last
    // errors, and only then may `errs` be closed.
    jobs->close();
    for (auto& w : workers) w.join();
    errs->close();
  }).detach();
  return errs;
}

// Waits for the complete answer, so a refused query is returned directly as an error. Reading the
// rows is left to a thread, whose errors arrive as the last item in the channel.
base::Result<ChannelPtr<SelectResult>> AzbsClient::SqlQuery(
    const Context& ctx, const std::string& bucket, const std::string& key,
    const std::vector<std::string>& conditions) {
  // Building the body with pugixml escapes characters such as "<" and "&" that a condition may
  // contain.
  pugi::xml_document doc;
  auto qr = doc.append_child("QueryRequest");
  qr.append_child("QueryType").text().set("SQL");
  qr.append_child("Expression")
      .text()
      .set(SelectQueryText("SELECT * FROM BlobStorage", conditions).c_str());
  std::ostringstream body;
  doc.save(body, "", pugi::format_raw | pugi::format_no_declaration);

  s_->queryBlobContents.add();
  auto r = s_->call(ctx,
                    Op{"QueryBlobContents",
                       "POST",
                       bucket,
                       key,
                       {{"comp", "query"}},
                       {{"Content-Type", "application/xml; charset=UTF-8"}},
                       body.str(),
                       true},  // a query only reads: it may be sent again
                    kQueryAnswerLimit);
  if (!r) return std::unexpected(r.error());
  auto answer = QueryAnswer::Open(std::move(r->body));
  if (!answer) return std::unexpected(answer.error());
  auto q = MakeChannel<SelectResult>(kSelectQueueCapacity);
  std::thread([ctx, q, a = std::make_shared<QueryAnswer>(std::move(*answer))]() mutable {
    {
      // The inner block ends before q->close(), so the result text and the parser are freed by the
      // time the consumer sees the end.
      auto data = a->ReadResultData();
      a.reset();  // the answer is not needed once its rows are out
      if (!data) {
        (void)q->send(SelectResult{{}, data.error()}, ctx);
      } else {
        csvparser::Parser p(csvparser::ResultDialect(), *data);
        for (;;) {
          // Three outcomes: an error, an empty optional at the end of the rows, or a row to pass
          // on.
          auto row = p.next();
          if (!row) {
            (void)q->send(SelectResult{{}, base::Error::wrap("query result", row.error())}, ctx);
            break;
          }
          if (!*row || !q->send(SelectResult{std::move(**row), std::nullopt}, ctx)) break;
        }
      }
    }
    q->close();
  }).detach();
  return q;
}

// Reads size, content type and metadata from the headers of a HEAD request. The key in the result
// is the one passed in.
base::Result<ObjectInfo> AzbsClient::Stat(const Context& ctx, const std::string& bucket,
                                          const std::string& key) {
  s_->getBlopProperties.add();
  auto r = s_->call(ctx, Op{"GetBlobProperties", "HEAD", bucket, key, {}, {}, {}});
  if (!r) return std::unexpected(r.error());
  ObjectInfo info;
  info.Key = key;
  if (auto len = http::FindHeader(r->headers, "content-length")) {
    std::from_chars(len->data(), len->data() + len->size(), info.Size);
  }
  info.ContentType = std::string(http::FindHeader(r->headers, "content-type").value_or(""));
  for (const auto& [n, v] : r->headers) {
    // 10 is the length of "x-ms-meta-". The match is case-sensitive and so counts on header names
    // in lower case; the remainder is lower-cased, which gives the same names as a listing.
    if (n.starts_with("x-ms-meta-")) info.Metadata[LowerCase(n.substr(10))] = v;
  }
  return info;
}

// Writes one entry per counter, zeros included. The names are compared literally in the tests, so
// changing one here means changing it there.
void AzbsClient::Statistics(StringMap& stats, std::string_view prefix) {
  WriteStatistics(stats, prefix,
                  {{"Azbs.ListContainers", &s_->listContainers},
                   {"Azbs.CreateContainer", &s_->createContainer},
                   {"Azbs.DeleteContainer", &s_->deleteContainer},
                   {"Azbs.GetBlob", &s_->getBlob},
                   {"Azbs.ListBlobs", &s_->listBlobs},
                   {"Azbs.PutBlob", &s_->putBlob},
                   {"Azbs.DeleteBlob", &s_->deleteBlob},
                   {"Azbs.QueryBlobContents", &s_->queryBlobContents},
                   {"Azbs.GetBlopProperties", &s_->getBlopProperties}});
}

}  // namespace kelv::client::azure
