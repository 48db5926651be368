#pragma once
// The outside peers of a certificate-authenticated destination, for tests: a private bus with the
// fake certificate-set service, an HTTPS token service that requires a client certificate of a CA
// made for this run (plus one whose server certificate nobody trusts), and a CONNECT proxy. The
// test CA is trusted through a private mount namespace of the calling thread, in which it is
// bound over libcurl's CA bundle; nothing outside the test sees it.

#include <sched.h>
#include <sys/mount.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/private_bus.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest::testing {

// The fakes are python programs; on a machine busy with a parallel test run their start can take
// well over the launcher's default wait.
inline constexpr std::chrono::seconds kStartWait{60};

class QuarnPeers {
 public:
  // Empty account key: the tokens are not real SAS tokens.
  static base::Result<std::unique_ptr<QuarnPeers>> Start(const std::string& account = "certaccount",
                                                         const std::string& accountKey = "") {
    std::unique_ptr<QuarnPeers> p(new QuarnPeers());
    if (auto r = p->makeCertificates(); !r) return std::unexpected(r.error());
    if (auto r = trust(p->dir.path + "/ca.crt"); !r) return std::unexpected(r.error());
    auto bus = kvtest::PrivateBus::start();
    if (!bus) return std::unexpected(bus.error());
    p->bus = std::move(*bus);
    p->control = p->dir.path + "/control.json";
    p->callsFile = p->dir.path + "/calls.jsonl";
    p->requestsFile = p->dir.path + "/requests.txt";
    p->proxyLog = p->dir.path + "/proxy.log";
    p->certDir = p->dir.path + "/certset";
    std::filesystem::create_directory(p->certDir);
    p->fillCertDir("client.pem");
    p->setControl({{"create", "ok"}, {"delete", "ok"}, {"path", p->certDir}});
    const std::string fakes = std::string(KV_SOURCE_DIR) + "/testing/fakes/";
    auto certset = kvtest::Child::spawn(
        {"/usr/bin/python3", fakes + "certset_service.py", p->control, p->callsFile});
    if (!certset) return std::unexpected(certset.error());
    p->certset = std::move(*certset);
    if (auto line = p->certset.readLine(kStartWait); !line || *line != "ready")
      return base::fail("certset fake did not start");
    auto token = startTls(fakes, p->dir.path + "/server", p->dir.path + "/ca.crt", p->requestsFile,
                          account, accountKey);
    if (!token) return std::unexpected(token.error());
    p->token = std::move(token->first);
    p->tokenOrigin = token->second;
    auto untrusted = startTls(fakes, p->dir.path + "/rogue-server", p->dir.path + "/ca.crt",
                              p->requestsFile, account, "");
    if (!untrusted) return std::unexpected(untrusted.error());
    p->untrusted = std::move(untrusted->first);
    p->untrustedOrigin = untrusted->second;
    auto proxy = kvtest::Child::spawn({"python3", fakes + "connect_proxy.py", p->proxyLog});
    if (!proxy) return std::unexpected(proxy.error());
    p->proxy = std::move(*proxy);
    auto port = p->proxy.readLine(kStartWait);
    if (!port) return std::unexpected(port.error());
    p->proxyPort = *port;
    return p;
  }

  // Replaces the control file whole: a call that comes meanwhile reads the old one or the new.
  void setControl(const nlohmann::json& c) const {
    std::ofstream(control + ".new") << c.dump();
    std::filesystem::rename(control + ".new", control);
  }
  // Empties the certificate directory and puts the named combined PEM (and a CA file) in it.
  void fillCertDir(const std::string& pem, const std::string& source = "client.pem") const {
    std::filesystem::remove_all(certDir);
    std::filesystem::create_directory(certDir);
    std::filesystem::copy_file(dir.path + "/ca.crt", certDir + "/ca.crt");
    std::filesystem::copy_file(dir.path + "/" + source, certDir + "/" + pem);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(callsFile);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string slurp(const std::string& path) const { return kvtest::slurp(path); }
  std::size_t requestCount() const {
    std::ifstream in(requestsFile);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  kvtest::TempDir dir{"kv-quarn"};
  std::unique_ptr<kvtest::PrivateBus> bus;
  kvtest::Child certset, token, untrusted, proxy;
  std::string control, callsFile, requestsFile, proxyLog, certDir;
  std::string tokenOrigin, untrustedOrigin;  // https://127.0.0.1:<port>
  std::string proxyPort;

 private:
  QuarnPeers() = default;

  base::Result<void> openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kvtest::run(argv);
    if (!r) return std::unexpected(r.error());
    if (r->status != 0) return base::fail("openssl failed: " + r->err);
    return {};
  }

  // ca, a server and a client of it; rogue-ca, a server and a client of that one.
  base::Result<void> makeCertificates() const {
    const std::string& d = dir.path;
    dir.file("san.ext", "subjectAltName=IP:127.0.0.1\n");
    for (std::string ca : {"ca", "rogue-ca"}) {
      if (auto r =
              openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", d + "/" + ca + ".key", "-out", d + "/" + ca + ".crt",
                       "-days", "2", "-subj", "/CN=" + ca});
          !r) {
        return r;
      }
    }
    struct Leaf {
      std::string name, ca;
      bool server;
    };
    for (const Leaf& l :
         {Leaf{"server", "ca", true}, Leaf{"client", "ca", false},
          Leaf{"rogue-server", "rogue-ca", true}, Leaf{"rogue-client", "rogue-ca", false}}) {
      const std::string base = d + "/" + l.name;
      if (auto r =
              openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + l.name});
          !r) {
        return r;
      }
      std::vector<std::string> sign{"x509",
                                    "-req",
                                    "-in",
                                    base + ".csr",
                                    "-CA",
                                    d + "/" + l.ca + ".crt",
                                    "-CAkey",
                                    d + "/" + l.ca + ".key",
                                    "-CAcreateserial",
                                    "-out",
                                    base + ".crt",
                                    "-days",
                                    "2"};
      if (l.server) {
        sign.push_back("-extfile");
        sign.push_back(d + "/san.ext");
      }
      if (auto r = openssl(sign); !r) return r;
      std::ofstream(base + ".pem") << slurp(base + ".crt") << slurp(base + ".key");
    }
    return {};
  }

  static base::Result<std::pair<kvtest::Child, std::string>> startTls(
      const std::string& fakes, const std::string& base, const std::string& ca,
      const std::string& requests, const std::string& account, const std::string& key) {
    std::vector<std::string> argv{
        "python3", fakes + "token_server.py", base + ".crt", base + ".key", ca, requests, account};
    if (!key.empty()) argv.push_back(key);
    auto child = kvtest::Child::spawn(argv);
    if (!child) return std::unexpected(child.error());
    auto port = child->readLine(kStartWait);
    if (!port) return std::unexpected(port.error());
    return std::make_pair(std::move(*child), "https://127.0.0.1:" + *port);
  }

  // libcurl trusts its built-in bundle only; in a mount namespace of our own the test CA takes
  // its place. The namespace belongs to this thread and the threads it starts later.
  static base::Result<void> trust(const std::string& caFile) {
    static bool done = false;
    const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
    if (bundle == nullptr) return base::fail("libcurl names no CA bundle");
    if (!done) {
      if (::unshare(CLONE_NEWNS) != 0) return base::fail("no private mount namespace");
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return base::fail("mount private");
      done = true;
    }
    if (::mount(caFile.c_str(), bundle, nullptr, MS_BIND, nullptr) != 0)
      return base::fail("bind the test CA");
    return {};
  }
};

}  // namespace kelv::ingest::testing
