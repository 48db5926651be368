/*
 * Turns three environment variables into a credential that obtains bearer tokens over HTTP and
 * caches the latest one. FromEnvironment checks the settings and builds the token URL; no request
 * is made until Token is first called. Token answers from the cache or has fetch post the client
 * secret and parse the JSON reply. One mutex guards the cached token and its expiry, and fetch
 * relies on its caller holding it.
 */
#include "libs/kelv/client/azure/token_credential.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

#include "libs/kelv/client/azure/azbs_client.hpp"

namespace kelv::client::azure {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to nothing both come back empty, so callers test only empty().
  return v == nullptr ? std::string() : std::string(v);
}

std::string form(std::string_view v) { return http::UriEncode(v, false); }

}  // namespace

base::Result<std::shared_ptr<ClientSecretCredential>> ClientSecretCredential::FromEnvironment(
    std::string authorityHost, std::shared_ptr<Sender> sender) {
  const std::string tenant = env("AZURE_TENANT_ID"), id = env("AZURE_CLIENT_ID"),
                    secret = env("AZURE_CLIENT_SECRET");
  if (tenant.empty() || id.empty() || secret.empty()) {
    return base::fail(
        "no azure credential: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET must be "
        "set");
  }
  // The argument wins over the environment, which wins over the public default.
  if (authorityHost.empty()) authorityHost = env("AZURE_AUTHORITY_HOST");
  if (authorityHost.empty()) authorityHost = kPublicAuthority;
  if (!authorityHost.starts_with("https://")) {
    return base::failf("azure authority host \"{}\" is not an https URL",
                       http::RedactUserInfo(authorityHost));
  }
  while (authorityHost.ends_with('/')) authorityHost.pop_back();
  return std::make_shared<ClientSecretCredential>(
      authorityHost + "/" + form(tenant) + "/oauth2/v2.0/token", id, secret, std::move(sender));
}

ClientSecretCredential::ClientSecretCredential(std::string tokenUrl, std::string clientId,
                                               std::string clientSecret,
                                               std::shared_ptr<Sender> sender)
    : tokenUrl_(std::move(tokenUrl)),
      clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      sender_(std::move(sender)) {}

std::vector<std::string> ClientSecretCredential::secrets() const {
  std::lock_guard lk(mu_);
  // The encoded form is listed too, because that is how the secret appears in the request body.
  std::vector<std::string> out{clientSecret_, form(clientSecret_)};
  if (!token_.empty()) out.push_back(token_);
  return out;
}

base::Result<std::string> ClientSecretCredential::Token(const Context& ctx) {
  // Held across the request, so concurrent callers wait for one fetch and then share its token.
  // The mutex is not recursive: the sender must not call back into Token or secrets from Do.
  std::lock_guard lk(mu_);
  // With a lifetime of 3600 s, the cached token is used until 3480 s after it was stored, then
  // replaced.
  if (token_.empty() || now() + kRefreshMargin >= expires_) {
    if (auto r = fetch(ctx); !r) return std::unexpected(r.error());
  }
  return token_;
}

base::Result<void> ClientSecretCredential::fetch(const Context& ctx) {
  http::Request req;
  req.method = "POST";
  req.url = tokenUrl_;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = "grant_type=client_credentials&client_id=" + form(clientId_) +
             "&client_secret=" + form(clientSecret_) + "&scope=" + form(kStorageScope);
  req.maxResponseBody = 1u << 20;
  auto scrub = [&](std::string text) {
    for (const std::string& s : {clientSecret_, form(clientSecret_)}) {
      // An empty secret is skipped, since find would match it at position 0 forever.
      for (std::size_t p; !s.empty() && (p = text.find(s)) != std::string::npos;)
        text.replace(p, s.size(), "*****");
    }
    return text;
  };
  auto resp = sender_->Do(ctx, req);
  if (!resp) return base::fail(scrub("azure token request: " + resp.error().text()));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception&) {
    return base::failf("azure token request: status {}: the answer is not JSON", resp->status);
  }
  auto text = [&](const char* k) {
    // A reply that is not an object, a missing key and a non-string value all read as empty text.
    auto it = j.is_object() ? j.find(k) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (resp->status != 200) {
    std::string desc = text("error_description");
    // Keeps the first line only: "denied\r\nTrace: 1" becomes "denied".
    if (auto nl = desc.find_first_of("\r\n"); nl != std::string::npos) desc.resize(nl);
    return base::fail(scrub(
        fmt::format("azure token request: status {} {}: {}", resp->status, text("error"), desc)));
  }
  std::string token = text("access_token");
  if (token.empty()) return base::fail("azure token request: the answer has no access_token");
  std::int64_t secs = -1;
  // A non-empty access_token proves that j is an object here.
  if (auto it = j.find("expires_in"); it != j.end()) {
    if (it->is_number_integer()) {
      secs = it->get<std::int64_t>();
    } else if (it->is_string()) {
      const std::string s = it->get<std::string>();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
      // The whole string must be a number: "3599" passes, "3599s" is rejected.
      if (ec != std::errc() || p != s.data() + s.size()) secs = -1;
    }
  }
  if (secs < 0) return base::fail("azure token request: the answer has no valid expires_in");
  // Stored only after every check, so a failed refresh leaves the old token and expiry untouched.
  token_ = std::move(token);
  expires_ = now() + std::chrono::seconds(secs);
  return {};
}

}  // namespace kelv::client::azure
