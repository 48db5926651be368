#pragma once
// The Azure destinations: by SAS token, by account key against the Azurite emulator, and by a
// token that a certificate-authenticated request to a token service hands out (renewed on a
// timer, see quarn_auth.hpp).

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ingest/pkg/ingest/auth/quarn_auth.hpp"
#include "ingest/pkg/ingest/destinations/destination.hpp"

namespace kelv::ingest {

inline constexpr std::string_view kAzureSasType = "AzureWithSasAuthDestination";
inline constexpr std::string_view kAzuriteType = "AzureWithAzuriteAuthDestination";
inline constexpr std::string_view kAzureQuarnType = "AzureWithQuarnAuthDestination";

struct ParamsDestinationAzureWithSasAuth {
  std::string Description;  // "description"
  std::string DestId;       // "id"
  std::string AccountName;  // "accountName"
  std::string Bucket;       // "containerName"
  std::string SasToken;     // "sasToken" (secret)
};

struct ParamsDestinationAzurite {
  std::string Description;  // "description"
  std::string DestId;       // "id"
  std::string AccountName;  // "accountName"
  std::string AccountKey;   // "accountKey" (secret)
  std::string Bucket;       // "containerName"
  std::string Url;          // "url"
};

struct ParamsDestinationAzureWithQuarnAuth {
  std::string Description;    // "description"
  std::string DestId;         // "id"
  std::string UriSasToken;    // "sasTokenUri" (shown masked)
  std::string CertificateId;  // "certificateId"
  // Filled by every successful renewal.
  std::string AccountName;  // "notUsed1"
  std::string Bucket;       // "notUsed2"
  std::string SasToken;     // "notUsed3" (secret)
};

// The records as JSON, keys in field order; with `mask` the secrets read "*****".
nlohmann::ordered_json ToJson(const ParamsDestinationAzureWithSasAuth& p, bool mask);
nlohmann::ordered_json ToJson(const ParamsDestinationAzurite& p, bool mask);
nlohmann::ordered_json ToJson(const ParamsDestinationAzureWithQuarnAuth& p, bool mask);
// Reads a JSON object into a record (exact keys first, then regardless of case).
base::Result<void> FromJson(const nlohmann::json& j, ParamsDestinationAzureWithSasAuth& p);
base::Result<void> FromJson(const nlohmann::json& j, ParamsDestinationAzurite& p);
base::Result<void> FromJson(const nlohmann::json& j, ParamsDestinationAzureWithQuarnAuth& p);
base::Result<void> FromJson(const nlohmann::json& j, DestinationFileParams& p);

// Exactly one member is set: the one of the destination's type id.
struct AzureParams {
  std::shared_ptr<ParamsDestinationAzureWithQuarnAuth> Quarn;
  std::shared_ptr<ParamsDestinationAzureWithSasAuth> Sas;
  std::shared_ptr<ParamsDestinationAzurite> Azurite;
};

// What the Azure destinations use from outside; process-wide so that tests can replace a part.
struct AzureDeps {
  // NewAzureBSClient (account name, account key, SAS token, proxy, service URL, remove workers).
  std::function<base::Result<std::shared_ptr<kelv::client::Client>>(
      const std::string&, const std::string&, const std::string&, const std::string&,
      const std::string&, int)>
      newClient;
  TimerFactory timers = StartThreadTimer;
  std::function<std::chrono::system_clock::time_point()> wallNow = std::chrono::system_clock::now;
  std::function<std::chrono::steady_clock::time_point()> steadyNow = std::chrono::steady_clock::now;
  RandomDigit random = CryptoRandomDigit;
  std::function<base::Result<AzureQuarnTokenResponse>(const std::string& url,
                                                      const std::string& id)>
      fetchToken = retrieveQuarnCredentialsFromWeb;
  std::function<base::Result<void>(const std::string&)> createCertSet;
  std::function<base::Result<void>(const std::string&)> deleteCertSet;
};
AzureDeps& azureDeps();

class DestinationAzure final : public DestinationBase,
                               public std::enable_shared_from_this<DestinationAzure> {
 public:
  DestinationAzure(std::string id, std::string type, AzureParams params);
  ~DestinationAzure() override;

  base::Result<void> Activate() override;
  std::string GetBucketName() override;
  ConfigurationObject GetConfiguration(bool mask) override;
  void SetBucketName(const std::string& bucket) override;
  base::Result<void> StartAuthProcess(const std::string* link) override;
  bool isOnline() override;
  bool ping() override;
  // Also ends the renewals of the certificate kind and deletes its certificate set.
  void removeClient() override;

  base::Result<void> UpdateSASCredentials(const std::string& token);

  // For tests: the handler of the certificate kind (null for the others).
  AuthenticationHandler* authHandler() { return AuthHandler.get(); }

 private:
  friend base::Result<DestinationPtr> CreateDestinationAzureWithSasAuth(
      const std::string&, std::shared_ptr<ParamsDestinationAzureWithSasAuth>);
  friend base::Result<DestinationPtr> CreateDestinationAzurite(
      const std::string&, std::shared_ptr<ParamsDestinationAzurite>);
  friend base::Result<DestinationPtr> CreateDestinationAzureWithQuarnAuth(
      const std::string&, std::shared_ptr<ParamsDestinationAzureWithQuarnAuth>);

  // All of these run with destMutex held.
  base::Result<void> activateLocked();
  base::Result<void> startAuthLocked(const std::string* link);
  void handleQuarnCredentials();
  void updateQuarnCredentials();
  void rescheduleQuarnCredentials();
  bool pingLocked();

  // The container and the token expiry that belong to uploadClient (certificate kind): a renewal
  // whose client cannot be built never pairs the old client with a new container.
  std::string clientBucket;
  std::optional<Rfc3339Time> clientExpiry;
  bool active = false;
  std::optional<std::chrono::steady_clock::time_point> lastSeen;
  // Set by removeClient: a renewal that fired just before never renews or re-arms afterwards.
  bool removed = false;
  // destMutex guards everything above, the parameter records, and all of isOnline, activation
  // and renewal. It is taken after the store's lock, before the handler's.
  //
  // paramsMutex guards the parameter records too: they change only with both held, so a listing
  // reads them under paramsMutex alone and never waits for a renewal that holds destMutex (and
  // with it the request loop and every request behind it). Taken last, and held only to copy or
  // change a record.
  std::mutex paramsMutex;
  AzureParams paramsUnion;
  std::unique_ptr<AuthenticationHandler> AuthHandler;
};

base::Result<DestinationPtr> CreateDestinationAzureWithSasAuth(
    const std::string& id, std::shared_ptr<ParamsDestinationAzureWithSasAuth> params);
base::Result<DestinationPtr> CreateDestinationAzurite(
    const std::string& id, std::shared_ptr<ParamsDestinationAzurite> params);
base::Result<DestinationPtr> CreateDestinationAzureWithQuarnAuth(
    const std::string& id, std::shared_ptr<ParamsDestinationAzureWithQuarnAuth> params);

// True when a text is empty after trimming white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) at both ends; false for none.
bool isAnyEmpty(std::initializer_list<std::string_view> texts);

}  // namespace kelv::ingest
