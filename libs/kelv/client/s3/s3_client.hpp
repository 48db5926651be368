#pragma once
// The S3 backend of Client: path-style requests to one endpoint, signed with our own SigV4
// (region us-east-1, since none is configured), over the shared HTTP layer. One counter,
// "S3.ApiRequests", moves once per operation whatever number of HTTP requests it makes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/http/http.hpp"
#include "libs/kelv/client/s3/sigv4.hpp"

namespace kelv::client::s3 {

// The limits of a multipart upload: the size of one part, their number, the whole object.
inline constexpr std::int64_t kMinPartSize = std::int64_t{5} << 20;
inline constexpr std::int64_t kMaxPartSize = std::int64_t{5} << 30;
inline constexpr std::int64_t kMaxParts = 10000;
inline constexpr std::int64_t kMaxObjectSize = std::int64_t{5} << 40;
// Keys per multi-object delete request.
inline constexpr std::size_t kDeleteBatch = 1000;

class S3Client final : public Client, public std::enable_shared_from_this<S3Client> {
 public:
  // Transport settings for tests and tuning; NewAWSS3Client uses the defaults.
  struct Settings {
    http::Options http;
    // The clock of the signatures (tests fix it).
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
    // Sees every request just before it is sent (tests count and inspect them).
    std::function<void(const http::Request&)> observe{};
    // A Put of at least multipartThreshold bytes goes up as a multipart upload in parts of
    // partSize bytes: 8 MiB each, as the AWS SDK's transfer manager (s3transfer) chooses. The part
    // size is held between 5 MiB and 5 GiB and doubled until the announced size needs at most
    // 10000 parts.
    std::int64_t multipartThreshold = std::int64_t{8} << 20;
    std::int64_t partSize = std::int64_t{8} << 20;
  };

  S3Client(std::shared_ptr<http::Session> session, Credentials creds, std::string scheme,
           std::string endpoint, Settings settings);

  base::Result<bool> BucketExists(const Context& ctx, const std::string& bucket) override;
  base::Result<void> Copy(const Context& ctx, const std::string& bucket, const std::string& srcKey,
                          const std::string& dstKey) override;
  base::Result<void> CreateBucket(const Context& ctx, const std::string& bucket) override;
  base::Result<std::unique_ptr<ReadCloser>> Get(const Context& ctx, const std::string& bucket,
                                                const std::string& key) override;
  ChannelPtr<ListResult> List(const Context& ctx, const std::string& bucket,
                              const std::string& prefix, bool recursive,
                              bool withMetadata) override;
  base::Result<void> Put(const Context& ctx, const std::string& bucket, const std::string& key,
                         std::int64_t size, Reader* reader,
                         const PutObjectOptions* options) override;
  ChannelPtr<base::Error> Remove(const Context& ctx, const std::string& bucket,
                                 ChannelPtr<std::string> keys) override;
  base::Result<void> RemoveBucket(const Context& ctx, const std::string& bucket) override;
  base::Result<ChannelPtr<SelectResult>> SqlQuery(
      const Context& ctx, const std::string& bucket, const std::string& key,
      const std::vector<std::string>& conditions) override;
  base::Result<ObjectInfo> Stat(const Context& ctx, const std::string& bucket,
                                const std::string& key) override;
  void Statistics(StringMap& stats, std::string_view prefix) override;

  // An access key without a secret: requests go out unsigned. The S3 destination warns about it.
  bool anonymous() const { return creds_.secretKey.empty(); }
  // "host:port", as signed and sent in Host.
  const std::string& endpoint() const { return endpoint_; }

  // One request as this client builds it; public for the signature tests.
  struct Call {
    std::string method;
    std::string bucket;
    std::string key;                                             // empty: a bucket request
    std::vector<std::pair<std::string, std::string>> query{};    // decoded
    std::vector<std::pair<std::string, std::string>> headers{};  // further headers, signed
    std::variant<std::monostate, std::string, http::ReaderBody> body{};
    std::string payloadHash{kEmptySha256};
    bool expectContinue = true;
    std::optional<bool> idempotent{};  // unset: by the method
    // A write: its answer bounded in size and due whole by the response-header deadline (0: not
    // a write; http::kWriteAnswerLimit for most).
    std::size_t writeAnswerLimit = 0;
  };
  http::Request build(const Call& call) const;

 private:
  base::Result<http::Response> send(const Context& ctx, const Call& call);
  // Sends `bytes` as the body (they stay held for every attempt and come back after it).
  base::Result<http::Response> sendBytes(const Context& ctx, const Call& call, std::string& bytes);
  base::Result<std::unique_ptr<http::Stream>> open(const Context& ctx, const Call& call);
  // The error of a response that is not a success: <Code> and <Message> of an XML body, else
  // the status; cleaned of every secret, since servers quote the request back.
  base::Error responseError(long status, const std::string& reason, const std::string& body) const;
  // A Put of `held`, the first bytes of the reader (at least the threshold), and the rest of it.
  base::Result<void> putMultipart(const Context& ctx, const Call& head, std::int64_t size,
                                  Reader& reader, std::string held);

  std::shared_ptr<http::Session> session_;
  Credentials creds_;
  std::string scheme_;
  std::string endpoint_;
  Settings settings_;
  StatCounter apiRequests_;
};

// Steps of the constructor: access key, host, port, endpoint, transport, proxy, credentials.
// The secret key may be empty (anonymous requests).
base::Result<std::shared_ptr<S3Client>> NewAWSS3Client(const std::string& accessKey,
                                                       const std::string& secretKey,
                                                       const std::string& sessionToken,
                                                       const std::string& host, std::uint64_t port,
                                                       bool useTLS, const std::string& proxyUrl,
                                                       S3Client::Settings settings = {});

}  // namespace kelv::client::s3
