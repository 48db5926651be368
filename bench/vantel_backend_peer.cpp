// The unit backend side of the vantel-service benchmark, on the session bus, in C++ so that the
// backend costs next to nothing beside the service it is measured with.
//
//   vantel_backend_peer serve NAME OBJECT
//     owns NAME and answers Get (and the other methods of com.quarn.Vantel1) at OBJECT at once
//     with success and {"data": "device-1"}; prints "ready" once the name is owned, serves until
//     stdin closes.
//   vantel_backend_peer call NAME OBJECT SECONDS CONNECTIONS
//     the bare round trip the service makes for GET .../hostname: Get("network", "1",
//     "hostname", {"recursive":true}) from CONNECTIONS threads, each on its own connection and
//     one call after the other, for SECONDS; prints "<calls/s> <p50 ms> <p99 ms>".
//
// It is a benchmark tool, not a component: it speaks sd-bus directly.

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kInterface = "com.quarn.Vantel1";
constexpr const char* kReply = R"({"data": "device-1"})";

int answer(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "bs", 1, kReply);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Get", "ssss", "bs", answer, 0),
    SD_BUS_METHOD("Set", "ssss", "bs", answer, 0),
    SD_BUS_METHOD("Add", "ssss", "bs", answer, 0),
    SD_BUS_METHOD("Remove", "ssss", "bs", answer, 0),
    SD_BUS_METHOD("Backup", "sss", "bs", answer, 0),
    SD_BUS_METHOD("Restore", "sss", "bs", answer, 0),
    SD_BUS_METHOD("TriggerAction", "ssss", "bs", answer, 0),
    SD_BUS_VTABLE_END,
};

int fail(const char* what, int r) {
  std::fprintf(stderr, "vantel_backend_peer: %s: %s\n", what, std::strerror(-r));
  return 1;
}

int serve(const char* name, const char* object) {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return fail("connect", r);
  if (int r = sd_bus_add_object_vtable(bus, nullptr, object, kInterface, kVtable, nullptr); r < 0)
    return fail("export", r);
  if (int r = sd_bus_request_name(bus, name, 0); r < 0) return fail("name", r);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("process", r);
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}

int call(const char* name, const char* object, double seconds, int connections) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      sd_bus* bus = nullptr;
      if (sd_bus_open_user(&bus) < 0) {
        failed = true;
        return;
      }
      auto& mine = samples[static_cast<std::size_t>(i)];
      while (Clock::now() < end) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const auto t0 = Clock::now();
        int r = sd_bus_call_method(bus, name, object, kInterface, "Get", &err, &reply, "ssss",
                                   "network", "1", "hostname", R"({"recursive":true})");
        int ok = 0;
        const char* text = nullptr;
        if (r >= 0) r = sd_bus_message_read(reply, "bs", &ok, &text);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        sd_bus_message_unref(reply);
        sd_bus_error_free(&err);
        if (r < 0 || !ok) {
          failed = true;
          break;
        }
      }
      sd_bus_flush_close_unref(bus);
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "vantel_backend_peer: a call failed\n");
    return 1;
  }
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf("%.0f %.3f %.3f\n", static_cast<double>(all.size()) / seconds, at(0.5), at(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
  if (argc == 6 && std::strcmp(argv[1], "call") == 0)
    return call(argv[2], argv[3], std::atof(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: vantel_backend_peer serve NAME OBJECT\n"
               "       vantel_backend_peer call NAME OBJECT SECONDS CONNECTIONS\n");
  return 2;
}
