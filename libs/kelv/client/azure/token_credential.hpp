#pragma once
// The login of the default credential chain: a client-secret credential read from the process
// environment (AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET, AZURE_AUTHORITY_HOST). Its
// token is fetched on first use with an OAuth2 client-credentials request and fetched again
// shortly before it expires.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/base/error.hpp"
#include "libs/kelv/client/context.hpp"

namespace kelv::client::azure {

class Sender;

inline constexpr std::string_view kPublicAuthority = "https://login.microsoftonline.com/";
inline constexpr std::string_view kStorageScope = "https://storage.azure.com/.default";

class ClientSecretCredential {
 public:
  using Clock = std::chrono::system_clock;

  // Fails when one of the three variables is missing, or the authority is not an https URL.
  // `authorityHost` overrides AZURE_AUTHORITY_HOST when not empty.
  static base::Result<std::shared_ptr<ClientSecretCredential>> FromEnvironment(
      std::string authorityHost, std::shared_ptr<Sender> sender);

  ClientSecretCredential(std::string tokenUrl, std::string clientId, std::string clientSecret,
                         std::shared_ptr<Sender> sender);

  // A token valid for at least the refresh margin, fetched when needed. Errors never show the
  // secret or a token.
  base::Result<std::string> Token(const Context& ctx);

  // The texts error messages must never show (the secret, the current token).
  std::vector<std::string> secrets() const;

  // Tests move the clock.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  static constexpr std::chrono::seconds kRefreshMargin{120};

 private:
  base::Result<void> fetch(const Context& ctx);

  std::string tokenUrl_, clientId_, clientSecret_;
  std::shared_ptr<Sender> sender_;
  mutable std::mutex mu_;
  std::string token_;
  Clock::time_point expires_{};
};

}  // namespace kelv::client::azure
