#pragma once
// Azurite's Blob service for tests: started on a free loopback port with a private account and
// a private data directory, stopped (and the directory removed) when the object goes.

#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kvtest {

class Azurite {
 public:
  // `key` is the account key in base64. `extra` goes to azurite-blob as it is (--oauth basic,
  // --cert, --key, --debug <file>).
  static base::Result<std::unique_ptr<Azurite>> Start(const std::string& account,
                                                      const std::string& key,
                                                      const std::vector<std::string>& extra = {});

  // "http://127.0.0.1:<port>/<account>" (https with --cert).
  std::string url() const { return origin + "/" + account; }

  std::string account;
  std::string key;
  std::string origin;  // scheme://127.0.0.1:<port>
  TempDir dir{"kv-azurite"};

 private:
  Child child_;
};

// A fresh random account key in base64 (64 bytes, as the service's).
std::string RandomAccountKey();

}  // namespace kvtest
