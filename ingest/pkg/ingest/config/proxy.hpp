#pragma once
// The process-wide HTTP proxy of the Azure connections: set over FastCGI ("setProxy"), kept in
// the proxy file so that it survives a restart, loaded from it at start-up. Empty means no proxy.

#include <string>
#include <string_view>

#include "libs/base/error.hpp"

namespace kelv::ingest {

// Where the proxy file lives; the start-up sets it before LoadProxyConfig.
void SetProxyConfigLocation(std::string directory, std::string fileName);

// A copy of the proxy in force.
std::string GetIngestProxy();

// Checks the text as an HTTP request target: not empty, no control characters, an absolute path or
// a scheme followed by ":"; after "scheme://" a well-formed authority (user information, host or
// [IPv6], decimal port) and well-formed percent escapes. The text is never normalised. Error
// texts never quote the text, which may hold a password.
base::Result<void> ValidateProxyUrl(std::string_view url);

// Validates, then with `persist` writes {"url": text} to the proxy file, then puts the text in
// force. A refused text or a failed write changes neither the proxy in force nor the file.
base::Result<void> SetIngestProxy(const std::string& url, bool persist);

// Empties the proxy, then reads the proxy file (an object whose members are all texts, with
// "url") and sets its text without writing it back.
base::Result<void> LoadProxyConfig();

}  // namespace kelv::ingest
