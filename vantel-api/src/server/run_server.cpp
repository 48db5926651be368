#include "vantel-api/src/server/run_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "vantel-api/src/dbus_handling/bus.hpp"
#include "vantel-api/src/discovery/discovery.hpp"
#include "vantel-api/src/model/unit_loader.hpp"
#include "vantel-api/src/notification_handling/ws_endpoint.hpp"
#include "vantel-api/src/rest/handlers.hpp"
#include "vantel-api/src/server/web_ui.hpp"
#include "vantel-api/src/util/log.hpp"
#include "vantel-api/src/util/syslog.hpp"

extern char** environ;

namespace vantel_api::server {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kServer = "vantel_api::server";
// The bodies the connections may hold at once: four of the largest a route takes. Their requests
// hold a few times a body's size while they run (its text, the parsed value, the request text
// for the backend, the bus message).
constexpr std::size_t kBodyBudget = 4'000'000;

std::unexpected<base::Error> fail(std::string text) {
  return std::unexpected(base::Error(std::move(text)));
}

base::Result<void> set_up_logging(const ServerArgs& args) {
  if (args.log_dest == LogDestination::Syslog) {
    auto backend = util::open_syslog();
    if (!backend)
      return fail("Error setting up syslog logging infrastructure: " + backend.error().text());
    if (!util::install_log_backend(std::move(*backend))) {
      return fail("Error setting up syslog logging infrastructure: a logger is already installed");
    }
  }
  util::set_max_level(args.log_level);
  return {};
}

// setfacl with SIGPIPE back at its default (ignored signals survive exec) and its output
// discarded; waits for it. Only a failure to start or wait for it is an error.
base::Result<int> run_setfacl() {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const std::string path(setfacl_path);
  const std::string acl = "u::rw,g::rw,o::-,m::rw,u:www:rw,g:viewer:rw";
  const std::string socket(uds_path);
  char* argv[] = {const_cast<char*>("setfacl"), const_cast<char*>("-m"),
                  const_cast<char*>(acl.c_str()), const_cast<char*>(socket.c_str()), nullptr};
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return std::unexpected(base::Error(base::Error::systemText(r), r));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::Error(base::Error::systemText(errno), errno));
  }
  return status;
}

// The limits of the connections. VANTEL_BODY_TIME_LIMIT, a number of seconds, sets the time a
// request body may take (tests make it short); any other text keeps the default.
router::SessionLimits session_limits() {
  router::SessionLimits limits;
  const char* text = std::getenv("VANTEL_BODY_TIME_LIMIT");
  if (text == nullptr) return limits;
  const std::string_view value(text);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size() && seconds > 0 && seconds <= 3600) {
    limits.body_time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
  return limits;
}

// Spreads the connections over the workers in turn.
router::ConnectionExecutor spread_over(const std::vector<asio::io_context*>& workers) {
  if (workers.empty()) return {};
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [workers, next]() -> asio::any_io_executor {
    return workers[next->fetch_add(1, std::memory_order_relaxed) % workers.size()]->get_executor();
  };
}

base::Result<void> start_uds_listener(const std::shared_ptr<const router::Router>& router,
                                      Runtime rt, const router::SessionLimits& limits) {
  const std::string path(uds_path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return fail("Failed to remove old socket: " + base::Error::systemText(errno));
  }
  asio::local::stream_protocol::acceptor listener(rt.io);
  boost::system::error_code ec;
  listener.open(asio::local::stream_protocol(), ec);
  if (!ec) {
    router::set_cloexec(listener.native_handle());
    // Owner-only until setfacl has granted the web server its access: nothing else creates files
    // while this runs, so the process-wide mask is safe to change for the one call.
    const mode_t old = ::umask(0177);
    listener.bind(asio::local::stream_protocol::endpoint(path), ec);
    ::umask(old);
  }
  if (!ec) listener.listen(1024, ec);
  if (ec) return fail("Failed to create builder: " + ec.message());
  auto status = run_setfacl();
  if (!status)
    return fail("Failed to execute process to set acls for uds: " + status.error().text());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    util::log_error(kServer, "setfacl did not set the access list of " + path + " (status " +
                                 std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status)
                                                                   : 128 + WTERMSIG(*status)) +
                                 "); the socket stays accessible to its owner only");
  }
  asio::co_spawn(
      rt.io,
      router::serve_uds(std::move(listener), router, rt.blocking, limits, spread_over(rt.workers)),
      asio::detached);
  return {};
}

base::Result<void> start_tcp_listener(const std::shared_ptr<const router::Router>& router,
                                      Runtime rt, const router::SessionLimits& limits) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 3000);
  asio::ip::tcp::acceptor listener(rt.io);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) {
    router::set_cloexec(listener.native_handle());
    listener.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(128, ec);
  if (ec) return fail("error binding to 127.0.0.1:3000: " + ec.message());
  asio::co_spawn(
      rt.io,
      router::serve_tcp(std::move(listener), router, rt.blocking, limits, spread_over(rt.workers)),
      asio::detached);
  return {};
}

}  // namespace

std::shared_ptr<const router::Router> build_router(
    const ServerArgs& args, std::shared_ptr<const model::ModelState> model,
    router::BlockingExecutor blocking,
    std::shared_ptr<notification_handling::NotificationState> notifications,
    std::shared_ptr<const rest::HeavySteps> heavy) {
  auto r = std::make_shared<router::Router>();
  auto rest_state = std::make_shared<rest::RestState>();
  rest_state->model = std::move(model);
  rest_state->authorize = args.authorize;
  rest_state->heavy = std::move(heavy);
  rest::add_rest_routes(*r, rest_state);
  discovery::add_discovery_routes(*r, rest_state->model, blocking);
  if (notifications) {
    notification_handling::add_notification_routes(*r, std::move(notifications), args.authorize);
  }
  r->nest("/config/web-ui", {router::http::verb::get},
          web_ui_handler(args.resource_dir + "/web-ui", blocking));
  return r;
}

base::Result<void> run_server(ServerArgs args_in, std::shared_ptr<RequestTimings> timings,
                              Runtime rt) {
  const auto args = std::make_shared<const ServerArgs>(std::move(args_in));

  if (auto logging = set_up_logging(*args); !logging) {
    std::fprintf(stderr, "%s\n", logging.error().c_str());
    return logging;
  }

  auto bus = dbus_handling::connect_and_own_name(args->dbus == BusType::System);
  if (!bus) return std::unexpected(bus.error());
  // Before any unit is loaded: the service answers for its own unit from the start.
  self_configuration::serve_self_configuration_object(*bus, timings);

  auto state = std::make_shared<model::ModelState>();
  state->connection = *bus;
  state->cu_dir_1 = args->cu_dir_1;
  state->cu_dir_2 = args->cu_dir_2;
  if (auto r = model::load_unit_directory(*state, args->cu_dir_1); !r) return r;
  if (args->cu_dir_2) {
    if (auto r = model::load_unit_directory(*state, *args->cu_dir_2); !r) return r;
  }
  std::shared_ptr<const model::ModelState> model = std::move(state);
  auto notifications = notification_handling::new_notification_state(model);
  notification_handling::serve_notification_object(*bus, notifications->object_channel, model);

  // Half as many threads as workers for the steps of large bodies and answers: the workers stay
  // free for the other requests, and the large ones take no more than their share of the CPUs.
  auto heavy = std::make_shared<const rest::HeavySteps>(
      std::max<std::size_t>(1, rt.workers.size() / 2), rest::HeavySteps::default_threshold);
  auto router = build_router(*args, model, rt.blocking, notifications, std::move(heavy));

  router::SessionLimits limits = session_limits();
  limits.body_budget = std::make_shared<router::BodyBudget>(rt.io.get_executor(), kBodyBudget);
  auto listening = args->use_uds ? start_uds_listener(router, rt, limits)
                                 : start_tcp_listener(router, rt, limits);
  if (!listening) return listening;

  // Registered only now: a SIGINT during start-up ends the process by its default action.
  asio::signal_set signals(rt.io);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    const std::string text = "Could not handle termination signal: " + ec.message();
    util::log_error(kServer, text);
    return fail(text);
  }
  std::promise<void> interrupted;
  signals.async_wait(
      [&interrupted](const boost::system::error_code&, int) { interrupted.set_value(); });
  interrupted.get_future().wait();
  return {};
}

}  // namespace vantel_api::server
