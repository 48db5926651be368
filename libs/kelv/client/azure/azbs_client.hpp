#pragma once
// The Azure Blob Storage backend of Client: a container is a bucket, a blob name a key, objects
// are block blobs. Requests go through a Sender (the HTTP session, or a test's canned answers),
// signed with Shared Key, carrying a SAS token, or with a bearer token of a client-secret login.

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/error.hpp"
#include "libs/kelv/client/client.hpp"
#include "libs/kelv/client/http/http.hpp"

namespace kelv::client::azure {

// What sends the requests of one client: thread-safe, every call on its own connection handle.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Result<http::Response> Do(const Context& ctx, const http::Request& req) = 0;
  // A response whose body is read as it arrives (Get). `req` must outlive the stream.
  virtual base::Result<std::unique_ptr<http::Stream>> Open(const Context& ctx,
                                                           const http::Request& req) = 0;
};

// The version of the Blob service REST API every request names (Query Blob Contents needs at
// least 2019-12-12).
inline constexpr std::string_view kApiVersion = "2021-08-06";

struct Settings {
  std::string accountName;
  std::string accountKey;  // base64
  std::string sasToken;    // without the leading "?"
  std::string proxyUrl;    // empty: the environment's
  std::string serviceUrl;  // empty: "https://" + account + "." + blobDomain + "/"
  int removeWorkers = 0;   // below 1: 10; at most 200

  std::string blobDomain = "blob.core.windows.net";
  // Where a client-secret login gets its token; empty: AZURE_AUTHORITY_HOST, else the public
  // authority.
  std::string authorityHost;
  std::string caFile;  // CA bundle for the server and the authority; empty: the system's
  // The transport's timeouts and limits (its proxy, CA file and secrets come from above).
  http::Options transport;
  // A Put of more bytes than this goes up as blocks and a block list.
  std::int64_t singlePutLimit = std::int64_t{5000} << 20;
  std::int64_t blockSize = std::int64_t{4} << 20;
  // Replaces the HTTP session (tests).
  std::shared_ptr<Sender> sender;
};

inline constexpr int kDefaultRemoveWorkers = 10;
inline constexpr int kMaxRemoveWorkers = 200;

class AzbsClient;

// The constructor the destinations call.
base::Result<std::shared_ptr<Client>> NewAzureBSClient(
    const std::string& accountName, const std::string& accountKey, const std::string& sasToken,
    const std::string& proxyUrl, const std::string& serviceUrl, int removeWorkers);
// The same with every setting.
base::Result<std::shared_ptr<AzbsClient>> NewAzureBSClient(Settings settings);

class AzbsClient final : public Client {
 public:
  struct State;
  explicit AzbsClient(std::shared_ptr<State> state);
  ~AzbsClient() override;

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

  int removeWorkers() const;
  // The service URL requests go to (without a SAS token).
  const std::string& serviceUrl() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kelv::client::azure
