/*
 * Runs the Azure destinations: the SAS and Azurite kinds get one client at creation, while the
 * Quarn kind rebuilds its client whenever its token is renewed. Activate, or isOnline on an
 * inactive destination, starts a renewal that fetches a token, builds a client and arms a timer
 * whose body repeats the cycle until the destination is removed or destroyed. destMutex guards
 * client, state and timer through a whole renewal; paramsMutex guards the record and is taken
 * second. Client creation, token requests, timers and clocks go through azureDeps(), where tests
 * replace them.
 */
#include "ingest/pkg/ingest/destinations/destination_azure.hpp"

#include <fmt/format.h>

#include "ingest/pkg/ingest/auth/certset.hpp"
#include "ingest/pkg/ingest/common/json_text.hpp"
#include "ingest/pkg/ingest/common/log.hpp"
#include "ingest/pkg/ingest/common/redact.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"
#include "libs/kelv/client/azure/azbs_client.hpp"
#include "libs/kelv/logger/logger.hpp"

namespace kelv::ingest {

namespace {
constexpr const char* kNoParams =
    "programming error! Supply DestinationAzureParams to CreateAzureDestinationFromParams";
constexpr const char* kEmptyParams = "can not have empty params";

std::string maskIf(bool mask, const std::string& v) { return mask ? std::string(kMasked) : v; }
}  // namespace

// Built once, on first use, and returned by reference, so an assignment to it changes the calls
// for the whole process. Members not set here keep what AzureDeps itself gives them.
AzureDeps& azureDeps() {
  static AzureDeps deps = [] {
    AzureDeps d;
    d.newClient = [](const std::string& account, const std::string& key, const std::string& sas,
                     const std::string& proxy, const std::string& url, int workers) {
      return kelv::client::azure::NewAzureBSClient(account, key, sas, proxy, url, workers);
    };
    d.createCertSet = CreateCertSet;
    d.deleteCertSet = DeleteCertSet;
    return d;
  }();
  return deps;
}

// ---------------------------------------------------------------------------------------------
// Records

nlohmann::ordered_json ToJson(const ParamsDestinationAzureWithSasAuth& p, bool mask) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["description"] = p.Description;
  j["id"] = p.DestId;
  j["accountName"] = p.AccountName;
  j["containerName"] = p.Bucket;
  j["sasToken"] = maskIf(mask, p.SasToken);
  return j;
}

nlohmann::ordered_json ToJson(const ParamsDestinationAzurite& p, bool mask) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["description"] = p.Description;
  j["id"] = p.DestId;
  j["accountName"] = p.AccountName;
  j["accountKey"] = maskIf(mask, p.AccountKey);
  j["containerName"] = p.Bucket;
  j["url"] = p.Url;
  return j;
}

// The link is masked like the token that is fetched from it. The notUsed keys carry the account,
// bucket and token of the last renewal. Only unmasked output is fit for reading back: in masked
// output the mask text stands where the secrets were.
nlohmann::ordered_json ToJson(const ParamsDestinationAzureWithQuarnAuth& p, bool mask) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["description"] = p.Description;
  j["id"] = p.DestId;
  j["sasTokenUri"] = maskIf(mask, p.UriSasToken);
  j["certificateId"] = p.CertificateId;
  j["notUsed1"] = p.AccountName;
  j["notUsed2"] = p.Bucket;
  j["notUsed3"] = maskIf(mask, p.SasToken);
  return j;
}

base::Result<void> FromJson(const nlohmann::json& j, ParamsDestinationAzureWithSasAuth& p) {
  return BindRecord(j, {{"description", &p.Description},
                        {"id", &p.DestId},
                        {"accountName", &p.AccountName},
                        {"containerName", &p.Bucket},
                        {"sasToken", &p.SasToken}});
}

base::Result<void> FromJson(const nlohmann::json& j, ParamsDestinationAzurite& p) {
  return BindRecord(j, {{"description", &p.Description},
                        {"id", &p.DestId},
                        {"accountName", &p.AccountName},
                        {"accountKey", &p.AccountKey},
                        {"containerName", &p.Bucket},
                        {"url", &p.Url}});
}

base::Result<void> FromJson(const nlohmann::json& j, ParamsDestinationAzureWithQuarnAuth& p) {
  return BindRecord(j, {{"description", &p.Description},
                        {"id", &p.DestId},
                        {"sasTokenUri", &p.UriSasToken},
                        {"certificateId", &p.CertificateId},
                        {"notUsed1", &p.AccountName},
                        {"notUsed2", &p.Bucket},
                        {"notUsed3", &p.SasToken}});
}

base::Result<void> FromJson(const nlohmann::json& j, DestinationFileParams& p) {
  // The record holds a duration, so the number goes through a local. It starts from the current
  // value, which therefore stays if nothing is bound to the key.
  std::int64_t timeout = p.Timeout.count();
  auto r =
      BindRecord(j, {{"root", &p.RootDir}, {"containerName", &p.Bucket}, {"timeout", &timeout}});
  p.Timeout = std::chrono::nanoseconds(timeout);
  return r;
}

// A text of blanks counts as empty, unlike with empty(): {"a", " \t"} gives true, because the
// second text has no other character. An empty list gives false.
bool isAnyEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto first = t.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// DestinationAzure

DestinationAzure::DestinationAzure(std::string id, std::string type, AzureParams params)
    : DestinationBase(std::move(id), std::move(type), nullptr), paramsUnion(std::move(params)) {}

// The renewal timer stops first, then the context ends, both while the handler is still there.
DestinationAzure::~DestinationAzure() {
  // A timer body that is running holds a strong reference, so this destructor cannot start under
  // it; a body that begins later finds its weak reference expired.
  if (AuthHandler && AuthHandler->AuthTimer) AuthHandler->AuthTimer->Stop();
  ctx.Cancel();
}

// The Quarn kind answers with clientBucket, the bucket that belongs to the current client, because
// its record may already hold the values of a renewal that failed to make a client. Reading the
// records without paramsMutex works because their writers hold destMutex as well.
std::string DestinationAzure::GetBucketName() {
  std::lock_guard lk(destMutex);
  if (paramsUnion.Sas) return paramsUnion.Sas->Bucket;
  if (paramsUnion.Azurite) return paramsUnion.Azurite->Bucket;
  return clientBucket;
}

void DestinationAzure::SetBucketName(const std::string& bucket) {
  std::lock_guard lk(destMutex);
  // The order is destMutex, then paramsMutex, as in a renewal; the reverse order anywhere could
  // deadlock.
  std::lock_guard params(paramsMutex);
  if (paramsUnion.Sas) paramsUnion.Sas->Bucket = bucket;
  if (paramsUnion.Azurite) paramsUnion.Azurite->Bucket = bucket;
  // The next successful renewal replaces both values with the bucket of the token reply.
  if (paramsUnion.Quarn) {
    paramsUnion.Quarn->Bucket = bucket;
    clientBucket = bucket;
  }
}

ConfigurationObject DestinationAzure::GetConfiguration(bool mask) {
  ConfigurationObject c;
  c["type"] = typeId;
  // Only paramsMutex is taken, so the configuration can be listed while a renewal holds destMutex
  // and waits for its token.
  std::lock_guard lk(paramsMutex);
  if (paramsUnion.Sas) c["params"] = ToJson(*paramsUnion.Sas, mask);
  if (paramsUnion.Azurite) c["params"] = ToJson(*paramsUnion.Azurite, mask);
  if (paramsUnion.Quarn) c["params"] = ToJson(*paramsUnion.Quarn, mask);
  return c;
}

base::Result<void> DestinationAzure::UpdateSASCredentials(const std::string&) {
  Log()->Warning("Function TBD");
  return {};
}

bool DestinationAzure::pingLocked() {
  lastSeen = azureDeps().steadyNow();
  return true;
}

bool DestinationAzure::ping() {
  std::lock_guard lk(destMutex);
  return pingLocked();
}

base::Result<void> DestinationAzure::Activate() {
  std::lock_guard lk(destMutex);
  return activateLocked();
}

base::Result<void> DestinationAzure::activateLocked() {
  // The kinds with a fixed client have nothing to start; their create functions have already set
  // `active`.
  if (!paramsUnion.Quarn) return {};
  // Set before the first renewal: a failed one is reported once, later calls go by the state.
  active = true;
  return startAuthLocked(&paramsUnion.Quarn->UriSasToken);
}

base::Result<void> DestinationAzure::StartAuthProcess(const std::string* link) {
  std::lock_guard lk(destMutex);
  return startAuthLocked(link);
}

// The caller must hold destMutex. Success means that the renewal run here ended in AuthActive;
// after a failure the timer is armed all the same, so recovery goes on without another call.
base::Result<void> DestinationAzure::startAuthLocked(const std::string* link) {
  if (link == nullptr) return base::failf("{} credential link is empty", targetId);
  if (!AuthHandler) {
    Log()->Debug("Authentication process not supported for {}", targetId);
    return {};
  }
  handleQuarnCredentials();
  if (AuthHandler->getState() != AuthState::AuthActive) {
    return base::failf("{}: authentication initialization failed", targetId);
  }
  return {};
}

// Answers from the state where it can, and otherwise starts what is needed. On an inactive
// destination this call itself runs the first renewal, token request included, with destMutex
// held, so other workers that ask meanwhile wait for its outcome.
bool DestinationAzure::isOnline() {
  auto& log = Log();
  std::lock_guard lk(destMutex);
  // A removed destination never uploads again, so its queued objects end as failed uploads.
  if (removed) return false;
  // The usual path: active, and either no authentication to keep up or a valid one. The ping is
  // only a time stamp here; the answer depends on having a client.
  if (active && (!AuthHandler || AuthHandler->getState() == AuthState::AuthActive)) {
    auto now = azureDeps().steadyNow();
    if (!lastSeen || now - *lastSeen > kPingInterval) pingLocked();
    return uploadClient != nullptr;
  }
  // activateLocked sets `active` for the Quarn kind even when its renewal fails, so the next call
  // skips this block and goes by the authentication state.
  if (!active) {
    if (auto r = activateLocked(); !r) {
      log->Warning("could not activate {}: {}", targetId, r.error().text());
      return false;
    }
    active = true;
  }
  if (!AuthHandler) return uploadClient != nullptr;
  switch (AuthHandler->getState()) {
    case AuthState::AuthNotStarted:
      // Quarn is set whenever AuthHandler is, as CreateDestinationAzureWithQuarnAuth fills both.
      if (auto r = startAuthLocked(&paramsUnion.Quarn->UriSasToken); !r) {
        log->Warning("{}: coud not start the auth process, {}", targetId, r.error().text());
        return false;
      }
      return true;
    case AuthState::AuthActive:
      log->Debug("{}: auth handler correctly activated", targetId);
      return uploadClient != nullptr;
    // With 90 s left on the old token a failed renewal does not interrupt the uploads; at exactly
    // 0 s left the destination goes offline until a renewal succeeds. If the first renewal failed
    // there is no client, and the answer is false at once.
    case AuthState::AuthRecovering: {
      // The client of the last good renewal stays usable until its token expires.
      if (uploadClient && clientExpiry &&
          Remaining(*clientExpiry, azureDeps().wallNow()) > std::chrono::nanoseconds::zero()) {
        return true;
      }
      log->Warning("{}: authentication is attempting to recover", targetId);
      return false;
    }
    case AuthState::AuthUnrecoverable:
      log->Warning("The auth for {} is unrecoverable", targetId);
      return false;
  }
  // Reached only by a state value outside the four cases above.
  log->Warning("{}: unexpected authentication state: {}", targetId,
               static_cast<int>(AuthHandler->getState()));
  return false;
}

void DestinationAzure::removeClient() {
  TimerPtr timer;
  {
    std::lock_guard lk(destMutex);
    uploadClient.reset();
    removed = true;
    // The handle is taken out under the lock, so no renewal can replace it meanwhile, and it is
    // stopped after the lock is released.
    if (AuthHandler) timer = std::exchange(AuthHandler->AuthTimer, nullptr);
  }
  // Stop only signals: a body that already waits for destMutex sees `removed` and ends.
  if (timer) timer->Stop();
  // Only the Quarn kind has a handler and so a certificate set. A failed deletion is ignored, as
  // the destination is already marked removed.
  if (AuthHandler) (void)azureDeps().deleteCertSet(targetId);
}

// The caller must hold destMutex. The timer is armed after the update because its delay depends on
// how the update ended.
void DestinationAzure::handleQuarnCredentials() {
  updateQuarnCredentials();
  rescheduleQuarnCredentials();
}

// Fetches a token and turns it into a new client. Each failure sets AuthRecovering and returns
// before uploadClient, clientBucket and clientExpiry are touched, so isOnline can go on with the
// earlier client while its token lasts.
void DestinationAzure::updateQuarnCredentials() {
  auto& log = Log();
  auto& deps = azureDeps();
  auto& rec = *paramsUnion.Quarn;
  auto reply = deps.fetchToken(rec.UriSasToken, targetId);
  if (!reply) {
    log->Warning("{} could not retrieve refresh credentials: {}", targetId, reply.error().text());
    AuthHandler->setState(AuthState::AuthRecovering);
    return;
  }
  auto expiry = ParseRfc3339(reply->TokenDeadline);
  if (!expiry) {
    log->Warning("{}: could not parse the expiration token: {}", targetId, expiry.error().text());
    AuthHandler->setState(AuthState::AuthRecovering);
    return;
  }
  auto now = deps.wallNow();
  auto remaining = Remaining(*expiry, now);
  // A deadline that has passed is logged and does not end the renewal; RenewalInterval then gets a
  // zero or negative remainder.
  if (remaining <= std::chrono::nanoseconds::zero()) {
    log->Warning("{}: deadline in the past:\t{}\tvs\t{}\n", targetId, FormatInstant(*expiry),
                 FormatInstant(FromSystemClock(now)));
  }
  std::chrono::seconds interval = RenewalInterval(remaining);
  {
    // paramsMutex is held for the assignments alone, so GetConfiguration sees the three values of
    // one reply together. The reads below need no such lock, since every writer also holds
    // destMutex.
    std::lock_guard params(paramsMutex);
    rec.AccountName = reply->AccountName;
    rec.Bucket = reply->Bucket;
    rec.SasToken = reply->Token;
  }
  log->Debug("{}: new credentials:", targetId);
  log->Debug("accountName:\t\t{}\n", rec.AccountName);
  log->Debug("sas:\t\t{}\n", kMasked);
  log->Debug("bucket:\t\t{}\n", rec.Bucket);
  // The proxy is read anew at each renewal, so a changed setting takes effect with the next
  // client.
  const std::string proxy = GetIngestProxy();
  auto client = deps.newClient(rec.AccountName, "", rec.SasToken, proxy, "", 0);
  if (!client) {
    AuthHandler->setState(AuthState::AuthRecovering);
    log->Warning("{}: refresh-client creation failed, {}", targetId,
                 ScrubSecrets(client.error().text(), {rec.SasToken, ProxySecret(proxy)}));
    return;
  }
  // These three change together and only once the new client exists, so bucket and expiry always
  // describe the client in use. Uploads that hold the old client keep it until they let go.
  uploadClient = std::move(*client);
  clientBucket = rec.Bucket;
  clientExpiry = *expiry;
  AuthHandler->resetFailure();
  log->Debug("{}: credentials renewed, the next renewal in {:.2f} s", targetId,
             static_cast<double>(interval.count()));
  // Set on success only; after a failure the delay comes from getNextRecoveryAttempt instead.
  AuthHandler->nextUpdateInterval = interval;
}

// Arms the one timer of the destination, replacing the one before. In a renewal run by the timer,
// the handle stopped and replaced here is that of the body now running, so both must work from
// inside it.
void DestinationAzure::rescheduleQuarnCredentials() {
  auto delay = AuthHandler->nextUpdateInterval;
  if (AuthHandler->getState() != AuthState::AuthActive)
    delay = AuthHandler->getNextRecoveryAttempt();
  Log()->Debug("Refreshing credentials in {:.2f}", std::chrono::duration<double>(delay).count());
  if (AuthHandler->AuthTimer) AuthHandler->AuthTimer->Stop();
  // A weak reference, so a waiting timer does not keep a dropped destination alive.
  std::weak_ptr<DestinationAzure> self = weak_from_this();
  AuthHandler->AuthTimer = azureDeps().timers(delay, [self] {
    // `d` is declared before the lock, so the mutex is released before `d` goes; if that is the
    // last reference, the destination is destroyed with its mutex unlocked.
    auto d = self.lock();
    if (!d) return;
    std::lock_guard lk(d->destMutex);
    if (d->removed) return;
    d->handleQuarnCredentials();
  });
}

// ---------------------------------------------------------------------------------------------
// Constructors

base::Result<DestinationPtr> CreateDestinationAzureWithSasAuth(
    const std::string& id, std::shared_ptr<ParamsDestinationAzureWithSasAuth> params) {
  auto& log = Log();
  if (!params) return base::fail(kNoParams);
  if (params->DestId.empty() || params->AccountName.empty() || params->SasToken.empty() ||
      params->Bucket.empty()) {
    return base::fail(kEmptyParams);
  }
  AzureParams u;
  u.Sas = params;
  auto d = std::make_shared<DestinationAzure>(id, std::string(kAzureSasType), std::move(u));
  // The proxy is read once, at creation; a later change does not reach the client of this kind.
  std::string proxy = GetIngestProxy();
  log->Debug("using proxy {} for dest {}", RedactProxy(proxy), id);
  auto client = azureDeps().newClient(params->AccountName, "", params->SasToken, proxy, "", 0);
  if (!client) {
    log->Warning("Azure client creation failed");
    // The client's error text may quote what it was given, so the token and the proxy's secret are
    // removed before it goes to the caller.
    return base::fail(ScrubSecrets(client.error().text(), {params->SasToken, ProxySecret(proxy)}));
  }
  d->uploadClient = std::move(*client);
  // With a client in place and no handler, the destination is in service at once and isOnline
  // needs no activation.
  d->active = true;
  return d;
}

base::Result<DestinationPtr> CreateDestinationAzurite(
    const std::string& id, std::shared_ptr<ParamsDestinationAzurite> params) {
  auto& log = Log();
  if (!params) return base::fail(kNoParams);
  if (params->DestId.empty() || params->AccountKey.empty() || params->Bucket.empty() ||
      params->Url.empty()) {
    return base::fail(kEmptyParams);
  }
  AzureParams u;
  u.Azurite = params;
  auto d = std::make_shared<DestinationAzure>(id, std::string(kAzuriteType), std::move(u));
  kelv::logger::RecordText text;
  text.Field("Description", params->Description)
      .Field("DestId", params->DestId)
      .Field("AccountName", params->AccountName)
      .Secret("AccountKey")
      .Field("Bucket", params->Bucket)
      .Field("Url", RedactProxy(params->Url));
  log->Debug("And the params are\n {}\n", text);
  // An Azurite store is reached by its own URL with the account key; both the SAS token and the
  // proxy are passed empty.
  auto client =
      azureDeps().newClient(params->AccountName, params->AccountKey, "", "", params->Url, 0);
  if (!client) {
    log->Warning("Azure client creation failed");
    return base::fail(ScrubSecrets(client.error().text(), {params->AccountKey}));
  }
  d->uploadClient = std::move(*client);
  d->active = true;
  return d;
}

base::Result<DestinationPtr> CreateDestinationAzureWithQuarnAuth(
    const std::string& id, std::shared_ptr<ParamsDestinationAzureWithQuarnAuth> params) {
  auto& log = Log();
  if (!params) return base::fail(kNoParams);
  // Here blanks count as missing too, unlike the plain empty() checks of the other two kinds.
  if (isAnyEmpty({params->DestId, params->UriSasToken, params->CertificateId}))
    return base::fail(kEmptyParams);
  AzureParams u;
  u.Quarn = params;
  auto d = std::make_shared<DestinationAzure>(id, std::string(kAzureQuarnType), std::move(u));
  d->AuthHandler = std::make_unique<AuthenticationHandler>(azureDeps().random);
  log->Debug("Creating certset {}", id);
  // The certificate set is made before any token is requested; if that fails, the destination is
  // dropped. On success it is returned without a client and inactive, so the first token request
  // waits for Activate or isOnline.
  if (auto r = azureDeps().createCertSet(id); !r) {
    std::string text =
        fmt::format("Could not create certset for destination: {}, {}", id, r.error().text());
    log->Warning("{}", text);
    return base::fail(text);
  }
  return d;
}

}  // namespace kelv::ingest
