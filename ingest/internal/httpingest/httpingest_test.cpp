/*
 * Tests the handling of destination and proxy requests at three depths: request bodies given
 * straight to HandleRequestBody, bodies submitted to a RequestLoop from many threads, and FastCGI
 * connections to a real unix socket, mostly with nginx in front. The fixtures build upward from a
 * store in a temporary directory to a factory, a loop, a server and nginx, and tear down in the
 * reverse order. Activate returns before the socket listens, so the tests that connect wait for it
 * first. Hand-made slow, silent or reconnecting peers then check that the server bounds and closes
 * connections while good requests are still answered. The proxy setting is read through free
 * functions, so the fixture points its file at the test's own directory.
 */
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ingest/internal/httpingest/fcgi_server.hpp"
#include "ingest/internal/httpingest/request_loop.hpp"
#include "ingest/pkg/ingest/common/log_capture_testing.hpp"
#include "ingest/pkg/ingest/config/proxy.hpp"
#include "ingest/pkg/ingest/destinations/azure_deps_testing.hpp"
#include "testing/nginx.hpp"
#include "testing/subprocess.hpp"
#include "testing/temp_dir.hpp"

namespace kelv::ingest::httpingest {
namespace {

using kelv::ingest::testing::FakeAzure;
using kelv::ingest::testing::LogCapture;

using kvtest::slurp;

// The context holds characters that the reply must escape, "extra" is a member the method has no
// use for and must not cause a refusal, and SECRETKEY is a marker searched for in logs and
// replies.
const char* kAzurite =
    R"({"apiVersion":"1","context":"c<&>","method":"createAzureWithAzuriteAuthDestination","params":{"id":"az1","accountName":"devstoreaccount1","accountKey":"SECRETKEY","containerName":"c","url":"http://127.0.0.1:1/a"},"extra":1})";

// Gives each test its own directory for stored destinations and the proxy file, so nothing that
// one test stores is found by the next.
class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store =
        std::make_unique<DestinationStore>(ConfigDestFileManager::New(dir.path + "/dest").value());
    factory = std::make_unique<DestinationFactory>(*store);
    // The location has to be set before loading, so that SetProxy writes its file into the test
    // directory. No file exists there yet, and the load result is ignored.
    SetProxyConfigLocation(dir.path, "proxy.config");
    (void)LoadProxyConfig();
  }
  FakeAzure fake;
  // Declared before the store and the factory, so it is destroyed after them and the directory
  // outlives the objects that use it.
  kvtest::TempDir dir{"kv-cgi"};
  std::unique_ptr<DestinationStore> store;
  std::unique_ptr<DestinationFactory> factory;
};

// The rows share one factory and depend on their order: "create" stores az1, "duplicate" is
// refused because of it, "list" shows it with the key masked, and "delete" removes it. A row moved
// or inserted between these can change the results of later ones.
TEST_F(RequestLoopTest, BodyTable) {
  struct Row {
    const char* name;
    std::string body;
    std::string result;
    std::string json;  // exact reply, or for errors the warning that must be logged
  };
  const Row rows[] = {
      {"list when empty", R"({"apiVersion":"1","context":"x","method":"listDestinations"})",
       "SUCCESS",
       R"({"apiVersion":"1","context":"x","data":{"destinations":[]},"method":"listDestinations"})"},
      {"not JSON", "{nope", "ERROR", "Could not unmarshal the json blob"},
      {"an array", "[]", "ERROR", "Could not unmarshal the json blob"},
      {"empty", "", "ERROR", "Could not unmarshal the json blob"},
      {"no apiVersion", R"({"context":"x","method":"listDestinations"})", "ERROR",
       "Cgi request not properly formatted: apiVersion key is absent"},
      {"method 3", R"({"apiVersion":"1","context":"x","method":3})", "ERROR",
       "Cgi request not properly formatted: the value of method is not a string"},
      {"create", R"({"apiVersion":"1","context":"x","method":"create"})", "ERROR",
       "Could not create destination, Method create not implemented yet"},
      {"createX", R"({"apiVersion":"1","context":"x","method":"createX","params":{}})", "ERROR",
       "Could not create destination, Method createX not implemented yet"},
      {"creat", R"({"apiVersion":"1","context":"x","method":"creat"})", "ERROR",
       "Method creat not implemented yet"},
      {"delete unknown",
       R"({"apiVersion":"1","context":"x","method":"deleteDestination","params":{"id":"nope"}})",
       "ERROR", "Could not remove dest nope"},
      {"delete without params", R"({"apiVersion":"1","context":"x","method":"deleteDestination"})",
       "ERROR", "Could not parse params"},
      {"delete with ID",
       R"({"apiVersion":"1","context":"x","method":"deleteDestination","params":{"ID":"a"}})",
       "ERROR", "Could not parse destination id"},
      {"setProxy number",
       R"({"apiVersion":"1","context":"x","method":"setProxy","params":{"url":5}})", "ERROR",
       "Could not read the proxy url from the request"},
      {"create", kAzurite, "SUCCESS",
       R"({"apiVersion":"1","context":"c\u003c\u0026\u003e","data":{"id":"az1"},"method":"createAzureWithAzuriteAuthDestination"})"},
      {"duplicate", kAzurite, "ERROR", "Could not create destination, dest already present"},
      {"list", R"({"apiVersion":"1","context":"x","method":"listDestinations"})", "SUCCESS",
       R"({"apiVersion":"1","context":"x","data":{"destinations":[{"params":{"description":"","id":"az1","accountName":"devstoreaccount1","accountKey":"*****","containerName":"c","url":"http://127.0.0.1:1/a"},"type":"AzureWithAzuriteAuthDestination"}]},"method":"listDestinations"})"},
      {"az?",
       R"({"apiVersion":"1","context":"x","method":"createAzureWithAzuriteAuthDestination","params":{"id":"az?","accountName":"a","accountKey":"k","containerName":"c","url":"u"}})",
       "ERROR", "Could not create destination, the destination id az? can not be stored"},
      {"delete",
       R"({"apiVersion":"1","context":"x","method":"deleteDestination","params":{"id":"az1"}})",
       "SUCCESS",
       R"({"apiVersion":"1","context":"x","data":{"id":"az1"},"method":"deleteDestination"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture for each row, so a warning logged by an earlier row cannot satisfy a later
    // one.
    LogCapture log;
    auto reply = HandleRequestBody(*factory, r.body);
    EXPECT_EQ(reply.Result, r.result);
    if (r.result == "SUCCESS") {
      EXPECT_EQ(reply.JsonResponse, r.json);
    } else {
      // For a failure only the log is checked for the reason; the reply is checked just for its
      // ERROR result.
      EXPECT_TRUE(log.has(r.json)) << log.text();
    }
    // Checked on success and failure alike: neither the accepted create nor the refused duplicate
    // may log the account key.
    EXPECT_FALSE(log.has("SECRETKEY"));
  }
}

// User information is masked in the reply and the log, but the setting in use and the file keep it
// whole, since the proxy needs the real credentials. A refused url must leave both as they were.
TEST_F(RequestLoopTest, SetProxy) {
  LogCapture log;
  // The url is pasted into the JSON unescaped, so it must not contain a quote or a backslash.
  auto set = [&](const std::string& url) {
    return HandleRequestBody(
        *factory, R"({"apiVersion":"1","context":"x","method":"setProxy","params":{"url":")" + url +
                      R"("}})");
  };
  auto ok = set("http://u:pw@proxy:3128");
  EXPECT_EQ(ok.Result, "SUCCESS");
  EXPECT_EQ(
      ok.JsonResponse,
      R"({"apiVersion":"1","context":"x","data":{"url":"http://*****@proxy:3128"},"method":"setProxy"})");
  EXPECT_EQ(GetIngestProxy(), "http://u:pw@proxy:3128");
  EXPECT_EQ(slurp(dir.path + "/proxy.config"), R"({"url":"http://u:pw@proxy:3128"})");
  EXPECT_EQ(
      set("http://plain:1").JsonResponse,
      R"({"apiVersion":"1","context":"x","data":{"url":"http://plain:1"},"method":"setProxy"})");
  // This url has no scheme and is refused; the value set just before must survive in memory and on
  // disk.
  auto refused = set("10.0.0.1:3128");
  EXPECT_EQ(refused.Result, "ERROR");
  EXPECT_EQ(GetIngestProxy(), "http://plain:1");
  EXPECT_EQ(slurp(dir.path + "/proxy.config"), R"({"url":"http://plain:1"})");
  EXPECT_FALSE(log.has(":pw@"));
}

// Submits from 50 threads at once and tells the replies apart by their context, which would show a
// reply handed to the wrong caller.
TEST_F(RequestLoopTest, ConcurrentSubmissionsGetTheirOwnReplies) {
  RequestLoop loop(*factory);
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes its own element, so no lock is needed and the
  // vector must not grow meanwhile.
  std::vector<std::string> replies(50);
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = loop.Submit(R"({"apiVersion":"1","context":"ctx)" + std::to_string(i) +
                               R"(","method":"listDestinations"})")
                       .JsonResponse;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 50; ++i) {
    // The closing quote is part of the search; without it ctx1 would also be found in a reply
    // meant for ctx10.
    EXPECT_NE(replies[i].find("\"context\":\"ctx" + std::to_string(i) + "\""), std::string::npos)
        << replies[i];
  }
}

// A delete or setProxy without a params object logs the request itself: secret members masked
// whatever their case, user information masked in every text, nesting and length bounded.
TEST_F(RequestLoopTest, ARequestWithoutParamsIsLoggedMasked) {
  LogCapture log;
  auto reply = HandleRequestBody(
      *factory,
      R"({"apiVersion":"1","context":"c","method":"deleteDestination","params":"x","accountKEY":"K3Y","note":"http:u:PW@h:1"})");
  EXPECT_EQ(reply.Result, "ERROR");
  EXPECT_TRUE(log.has(
      R"({"accountKEY":"*****","apiVersion":"1","context":"c","method":"deleteDestination","note":"http:*****@h:1","params":"x"})"))
      << log.text();
  // Forty nested arrays around one string. The log is expected to show 16 opening brackets, then
  // "..." in place of what lies deeper, then 16 closing ones.
  const std::string deep = std::string(40, '[') + R"("d")" + std::string(40, ']');
  const std::string longText(10000, 'a');
  (void)HandleRequestBody(
      *factory, R"({"apiVersion":"1","context":"c","method":"setProxy","params":)" + deep +
                    R"(,"z":")" + longText + R"("})");
  EXPECT_TRUE(log.has(std::string(16, '[') + R"("...")" + std::string(16, ']'))) << log.text();
  // The 10000-character text must be cut, so not even 2100 of its characters may appear in a row.
  EXPECT_FALSE(log.has(std::string(2100, 'a'))) << log.text().size();
  EXPECT_FALSE(log.has("K3Y"));
  EXPECT_FALSE(log.has("PW"));
}

// ---------------------------------------------------------------------------------------------
// Through nginx

std::string groupName() {
  // The server looks its group up by name, so the test passes the name of its own group, which it
  // may give a file without being root. A group id with no entry falls back to "root".
  struct group* g = ::getgrgid(::getgid());
  return g != nullptr ? g->gr_name : "root";
}

// Adds the request loop, the server and an nginx that forwards to it, so requests travel the whole
// way from curl through FastCGI to the factory and back.
class NginxTest : public RequestLoopTest {
 protected:
  void SetUp() override {
    RequestLoopTest::SetUp();
    socket = dir.path + "/ingest.socket";
    // An ordinary file already lies at the socket path, so the server has to replace it before it
    // can listen.
    std::ofstream(socket) << "stale";
    loop = std::make_unique<RequestLoop>(*factory);
    server = std::make_unique<CgiRequestServer>(*loop, socket, groupName());
    ASSERT_TRUE(server->Activate());
    // Activate only starts the serving thread. Without this wait, a test could connect before the
    // socket exists.
    ASSERT_TRUE(kvtest::AwaitUnixListening(socket));
    const std::vector<std::string> params{"REQUEST_METHOD", "REQUEST_URI", "CONTENT_LENGTH",
                                          "CONTENT_TYPE"};
    // Both the exact route and "/" go to the same socket, so the answer to an unknown path comes
    // from the server under test and not from nginx.
    auto n = kvtest::Nginx::Start(
        dir.path,
        {.main = "master_process off;",
         .workerConnections = 256,
         .locations = kvtest::FastcgiLocation(std::string("= ") + kCgiRoute, socket, params) +
                      "\n    " + kvtest::FastcgiLocation("/", socket, params)});
    ASSERT_TRUE(n) << n.error().text();
    nginx = std::move(*n);
  }
  // {status, body}. Fifty of these at once on a small loaded machine (or under emulation) can take
  // longer than a single command's usual limit; what they check is the replies, not the time.
  std::pair<std::string, std::string> request(const std::string& method, const std::string& path,
                                              const std::string& body = "") {
    // The body goes in on standard input. After the reply curl writes a newline, the status code
    // and the content type.
    auto r = kvtest::run({"curl", "-s", "-X", method, "--data-binary", "@-", "-w",
                          "\n%{http_code} %{content_type}", nginx.url(path)},
                         body, std::chrono::seconds(120));
    if (!r) return {"curl failed", r.error().text()};
    // The last newline is the one curl added, so newlines in the reply stay with the body. "Bad
    // request\n" followed by "\n400 text/plain; charset=utf-8" splits into "400 text/plain;
    // charset=utf-8" and "Bad request\n".
    auto cut = r->out.rfind('\n');
    return {r->out.substr(cut + 1), r->out.substr(0, cut)};
  }
  std::string socket;
  // The server is built on the loop, and nginx forwards to the server. Members are destroyed from
  // the last to the first, so nginx goes before the server and the server before the loop.
  std::unique_ptr<RequestLoop> loop;
  std::unique_ptr<CgiRequestServer> server;
  kvtest::Nginx nginx;
};

// Checks the mode and group of the socket first, then which method, path and body combinations
// reach the factory. A GET or an empty POST to the route gets the plain-text 400, while another
// path gets 404.
TEST_F(NginxTest, RoutesMethodsAndReplies) {
  const std::string route = kCgiRoute;
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_gid, ::getgid());

  auto get = request("GET", route);
  EXPECT_EQ(get.first, "400 text/plain; charset=utf-8");
  EXPECT_EQ(get.second, "Bad request\n");
  EXPECT_EQ(request("POST", "/elsewhere", "{}").first.substr(0, 3), "404");
  EXPECT_EQ(request("POST", route, "").second, "Bad request\n");
  // A query string must not keep a request from its route. The body expected below is the JSON
  // reply plus one newline that the endpoint adds.
  auto created = request("POST", route + "?x=1", kAzurite);
  EXPECT_EQ(created.first, "200 application/json; charset=UTF-8");
  EXPECT_EQ(
      created.second,
      R"({"apiVersion":"1","context":"c\u003c\u0026\u003e","data":{"id":"az1"},"method":"createAzureWithAzuriteAuthDestination"})"
      "\n");
  auto listed =
      request("POST", route, R"({"apiVersion":"1","context":"x","method":"listDestinations"})");
  EXPECT_NE(listed.second.find(R"("accountKey":"*****")"), std::string::npos) << listed.second;
  EXPECT_EQ(listed.second.find("SECRETKEY"), std::string::npos);
}

// The same check as for the loop alone, now with nginx and one server connection per request in
// between. Whole bodies are compared, so mixed or cut replies fail too.
TEST_F(NginxTest, ParallelPostsGetTheirOwnReplies) {
  std::vector<std::thread> threads;
  std::vector<std::pair<std::string, std::string>> replies(50);
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = request("POST", kCgiRoute,
                           R"({"apiVersion":"1","context":"ctx)" + std::to_string(i) +
                               R"(","method":"listDestinations"})");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(replies[i].second, R"({"apiVersion":"1","context":"ctx)" + std::to_string(i) +
                                     R"(","data":{"destinations":[]},"method":"listDestinations"})"
                                     "\n");
  }
}

// A FastCGI peer that connects straight to the socket: it may send the start of a request (a
// BEGIN_REQUEST record and the header of a PARAMS record that announces 1000 bytes) and then drip
// those bytes, or send nothing at all.
int connectUnix(const std::string& path) {
  // Non-blocking, so that a full backlog shows as EAGAIN and the caller's later sends cannot hang.
  // The path with its terminator must fit in sun_path.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A full listen backlog refuses at once: a moment for the server to take the earlier ones.
  for (int i = 0; i < 100; ++i) {
    // The caller owns the returned descriptor. Up to 100 attempts 10 ms apart give the server
    // about a second; an error other than EAGAIN ends the attempts at once.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

void startRequest(int fd) {
  // The announced length stands high byte first: 0x03 and 0xe8 make 3 * 256 + 232 = 1000.
  const unsigned char begin[] = {1, 1, 0, 1, 0, 8, 0, 0, 0,    1,    1, 0,
                                 0, 0, 0, 0, 1, 4, 0, 1, 0x03, 0xe8, 0, 0};
  (void)::send(fd, begin, sizeof begin, MSG_NOSIGNAL);
}

// Drips one byte into every connection each `every` until stopped; a connection the server
// closed only fails its writes.
class Dripper {
 public:
  // Takes over the descriptors: the caller must not close them, because the destructor does.
  Dripper(std::vector<int> fds, std::chrono::milliseconds every)
      : fds_(std::move(fds)), thread_([this, every] {
          while (!stop_.load()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal
            // that would end the test process. MSG_DONTWAIT keeps one full connection from holding
            // up the others.
            for (int fd : fds_) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Dripper() {
    // The thread must have ended before the descriptors are closed, or it could write to a number
    // that has since been given to another file. The join can take one drip interval.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  // Declared last, so the descriptors and the stop flag are initialised before the thread starts
  // to use them.
  std::thread thread_;
};

// Connections that send the start of a request and then a byte now and then, and connections that
// stay silent, do not keep a good request through the web server from its answer.
TEST_F(NginxTest, DrippingAndSilentNeighboursLeaveRoomForARequest) {
  // Up to 200 neighbours against the default 128 waiting places, so the server has to close some
  // of them to let the good request in. A connection that could not be made is left out.
  std::vector<int> dripping, silent;
  for (int i = 0; i < 100; ++i) {
    if (int fd = connectUnix(socket); fd >= 0) {
      startRequest(fd);
      dripping.push_back(fd);
    }
  }
  for (int i = 0; i < 100; ++i) {
    if (int fd = connectUnix(socket); fd >= 0) silent.push_back(fd);
  }
  // At one byte per 100 ms the announced 1000 bytes would take 100 s, so none of these requests
  // becomes complete during the test.
  Dripper drip(dripping, std::chrono::milliseconds(100));
  // A scope guard rather than an owner of memory: its deleter closes the silent connections when
  // the test ends, even if an ASSERT returns early.
  const std::unique_ptr<std::vector<int>, void (*)(std::vector<int>*)> closeSilent(
      &silent, [](std::vector<int>* fds) {
        for (int fd : *fds) ::close(fd);
      });
  const auto start = std::chrono::steady_clock::now();
  // The 20 s limit lies below the server's default 30 s time-outs, so a reply that had to wait for
  // the neighbours to time out would fail here.
  auto r = kvtest::run({"curl", "-s", "-m", "20", "--data-binary",
                        R"({"apiVersion":"1","context":"x","method":"listDestinations"})", "-w",
                        "\n%{http_code}", nginx.url(kCgiRoute)});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      r->out,
      R"({"apiVersion":"1","context":"x","data":{"destinations":[]},"method":"listDestinations"})"
      "\n\n200")
      << nginx.errorLog();
  std::cout << "answered in " << took.count() << " ms beside " << dripping.size()
            << " dripping and " << silent.size() << " silent connections\n";
}

// A local process that opens connections to the socket as fast as it can, each closed or dropped
// by the server (the longest waiting first, once every waiting place is taken) and then opened
// again, up to `open` at a time: the listen backlog must hold the web server's connections beside
// them, so that each of its requests is answered.
class Churn {
 public:
  // The thread fills up to `open` connections, waits at most 1 ms for events, drops those the
  // server has closed, and fills up again.
  Churn(const std::string& path, std::size_t open)
      : thread_([this, path, open] {
          std::vector<pollfd> fds;
          while (!stop_.load()) {
            while (fds.size() < open) {
              int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
              sockaddr_un addr{};
              addr.sun_family = AF_UNIX;
              std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
              if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                break;  // a full backlog: the next round tries again
              }
              fds.push_back(pollfd{fd, POLLIN, 0});
              ++opened_;
            }
            (void)::poll(fds.data(), fds.size(), 1);
            // These sockets send nothing and so expect no data; an event means that the server
            // closed the connection or that it failed. Hang-ups and errors are reported by poll
            // even though only POLLIN was asked for.
            std::erase_if(fds, [](const pollfd& p) {
              if (p.revents == 0) return false;
              ::close(p.fd);
              return true;
            });
          }
          for (const pollfd& p : fds) ::close(p.fd);
        }) {}
  ~Churn() {
    stop_ = true;
    thread_.join();
  }
  // Counts the connections ever made, not those open now, so it keeps growing while the churn
  // runs.
  long opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::thread thread_;
};

TEST_F(NginxTest, AChurnOfReconnectingConnectionsLeavesRoomForEveryRequest) {
  // The wait for 2000 makes sure the churn is under way: with at most 600 open at a time, at least
  // 1400 have already been closed before the first request goes out.
  Churn churn(socket, 600);
  while (churn.opened() < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 72 requests, 8 at a time.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::string failures;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 9; ++i) {
        // A number of its own for each request, from 0 to 7 * 9 + 8 = 71, so a reply meant for
        // another request does not count as answered.
        const std::string ctx = "c" + std::to_string(t * 9 + i);
        auto r =
            request("POST", kCgiRoute,
                    R"({"apiVersion":"1","context":")" + ctx + R"(","method":"listDestinations"})");
        if (r.first.starts_with("200") &&
            r.second == R"({"apiVersion":"1","context":")" + ctx +
                            R"(","data":{"destinations":[]},"method":"listDestinations"})"
                            "\n") {
          ++answered;
        } else {
          // The text is shared by eight threads and needs the lock; the counter is atomic. After
          // the joins both are read without it.
          std::lock_guard lk(mu);
          failures += r.first + " " + r.second.substr(0, 200) + "\n";
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 72) << failures << nginx.errorLog().substr(0, 2000);
  std::cout << "72 requests beside " << churn.opened() << " churning connections\n";
}

// The fixed socket path and group, in a private mount namespace of this thread: a tmpfs on /run
// and a group file that has "www". nginx's workers run as nobody with the group www, so they reach
// the root-owned 0770 socket only through its group; with another group they are refused.
TEST_F(RequestLoopTest, FixedSocketReachedOnlyThroughTheGroup) {
  // Making the namespace and its mounts needs privileges, so the test is skipped without them.
  // Private propagation keeps the mounts below from reaching the rest of the system.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const std::string groups = dir.file("group", slurp("/etc/group") + "www:x:4242:\n");
  // The server looks up "www" when it starts to listen, so the extended group file must be in
  // place before Activate. Threads and processes started from here on see these mounts too.
  ASSERT_EQ(::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
  // The fixed endpoint is under /var/run, which has to lead to /run for this to cover it. The
  // empty tmpfs keeps the test away from the system's own sockets.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
  ::chmod(dir.path.c_str(), 0755);
  std::ofstream(kCgiEndpoint) << "stale";
  RequestLoop loop(*factory);
  // Only the loop is given, so this server runs with the default endpoint, group, exit routine and
  // limits.
  CgiRequestServer server(loop);
  ASSERT_TRUE(server.Activate());
  ASSERT_TRUE(kvtest::AwaitUnixListening(kCgiEndpoint));
  struct stat st {};
  ASSERT_EQ(::stat(kCgiEndpoint, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4242u);

  // The same server is tried with two worker groups. "www" may connect and gives 200; with
  // "nogroup" the socket's mode shuts the worker out, and nginx answers 502 for a backend it
  // cannot reach.
  for (const std::string group : {"www", "nogroup"}) {
    SCOPED_TRACE(group);
    // A directory for each nginx, so the second does not meet the files of the first.
    const std::string run = dir.path + "/" + group;
    auto n = kvtest::Nginx::Start(
        run, {.main = "user nobody " + group + ";",
              .locations = kvtest::FastcgiLocation(std::string("= ") + kCgiRoute, kCgiEndpoint,
                                                   {"REQUEST_METHOD", "REQUEST_URI"})});
    ASSERT_TRUE(n) << n.error().text();
    auto r = kvtest::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                          R"({"apiVersion":"1","context":"x","method":"listDestinations"})",
                          n->url(kCgiRoute)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, group == "www" ? "200" : "502") << n->errorLog();
    n->stop();
  }
}

// A connection that sends nothing, or stops inside a record header, keeps its thread only until
// the time-out; beside them, with as many of them as requests may be served at once, the next
// connection is served.
TEST_F(RequestLoopTest, StalledConnectionsEndAtTheTimeOutAndAreBounded) {
  const std::string socket = dir.path + "/bounded.socket";
  RequestLoop loop(*factory);
  // Two places for requests being answered and two stalled peers: if a stalled connection took a
  // place, the good request would have to wait. The waiting bound stays at 128, so these peers end
  // by time-out and not by being pushed out.
  auto server = std::make_unique<CgiRequestServer>(
      loop, socket, groupName(), [](int code) { std::exit(code); },
      ConnectionLimits{.maxConnections = 2,
                       .ioTimeout = std::chrono::seconds(1),
                       .requestTimeout = std::chrono::seconds(1)});
  ASSERT_TRUE(server->Activate());
  ASSERT_TRUE(kvtest::AwaitUnixListening(socket));
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    stalled.push_back(fd);
  }
  // The first peer stays silent and falls under ioTimeout; this one has sent its first bytes, so
  // requestTimeout runs for it.
  const char header[6] = {1, 1, 0, 1, 0, 8};  // six of the eight bytes of a record header
  ASSERT_EQ(::write(stalled[1], header, sizeof header), 6);

  const std::string list = R"({"apiVersion":"1","context":"c","method":"listDestinations"})";
  auto r = kvtest::run(
      {"env", "REQUEST_METHOD=POST", std::string("REQUEST_URI=") + kCgiRoute,
       "CONTENT_LENGTH=" + std::to_string(list.size()), "cgi-fcgi", "-bind", "-connect", socket},
      list, std::chrono::seconds(120));
  ASSERT_TRUE(r) << r.error().text();
  // The client speaks FastCGI to the socket directly, so the status arrives as a header line of
  // the reply. Its 14 characters and the carriage return make 15.
  EXPECT_EQ(r->out.substr(0, 15), "Status: 200 OK\r");

  // Both were closed by the server: the next read sees the end (or an error), not the 60 s limit.
  for (int fd : stalled) {
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // EAGAIN would mean that the 60 s receive limit passed with the connection still open. The end
    // of the stream or another error shows that the server let go of it.
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << n;
    ::close(fd);
  }
}

// The time limit of a request runs from its first byte to its end: a peer that drips a byte just
// inside every read's limit is closed once the whole request is late, and so is a peer that drips
// the body of a complete request head.
TEST_F(RequestLoopTest, ADrippingRequestEndsAtItsDeadline) {
  const std::string socket = dir.path + "/deadline.socket";
  RequestLoop loop(*factory);
  // The peers send a byte about every 200 ms, well inside the 1 s idle limit, so only the 2 s
  // limit for the whole request can end them.
  auto server = std::make_unique<CgiRequestServer>(
      loop, socket, groupName(), [](int code) { std::exit(code); },
      ConnectionLimits{.ioTimeout = std::chrono::seconds(1),
                       .requestTimeout = std::chrono::seconds(2)});
  ASSERT_TRUE(server->Activate());
  ASSERT_TRUE(kvtest::AwaitUnixListening(socket));
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    fds.push_back(connectUnix(socket));
    ASSERT_GE(fds.back(), 0);
  }
  startRequest(fds[0]);
  // The second: its parameters whole (a POST to the route), then a body of 1000 bytes announced.
  const std::string route = kCgiRoute;
  std::string params;
  for (const auto& [k, v] :
       {std::pair<std::string, std::string>{"REQUEST_METHOD", "POST"}, {"REQUEST_URI", route}}) {
    // FastCGI writes a length below 128 as a single byte, which both names and values meet here.
    // The two pairs take 2 + 14 + 4 and 2 + 11 + 43 bytes, 76 in all, so one byte also holds the
    // record's length below.
    params += static_cast<char>(k.size());
    params += static_cast<char>(v.size());
    params += k + v;
  }
  // The explicit lengths are needed because the records contain zero bytes, at which a plain
  // string literal would be cut off.
  std::string head("\x01\x01\x00\x01\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 16);
  head += std::string("\x01\x04\x00\x01\x00", 5) + static_cast<char>(params.size()) +
          std::string("\x00\x00", 2) + params;
  // An empty PARAMS record ends the parameters, so what the server still lacks after it is the
  // body.
  head += std::string("\x01\x04\x00\x01\x00\x00\x00\x00", 8);
  head += std::string("\x01\x05\x00\x01\x03\xe8\x00\x00", 8);
  ASSERT_EQ(::send(fds[1], head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> closed(fds.size(), false);
  // Ends when both connections are closed, or after 20 s. At five bytes a second, 1000 bytes would
  // need about 200 s, so neither request can complete first.
  while (std::count(closed.begin(), closed.end(), true) < static_cast<long>(fds.size()) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      (void)::send(fds[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      char buf[256];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      // Zero is the end of the stream and EAGAIN a connection still open. If the server sends
      // something before it closes, those bytes are read and a later round sees the end.
      closed[i] = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(closed[i]) << "connection " << i;
    ::close(fds[i]);
  }
}

// First the listening function alone reports the failure, then a whole server turns the same
// failure into exit code 1. The second part runs in a child process, so the exit does not end the
// test run.
TEST(FcgiListen, AnUnknownGroupEndsTheProcess) {
  kvtest::TempDir dir("kv-cgi");
  EXPECT_FALSE(fcgiListen(dir.path + "/s", "kv-no-such-group"));
  EXPECT_EXIT(
      {
        DestinationStore store;
        DestinationFactory factory(store);
        RequestLoop loop(factory);
        CgiRequestServer server(loop, dir.path + "/s", "kv-no-such-group");
        server.Activate();
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kelv::ingest::httpingest
