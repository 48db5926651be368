/*
 * Carries out object store operations over the S3 REST protocol. An operation describes its
 * request as a Call, build() signs it and turns it into an http::Request, and the session either
 * returns the whole answer or opens it as a stream. Put reads ahead to choose between a single
 * request and putMultipart, which creates, fills and completes an upload or drops it. List, Remove
 * and SqlQuery return a channel at once and fill it from a detached thread that closes it at the
 * end. Failed statuses are turned into errors by responseError, which redacts the server's text.
 */
#include "libs/kelv/client/s3/s3_client.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <thread>

#include "libs/kelv/client/s3/event_stream.hpp"

namespace kelv::client::s3 {

namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
constexpr std::size_t kMaxErrorBody = 64 * 1024;

bool isSuccess(long status) { return status >= 200 && status < 300; }

// Keys and prefixes of a listing asked for with encoding-type=url: "+" is a space, %XX a byte.
std::string formDecode(std::string_view s) {
  // The pluses go first, so that an encoded one survives: "a+b%2Bc" becomes "a b%2Bc" and then "a
  // b+c". The other way round it would end as "a b c".
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return http::UriDecode(plus);
}

bool validLabel(std::string_view l) {
  // The emptiness test must stay first, since front() and back() of an empty view are undefined.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A host the endpoint may name: a domain name, a dotted IPv4 address or a bracketed IPv6 one.
bool validHost(std::string_view h) {
  // Checks the characters and asks for a colon, not the full address grammar: "[::1]" passes,
  // "[abc]" does not.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    auto in = h.substr(1, h.size() - 2);
    return !in.empty() && in.find(':') != std::string_view::npos &&
           std::all_of(in.begin(), in.end(), [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
  }
  if (h.size() > 253) return false;
  // Needs a non-empty host, which NewAWSS3Client has made sure of. One trailing dot is the root of
  // a full domain name: "a.b." is checked as "a.b", while "a.." keeps an empty label and fails.
  if (h.back() == '.') h.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const auto dot = h.find('.', start);
    if (!validLabel(
            h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A missing child reads as an empty string, because pugixml answers lookups on absent nodes with
// null nodes. Callers test for empty instead of for presence.
std::string childText(const pugi::xml_node& n, const char* name) {
  return n.child(name).text().as_string();
}

// Reads what a failed streamed response still has to say, within bounds.
std::string drain(http::Stream& s) {
  std::string body;
  char buf[8192];
  // The bound is tested before each read, so the last read can pass it by less than one buffer. A
  // read error ends the loop like the end of the body does, and what arrived before it is kept.
  while (body.size() < kMaxErrorBody) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  (void)s.Close();
  return body;
}

}  // namespace

S3Client::S3Client(std::shared_ptr<http::Session> session, Credentials creds, std::string scheme,
                   std::string endpoint, Settings settings)
    : session_(std::move(session)),
      creds_(std::move(creds)),
      scheme_(std::move(scheme)),
      endpoint_(std::move(endpoint)),
      settings_(std::move(settings)) {}

base::Result<std::shared_ptr<S3Client>> NewAWSS3Client(const std::string& accessKey,
                                                       const std::string& secretKey,
                                                       const std::string& sessionToken,
                                                       const std::string& host, std::uint64_t port,
                                                       bool useTLS, const std::string& proxyUrl,
                                                       S3Client::Settings settings) {
  if (accessKey.empty()) return base::fail("empty user name");
  if (host.empty()) return base::fail("empty host name");
  if (port > 65535) return base::fail("invalid port number");
  // The port is part of the endpoint even when it is the scheme's default. build() uses this one
  // string for both the signature and the URL.
  const std::string endpoint = fmt::format("{}:{}", host, port);
  settings.http.proxy = proxyUrl;
  // The secrets must be in the settings before Session::Create receives them. Both are added in
  // the forms SecretForms gives, not just as typed.
  for (const auto* s : {&secretKey, &sessionToken}) {
    for (auto& form : http::SecretForms(*s)) settings.http.secrets.push_back(std::move(form));
  }
  auto session = http::Session::Create(settings.http);
  if (!session) return std::unexpected(session.error());
  if (!validHost(host)) {
    return base::fail(base::Error::wrap(
        "failed to create S3 client",
        base::Error(fmt::format("Endpoint: {} does not follow ip address or domain name standards.",
                                endpoint))));
  }
  // List and Remove call shared_from_this(), so the client has to be owned by a shared_ptr from
  // the start.
  return std::make_shared<S3Client>(std::move(*session),
                                    Credentials{accessKey, secretKey, sessionToken},
                                    useTLS ? "https" : "http", endpoint, std::move(settings));
}

// Turns a Call into a signed request. The bucket goes into the path, not into the host name:
// bucket "b" and key "x" give "/b/x", and an empty key gives "/b", the bucket itself.
http::Request S3Client::build(const Call& call) const {
  std::string path = "/" + call.bucket;
  if (!call.key.empty()) path += "/" + http::UriEncode(call.key, true);
  SignInput in{call.method,  endpoint_,        path,           call.query,
               call.headers, call.payloadHash, settings_.now()};
  Signature sig = Sign(creds_, in);
  http::Request req;
  req.method = call.method;
  // The URL takes the query string that Sign returned, not one built anew from call.query: another
  // order or encoding of the parameters would not match the signature.
  req.url = fmt::format("{}://{}{}{}{}", scheme_, endpoint_, path, sig.query.empty() ? "" : "?",
                        sig.query);
  req.headers = std::move(sig.headers);
  // Without a secret the request goes out anonymously: nothing that claims a signature.
  if (anonymous()) req.headers.pop_back();
  req.body = call.body;
  req.expectContinue = call.expectContinue;
  req.idempotent = call.idempotent;
  // A limit of 0 leaves the request as it is. The call's own limit is set after BoundAsWrite so
  // that it has the last word.
  if (call.writeAnswerLimit > 0) {
    http::BoundAsWrite(req);
    req.maxResponseBody = call.writeAnswerLimit;
  }
  // Runs last, so the observer gets the request signed and with its limits. The bytes sendBytes
  // adds later are not in it.
  if (settings_.observe) settings_.observe(req);
  return req;
}

base::Result<http::Response> S3Client::send(const Context& ctx, const Call& call) {
  return session_->Do(ctx, build(call));
}

// Sends `bytes` as the body without copying them and gives them back afterwards, on failure too.
// `call` must not carry a payload hash of its own making: the body is attached after signing, so
// both callers use kUnsignedPayload.
base::Result<http::Response> S3Client::sendBytes(const Context& ctx, const Call& call,
                                                 std::string& bytes) {
  http::Request req = build(call);
  req.body = std::move(bytes);
  auto r = session_->Do(ctx, req);
  // The request was passed to Do without a move, so its body still holds the string. putMultipart
  // fills the same allocation with the next part.
  bytes = std::move(std::get<std::string>(req.body));
  return r;
}

base::Result<std::unique_ptr<http::Stream>> S3Client::open(const Context& ctx, const Call& call) {
  return session_->Open(ctx, build(call));
}

// Prefers the <Error> document of the body: code "NoSuchKey" and message "Gone" give "NoSuchKey:
// Gone", and one of the two alone stands by itself. With neither, or with a body that is not such
// a document, the status line is used, as in "503 Service Unavailable".
base::Error S3Client::responseError(long status, const std::string& reason,
                                    const std::string& body) const {
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    if (auto err = doc.child("Error"); err) {
      const std::string code = childText(err, "Code"), msg = childText(err, "Message");
      if (!code.empty() || !msg.empty()) {
        if (msg.empty()) return base::Error(session_->redact(code));
        if (code.empty()) return base::Error(session_->redact(msg));
        return base::Error(session_->redact(fmt::format("{}: {}", code, msg)));
      }
    }
  }
  return base::Error(session_->redact(reason.empty() ? fmt::format("{}", status)
                                                     : fmt::format("{} {}", status, reason)));
}

base::Result<bool> S3Client::BucketExists(const Context& ctx, const std::string& bucket) {
  // Counts operations, not HTTP requests: a List of many pages or a Put in many parts adds one.
  // Failed operations count too.
  apiRequests_.add();
  auto r = send(ctx, Call{.method = "HEAD", .bucket = bucket, .key = ""});
  if (!r) return std::unexpected(r.error());
  if (r->status == 200) return true;
  // A missing bucket is an answer here, not an error. Any other status than 200 and 404, such as
  // 403, leaves the question open and is returned as an error.
  if (r->status == 404) return false;
  // The answer to a HEAD has no body, so the status line is all there is to report.
  return std::unexpected(responseError(r->status, r->reason, ""));
}

base::Result<void> S3Client::CreateBucket(const Context& ctx, const std::string& bucket) {
  apiRequests_.add();
  auto r = send(ctx, Call{.method = "PUT",
                          .bucket = bucket,
                          .key = "",
                          .writeAnswerLimit = http::kWriteAnswerLimit});
  if (!r) return std::unexpected(r.error());
  if (!isSuccess(r->status)) return std::unexpected(responseError(r->status, r->reason, r->body));
  return {};
}

base::Result<void> S3Client::RemoveBucket(const Context& ctx, const std::string& bucket) {
  apiRequests_.add();
  auto r = send(ctx, Call{.method = "DELETE",
                          .bucket = bucket,
                          .key = "",
                          .writeAnswerLimit = http::kWriteAnswerLimit});
  if (!r) return std::unexpected(r.error());
  // S3 answers a deletion with 204, so the whole 2xx range has to count as success.
  if (!isSuccess(r->status)) return std::unexpected(responseError(r->status, r->reason, r->body));
  return {};
}

// Copies within one bucket on the server; no object data passes through the client. The source
// travels in a header, which build() hands to Sign with the rest of the call.
base::Result<void> S3Client::Copy(const Context& ctx, const std::string& bucket,
                                  const std::string& srcKey, const std::string& dstKey) {
  auto r = send(
      ctx,
      Call{.method = "PUT",
           .bucket = bucket,
           .key = dstKey,
           .headers = {{"x-amz-copy-source", "/" + bucket + "/" + http::UriEncode(srcKey, true)}},
           .writeAnswerLimit = http::kWriteAnswerLimit});
  apiRequests_.add();
  if (!r) return std::unexpected(r.error());
  if (!isSuccess(r->status)) return std::unexpected(responseError(r->status, r->reason, r->body));
  // A copy can fail after its 200 has gone out; the body then is an <Error>.
  pugi::xml_document doc;
  if (doc.load_buffer(r->body.data(), r->body.size()) && doc.child("Error")) {
    // The status is 200 at this point, but responseError looks into the body first and so reports
    // the code and message found there.
    return std::unexpected(responseError(r->status, r->reason, r->body));
  }
  return {};
}

// Returns the open answer unread, so the object is not held in memory. The caller owns the stream.
base::Result<std::unique_ptr<ReadCloser>> S3Client::Get(const Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& key) {
  apiRequests_.add();
  auto s = open(ctx, Call{.method = "GET", .bucket = bucket, .key = key});
  if (!s) return std::unexpected(s.error());
  if ((*s)->status() != 200) {
    // Status and reason are taken before drain, which closes the stream.
    const long status = (*s)->status();
    const std::string reason = (*s)->reason();
    return std::unexpected(responseError(status, reason, drain(**s)));
  }
  return std::unique_ptr<ReadCloser>(std::move(*s));
}

base::Result<ObjectInfo> S3Client::Stat(const Context& ctx, const std::string& bucket,
                                        const std::string& key) {
  apiRequests_.add();
  auto r = send(ctx, Call{.method = "HEAD", .bucket = bucket, .key = key});
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(responseError(r->status, r->reason, ""));
  ObjectInfo info;
  info.Key = key;
  if (auto len = http::FindHeader(r->headers, "content-length")) {
    std::int64_t v = 0;
    // A value that does not start with a number leaves v, and so the size, at 0.
    std::from_chars(len->data(), len->data() + len->size(), v);
    info.Size = v;
  }
  if (auto ct = http::FindHeader(r->headers, "content-type")) info.ContentType = std::string(*ct);
  for (const auto& [name, value] : r->headers) {
    // "x-amz-meta-owner" yields the name "owner". A header that is nothing but the prefix has no
    // name left and is passed over.
    if (name.size() > kMetaPrefix.size() && name.starts_with(kMetaPrefix)) {
      info.Metadata[LowerCase(name.substr(kMetaPrefix.size()))] = value;
    }
  }
  return info;
}

namespace {

// Reads into `buf` until it holds `limit` bytes or the reader ends (true then), growing it from
// `hint` bytes: one allocation filled in place when the hint is right.
base::Result<bool> fill(Reader& r, std::string& buf, std::size_t limit, std::size_t hint) {
  // Set inside the callback below, which can return nothing but a length. What was read before a
  // failure stays in `buf`.
  std::optional<base::Error> failure;
  bool ended = false;
  while (!ended && !failure && buf.size() < limit) {
    // The buffer at least doubles, takes the hint or grows by 64 KiB, whichever is most, up to the
    // limit. An empty buffer with hint 100 starts at 65536 bytes; a full one of 65536 goes on to
    // 131072.
    const std::size_t have = buf.size();
    const std::size_t cap =
        std::min(limit, std::max({have * 2, hint, have + std::size_t{64} * 1024}));
    // Unlike resize, this does not clear the new bytes before they are overwritten. The first
    // `have` bytes are kept, and reading goes on behind them.
    buf.resize_and_overwrite(cap, [&](char* p, std::size_t n) {
      std::size_t len = have;
      while (len < n) {
        auto got = r.Read(std::span<char>(p + len, n - len));
        if (!got) {
          failure = std::move(got.error());
          break;
        }
        // The span is not empty here, as len < n, so 0 bytes can mean nothing but the end of the
        // reader.
        if (*got == 0) {
          ended = true;
          break;
        }
        len += *got;
      }
      return len;
    });
  }
  if (failure) return std::unexpected(std::move(*failure));
  // False says that the limit was reached, not that more follows: a reader of exactly `limit`
  // bytes is not asked again, and its end shows up in the next call.
  return ended;
}

// The error of a write answered with a success status but without the object's ETag.
base::Error noETag(std::string_view what, const http::Response& r) {
  std::string_view type = http::FindHeader(r.headers, "content-type").value_or("");
  // The type comes from whoever answered, so no more than 64 characters of it enter the message.
  type = type.substr(0, std::min<std::size_t>(type.size(), 64));
  return base::Error(fmt::format("{}: the server answered {} without the object's ETag{}{}", what,
                                 r.status, type.empty() ? "" : ", content type ", type));
}

base::Error shortReader(std::int64_t got, std::int64_t size) {
  return base::Error(fmt::format("reader ended after {} of {} bytes", got, size));
}

// A metadata value as a header carries it: printable ASCII and tabs. Anything else would be sent
// raw and fail the signature, or not arrive as written.
bool printableAscii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

}  // namespace

// Checks the arguments, reads up to the multipart threshold and decides by what it got. A reader
// that ended goes out in one request, or fails if it held less than `size`; one that has not ended
// goes to putMultipart. `size` is a minimum, not a cut: longer data is stored whole.
base::Result<void> S3Client::Put(const Context& ctx, const std::string& bucket,
                                 const std::string& key, std::int64_t size, Reader* reader,
                                 const PutObjectOptions* options) {
  if (reader == nullptr) return std::unexpected(InvalidReaderError());
  // Refused before anything is read or counted: nothing would have been sent.
  if (size < 0) return base::failf("invalid object size {}", size);
  if (size > kMaxObjectSize)
    return base::failf("object size {} exceeds the upload limit of 5 TiB", size);
  std::string contentType(kDefaultContentType);
  if (options != nullptr && !options->ContentType.empty()) contentType = options->ContentType;
  if (!http::IsSafeHeaderValue(contentType)) return base::fail("invalid content type");
  Call call{.method = "PUT", .bucket = bucket, .key = key};
  call.writeAnswerLimit = http::kWriteAnswerLimit;
  call.headers.emplace_back("Content-Type", contentType);
  if (options != nullptr) {
    for (const auto& [name, value] : options->Metadata) {
      // The name becomes part of a header name, so it has to be an HTTP token; spaces and colons,
      // for example, are refused.
      if (name.empty() || !http::IsToken(name))
        return base::failf("invalid metadata name {:?}", name);
      if (!http::IsSafeHeaderValue(value))
        return base::failf("invalid metadata value of {:?}", name);
      if (!printableAscii(value)) {
        return base::failf(
            "invalid metadata value of {:?}: S3 metadata values take printable ASCII only", name);
      }
      call.headers.emplace_back(std::string(kMetaPrefix) + name, value);
    }
  }
  // The signature then covers the headers but not the bytes, which sendBytes adds once the request
  // is signed.
  call.payloadHash = std::string(kUnsignedPayload);
  // Waiting for "100 Continue" costs a round trip per object, and a server that never sends it
  // the whole expect timeout.
  call.expectContinue = false;

  // The object is read before anything goes out, up to the multipart threshold: the bytes are
  // then held for every attempt of the request, a reader that ends early stores nothing, and one
  // that holds more than announced is stored to its end.
  const auto threshold =
      static_cast<std::size_t>(std::max<std::int64_t>(settings_.multipartThreshold, 1));
  std::string held;
  // The extra byte in the hint leaves room for the read that finds the end. For 1000000 announced
  // bytes the buffer gets 1000001, so the end is seen without growing it, provided the threshold
  // allows that much. Capping at kMaxPartSize keeps a huge announced size from reserving as much
  // memory.
  auto ended = fill(*reader, held, threshold,
                    static_cast<std::size_t>(std::min<std::int64_t>(size, kMaxPartSize)) + 1);
  base::Result<void> result;
  if (!ended) {
    result = std::unexpected(ended.error());
  } else if (*ended && static_cast<std::int64_t>(held.size()) < size) {
    // Nothing has been sent yet, so an existing object under this key stays as it was.
    result = std::unexpected(shortReader(static_cast<std::int64_t>(held.size()), size));
  } else if (*ended && held.size() < threshold) {
    auto r = sendBytes(ctx, call, held);
    if (!r) {
      result = std::unexpected(r.error());
    } else if (r->status != 200) {
      result = std::unexpected(responseError(r->status, r->reason, r->body));
    } else if (auto etag = http::FindHeader(r->headers, "etag"); !etag || etag->empty()) {
      // A proxy or a captive portal answers 200 too, with a page of its own: only the object's
      // ETag shows that the store has it.
      result = std::unexpected(noETag("put object", *r));
    }
  } else {
    // Reached when the threshold was filled without seeing the end. The bytes read so far move
    // along as the start of the first part, since the reader cannot give them again.
    result = putMultipart(ctx, call, size, *reader, std::move(held));
  }
  // Placed after the work, so arguments refused above are not counted while failed transfers are.
  apiRequests_.add();
  return result;
}

// Creates the upload, sends the parts one after the other and completes it with their ETags.
// `head` gives the bucket, the key and the headers, and `held` is what Put has already read. Once
// there is an upload id, a failure has to leave through abort(), or the parts would stay on the
// server.
base::Result<void> S3Client::putMultipart(const Context& ctx, const Call& head, std::int64_t size,
                                          Reader& reader, std::string held) {
  // The part size of the transfer manager: within the limits of one part, and doubled until the
  // announced size fits into the number of parts allowed.
  std::int64_t partSize = settings_.partSize;
  while (partSize < kMaxPartSize && (size + partSize - 1) / partSize > kMaxParts) partSize *= 2;
  // Part counts round up: if 10 parts were allowed, 101 bytes would need 21 parts of 5, 11 of 10
  // and 6 of 20, so 5 would be doubled twice. The clamp comes last because doubling can pass the
  // upper limit; it also raises a configured size that is too small.
  partSize = std::clamp(partSize, kMinPartSize, kMaxPartSize);
  const auto part = static_cast<std::size_t>(partSize);

  Call create{.method = "POST", .bucket = head.bucket, .key = head.key};
  create.query = {{"uploads", ""}};
  // Content type and metadata belong to the object and are given when the upload is created; the
  // part requests do not repeat them.
  create.headers = head.headers;
  create.writeAnswerLimit = http::kWriteAnswerLimit;
  auto created = send(ctx, create);
  if (!created) return std::unexpected(created.error());
  if (!isSuccess(created->status))
    return std::unexpected(responseError(created->status, created->reason, created->body));
  pugi::xml_document doc;
  std::string uploadId;
  if (doc.load_buffer(created->body.data(), created->body.size()))
    uploadId = childText(doc.child("InitiateMultipartUploadResult"), "UploadId");
  // Without an id there is no upload to address, so this returns directly instead of through
  // abort().
  if (uploadId.empty())
    return base::fail("create multipart upload: unexpected answer of the server");

  // Whatever ends the upload early, the parts sent so far are dropped on the server: with a
  // context of its own, since the caller's may be the reason to stop.
  auto abort = [&](base::Error why) -> base::Result<void> {
    Call drop{.method = "DELETE", .bucket = head.bucket, .key = head.key};
    drop.query = {{"uploadId", uploadId}};
    drop.writeAnswerLimit = http::kWriteAnswerLimit;
    (void)send(Context().WithTimeout(std::chrono::seconds(30)), drop);
    // The first failure is what the caller gets, whatever the deletion came to.
    return std::unexpected(std::move(why));
  };

  std::vector<std::string> etags;
  std::int64_t total = 0;
  bool ended = false;
  // Each round sends one part. With parts of 5 bytes and 12 bytes already held, it sends 5 and 5,
  // then tries to fill the remaining 2 up to 5. Parts before the last have exactly `part` bytes,
  // as S3 accepts a short part just at the end.
  while (true) {
    if (held.size() < part && !ended) {
      auto more = fill(reader, held, part, part);
      if (!more) return abort(more.error());
      ended = *more;
    }
    // An object that is an exact multiple of the part size ends here: the last full part did not
    // show the end, and the next fill found nothing. The test on etags keeps at least one part in
    // the upload.
    if (held.empty() && !etags.empty()) break;
    // Tested once there are bytes left to send, so an object of exactly kMaxParts full parts still
    // passes.
    if (static_cast<std::int64_t>(etags.size()) == kMaxParts)
      return abort(
          base::Error(fmt::format("object larger than {} parts of {} bytes", kMaxParts, partSize)));
    std::string rest;
    if (held.size() > part) {
      // Put may have read more than one part. The surplus is set aside before the cut and becomes
      // `held` again after the upload.
      rest = held.substr(part);
      held.resize(part);
    }
    total += static_cast<std::int64_t>(held.size());
    // A short part after the end of the reader is the last one, which saves a round that would
    // find nothing.
    const bool last = ended && rest.empty() && held.size() < part;
    Call up{.method = "PUT", .bucket = head.bucket, .key = head.key};
    // Part numbers start at 1 and follow the position in etags; the completion below numbers them
    // by the same rule.
    up.query = {{"partNumber", std::to_string(etags.size() + 1)}, {"uploadId", uploadId}};
    up.payloadHash = std::string(kUnsignedPayload);
    up.expectContinue = false;
    up.writeAnswerLimit = http::kWriteAnswerLimit;
    auto r = sendBytes(ctx, up, held);
    if (!r) return abort(r.error());
    if (!isSuccess(r->status)) return abort(responseError(r->status, r->reason, r->body));
    auto etag = http::FindHeader(r->headers, "etag");
    if (!etag || etag->empty()) return abort(noETag("upload part", *r));
    // Kept exactly as received, quotes included, because the completion must name the part by the
    // same value.
    etags.emplace_back(*etag);
    if (rest.empty()) {
      held.clear();  // the allocation serves the next part
    } else {
      held = std::move(rest);
    }
    if (last) break;
  }
  // A reader that ended early must not become a finished object, so this has to come before the
  // completion. More than `size` is accepted, as in Put.
  if (total < size) return abort(shortReader(total, size));

  pugi::xml_document list;
  auto complete = list.append_child("CompleteMultipartUpload");
  complete.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    auto p = complete.append_child("Part");
    p.append_child("ETag").text().set(etags[i].c_str());
    p.append_child("PartNumber").text().set(static_cast<unsigned long long>(i + 1));
  }
  std::ostringstream xml;
  list.save(xml, "", pugi::format_raw);
  Call done{.method = "POST", .bucket = head.bucket, .key = head.key};
  done.query = {{"uploadId", uploadId}};
  done.headers = {{"Content-Type", "application/xml"}};
  done.body = xml.str();
  // Unlike the parts, this small document is signed together with its hash, which must be taken
  // from the very string that is sent.
  done.payloadHash = Sha256Hex(std::get<std::string>(done.body));
  done.writeAnswerLimit = http::kWriteAnswerLimit;
  auto r = send(ctx, done);
  if (!r) return abort(r.error());
  if (!isSuccess(r->status)) return abort(responseError(r->status, r->reason, r->body));
  // The answer to a completion can be an error after its 200 has gone out; only the result with
  // the object's ETag shows that the object is there, whatever the server names its element
  // (CompleteMultipartUploadResult, CompleteMultipartUploadResponse).
  pugi::xml_document answer;
  const bool parsed = answer.load_buffer(r->body.data(), r->body.size());
  if (parsed && answer.child("Error")) return abort(responseError(r->status, r->reason, r->body));
  if (!parsed || childText(answer.document_element(), "ETag").empty())
    return abort(base::Error("complete multipart upload: unexpected answer of the server"));
  return {};
}

// Returns at once; a thread asks for page after page and sends the entries. An error, if there is
// one, is the last entry before the channel closes.
ChannelPtr<ListResult> S3Client::List(const Context& ctx, const std::string& bucket,
                                      const std::string& prefix, bool recursive,
                                      bool withMetadata) {
  apiRequests_.add();
  auto out = MakeChannel<ListResult>(kListQueueCapacity);
  // Keeps the client alive until the thread is done, even if the caller lets go of it first.
  auto self = shared_from_this();
  std::thread([self, out, ctx, bucket, prefix, recursive, withMetadata] {
    auto fail = [&](base::Error e) { (void)out->send(ListResult{{}, std::move(e)}, ctx); };
    std::string token;
    for (;;) {
      Call call{.method = "GET", .bucket = bucket, .key = ""};
      call.query = {{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}};
      // With the delimiter, deeper keys are folded into prefixes: under "a/", the keys "a/b" and
      // "a/c/d" come back as object "a/b" and prefix "a/c/".
      if (!recursive) call.query.emplace_back("delimiter", "/");
      if (!token.empty()) call.query.emplace_back("continuation-token", token);
      // Servers that do not know this parameter send no UserMetadata, and the entries then come
      // without metadata.
      if (withMetadata) call.query.emplace_back("metadata", "true");
      auto r = self->send(ctx, call);
      if (!r) {
        fail(r.error());
        break;
      }
      if (!isSuccess(r->status)) {
        fail(self->responseError(r->status, r->reason, r->body));
        break;
      }
      pugi::xml_document doc;
      const auto parsed = doc.load_buffer(r->body.data(), r->body.size());
      auto root = doc.child("ListBucketResult");
      if (!parsed || !root) {
        fail(base::Error("list objects: unexpected answer of the server"));
        break;
      }
      // Decodes only when the answer says it is encoded. A server that ignored the request sends
      // keys as they are, and decoding would turn a real "a+b" into "a b".
      const bool encoded = childText(root, "EncodingType") == "url";
      auto name = [&](std::string s) { return encoded ? formDecode(s) : s; };
      bool stopped = false;
      for (auto c : root.children("Contents")) {
        ListResult lr;
        lr.Info.Key = name(childText(c, "Key"));
        lr.Info.Size = c.child("Size").text().as_llong();
        if (auto um = c.child("UserMetadata"); um && !lr.Info.Key.ends_with("/")) {
          for (auto m : um.children()) {
            const std::string n = LowerCase(m.name());
            if (n == "content-type") {
              lr.Info.ContentType = m.text().as_string();
            } else if (n.size() >= kMetaPrefix.size() && n.starts_with(kMetaPrefix)) {
              lr.Info.Metadata[n.substr(kMetaPrefix.size())] = m.text().as_string();
            }
          }
        }
        // A failed send ends the listing without an error entry. The flag carries the stop past
        // the loop over the prefixes and out of the paging loop.
        if (!out->send(std::move(lr), ctx)) {
          stopped = true;
          break;
        }
      }
      for (auto p : root.children("CommonPrefixes")) {
        if (stopped) break;
        ListResult lr;
        // A folded prefix is sent as an entry with nothing but its key, after the objects of the
        // same page.
        lr.Info.Key = name(childText(p, "Prefix"));
        if (!out->send(std::move(lr), ctx)) stopped = true;
      }
      if (stopped) break;
      if (childText(root, "IsTruncated") != "true") break;
      token = childText(root, "NextContinuationToken");
      // Without a token the next request would ask for the first page again, and the listing would
      // never end.
      if (token.empty()) {
        fail(base::Error("list objects: truncated listing without a continuation token"));
        break;
      }
    }
    // All ways out of the loop lead here, so a receiver reading until the channel closes is
    // released after errors too.
    out->close();
  }).detach();
  return out;
}

// The caller must close `keys` to end the task and read the result meanwhile, since a failure
// nobody takes holds up the deletions behind it. A key that was deleted leaves no entry; the
// closing of the channel tells that all is done.
ChannelPtr<base::Error> S3Client::Remove(const Context& ctx, const std::string& bucket,
                                         ChannelPtr<std::string> keys) {
  auto out = MakeChannel<base::Error>(0);
  auto self = shared_from_this();
  // One task takes the keys, deletes them in batches and hands each failure to the caller, who
  // reads them one by one (the result queue holds nothing).
  std::thread([self, out, ctx, bucket, keys] {
    // Once a failure could not be delivered, no other is tried. Keys are still taken, so whoever
    // sends them is not left waiting.
    bool gaveUp = false;
    auto report = [&](base::Error e) {
      if (!gaveUp && !out->send(std::move(e), ctx)) gaveUp = true;
    };
    std::vector<std::string> batch;
    auto flush = [&] {
      // The final flush finds nothing if the number of keys is a multiple of kDeleteBatch; a
      // request without keys would be malformed.
      if (batch.empty()) return;
      pugi::xml_document doc;
      auto del = doc.append_child("Delete");
      del.append_child("Quiet").text().set("true");
      for (const auto& k : batch)
        del.append_child("Object").append_child("Key").text().set(k.c_str());
      std::ostringstream xml;
      doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
      // Both checksums and the body have to come from this one string. S3 asks for an integrity
      // header such as Content-MD5 on a bulk deletion.
      const std::string body = xml.str();
      Call call{.method = "POST", .bucket = bucket, .key = ""};
      call.query = {{"delete", ""}};
      call.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", Md5Base64(body)}};
      call.payloadHash = Sha256Hex(body);
      call.body = body;
      call.idempotent = true;  // deleting again deletes nothing more
      // An answer lists at most the batch's keys, each with its error.
      call.writeAnswerLimit = kDeleteBatch * 4096;
      auto r = self->send(ctx, call);
      // Set when the request failed as a whole: not sent or answered, refused by status, or
      // answered with something other than a DeleteResult.
      std::optional<base::Error> whole;
      pugi::xml_document answer;
      if (!r) {
        whole = r.error();
      } else if (!isSuccess(r->status)) {
        whole = self->responseError(r->status, r->reason, r->body);
      } else if (!answer.load_buffer(r->body.data(), r->body.size()) ||
                 !answer.child("DeleteResult")) {
        whole = base::Error("remove objects: unexpected answer of the server");
      }
      if (whole) {
        // No key of the batch is known to be deleted then, so each gets an entry of its own: three
        // keys give three errors with the same reason.
        for (const auto& k : batch)
          report(base::Error(fmt::format("{}: {}", k, whole->text()), *whole));
      } else {
        // Only the failures count: some servers list the deleted keys although Quiet asks not to.
        for (auto e : answer.child("DeleteResult").children("Error")) {
          const std::string code = childText(e, "Code"), msg = childText(e, "Message");
          report(base::Error(
              self->session_->redact(fmt::format("{}: {}: {}", childText(e, "Key"), code, msg))));
        }
      }
      // Failed batches are dropped as well; the caller learns the keys from the errors and decides
      // about another try.
      batch.clear();
    };
    while (auto k = keys->recv()) {
      batch.push_back(std::move(*k));
      if (batch.size() == kDeleteBatch) flush();
    }
    // Sends what is left below a full batch once `keys` is closed.
    flush();
    out->close();
  }).detach();
  apiRequests_.add();
  return out;
}

// Runs a query on a CSV object. Failures up to the answer's status are returned directly; those
// that occur while rows arrive come through the channel.
base::Result<ChannelPtr<SelectResult>> S3Client::SqlQuery(
    const Context& ctx, const std::string& bucket, const std::string& key,
    const std::vector<std::string>& conditions) {
  pugi::xml_document doc;
  auto req = doc.append_child("SelectObjectContentRequest");
  req.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  req.append_child("Expression")
      .text()
      .set(SelectQueryText("select * from s3object", conditions).c_str());
  req.append_child("ExpressionType").text().set("SQL");
  auto in = req.append_child("InputSerialization");
  in.append_child("CompressionType").text().set("NONE");
  auto inCsv = in.append_child("CSV");
  // The first line of the object is treated as data, not as column names, so it can be among the
  // rows.
  inCsv.append_child("FileHeaderInfo").text().set("NONE");
  inCsv.append_child("RecordDelimiter").text().set("\n");
  inCsv.append_child("FieldDelimiter").text().set(",");
  auto outCsv = req.append_child("OutputSerialization").append_child("CSV");
  // The delimiters fix the form of the records that SendSelectRows splits into rows: a newline
  // after each, commas between the fields.
  outCsv.append_child("RecordDelimiter").text().set("\n");
  outCsv.append_child("FieldDelimiter").text().set(",");
  std::ostringstream xml;
  doc.save(xml, "", pugi::format_raw);
  const std::string body = xml.str();

  Call call{.method = "POST", .bucket = bucket, .key = key};
  call.query = {{"select", ""}, {"select-type", "2"}};
  call.headers = {{"Content-Type", "application/xml"}};
  call.payloadHash = Sha256Hex(body);
  call.body = body;
  call.idempotent = true;  // a query only reads
  apiRequests_.add();
  // Opened as a stream, so rows can be handed on while the server is still searching.
  auto s = open(ctx, call);
  if (!s) return std::unexpected(base::Error::wrap("select", s.error()));
  if ((*s)->status() != 200) {
    // Taken before drain closes the stream, as in Get.
    const long status = (*s)->status();
    const std::string reason = (*s)->reason();
    return std::unexpected(base::Error::wrap("select", responseError(status, reason, drain(**s))));
  }
  auto out = MakeChannel<SelectResult>(kSelectQueueCapacity);
  std::shared_ptr<http::Stream> stream(std::move(*s));
  // The thread shares ownership of the stream and the channel and uses nothing of the client, so
  // it need not keep the client alive.
  std::thread([out, ctx, stream] {
    SendSelectRows(*stream, *out, ctx);
    (void)stream->Close();
    // SendSelectRows leaves the channel open, so it is closed here, after good and broken streams
    // alike.
    out->close();
  }).detach();
  return out;
}

void S3Client::Statistics(StringMap& stats, std::string_view prefix) {
  WriteStatistics(stats, prefix, {{"S3.ApiRequests", &apiRequests_}});
}

}  // namespace kelv::client::s3
