#include "server/server_start.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "db/statement.h"
#include "lanes/lane_runtime_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

using testing::TempDir;

boost::asio::awaitable<http::Response> ping(http::Request&, AppState& state) {
  co_return http::Response::text(200, "pong from " + state.device_name);
}

// A start on a free port with one public route, /ping, answered with the device name.
ServerStartArgs ping_server_args(std::shared_ptr<db::Database> db, const Env& env, Clock& clock,
                                 std::filesystem::path ui_folder, std::string device_id,
                                 std::string device_name) {
  ServerStartArgs args;
  args.database = std::move(db);
  args.ui_folder = std::move(ui_folder);
  args.preferred_port = 0;  // the system picks a free port
  args.device_id = std::move(device_id);
  args.device_name = std::move(device_name);
  args.register_routes = [](Router& r, AppState&) {
    r.add("/ping", MethodRouter().get(ping).meta({.access = RouteAccess::public_}));
  };
  args.env = &env;
  args.clock = &clock;
  return args;
}

TEST(ServerStart, BindsStartsTheThreadAndServes) {
  TempDir dir;
  dir.write("caller-ui/page.html", "from the caller's folder");
  auto db = testing::open_db((dir.path() / "sivora.db").string());
  MapEnv env{{"SIVO_BIND_TAILSCALE", "0"},
             {"SIVO_BIND_LAN", "0"},
             {"SIVO_LLAMA_PORT", "18080"},
             {"SIVO_OPERATOR_LLAMA_PORT", "18081"}};
  ManualClock clock;
  log::Capture capture;

  ServerStartArgs args = ping_server_args(db, env, clock, dir.path() / "caller-ui", "dev-e2e", "E2E Box");
  args.sleep = [](std::chrono::milliseconds) { FAIL() << "port 0 is never busy"; };

  auto started = bind_server_listener(std::move(args));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const uint16_t port = started->port;
  ASSERT_NE(port, 0);

  // The start-up steps ran on this thread before the call returned.
  auto state = started->state;
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->port, port);
  EXPECT_EQ(state->device_id, "dev-e2e");
  EXPECT_EQ(state->lanes->ports.operator_lane, 18081);
  EXPECT_EQ(state->database, db);
  EXPECT_EQ(state->canonical_port, 0);
  EXPECT_EQ(state->lanes->ports.main, 18080);
  EXPECT_EQ(state->start_time_ms, unix_millis(clock.system_now()));

  // Connections queue until the serve step, so the first request simply waits for it.
  auto pong = http::loopback_request(port, {"GET", "/ping", {}, ""});
  ASSERT_TRUE(pong.has_value()) << pong.error().message;
  EXPECT_EQ(pong->status, 200);
  EXPECT_EQ(pong->body, "pong from E2E Box");
  auto page = http::loopback_request(port, {"GET", "/page.html", {}, ""});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body, "from the caller's folder");

  EXPECT_TRUE(capture.contains(log::Stream::out,
                               fmt::format("[Sivo Server] Listening on http://127.0.0.1:{}", port)));
  EXPECT_FALSE(capture.contains("Listening on Tailscale"));
}

// The housekeeping steps run on the node's own database before it serves.
TEST(ServerStart, PrunesBeforeServing) {
  TempDir dir;
  auto db = testing::open_db((dir.path() / "sivora.db").string());
  {
    auto w = db->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(w.get(),
                                "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner');"
                                "INSERT INTO conversations (id, user_id, title, updated_at) VALUES "
                                "(7, 1, 'shell', datetime('now', '-2 days'));"
                                "INSERT INTO devices (user_id, device_id, name, last_seen) VALUES "
                                "(1, 'dev-prune', 'this box', NULL), (1, 'gone', 'old phone', NULL);"
                                "INSERT INTO tasks (user_id, name, schedule, prompt) VALUES "
                                "(1, 'call', 'once:2001-01-01T09:00:00Z', 'p')")
                    .has_value());
  }
  MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  ManualClock clock(std::chrono::system_clock::now());
  log::Capture capture;
  auto started = bind_server_listener(ping_server_args(db, env, clock, dir.path() / "ui", "dev-prune", "Box"));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto w = db->lock_database_connection();
  const auto count = [&](const char* sql) {
    auto stmt = db::Statement::prepare(w.get(), sql);
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->step();
    return row && *row ? stmt->column_int64(0) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_id = 'dev-prune'"), 1);
  EXPECT_EQ(count("SELECT enabled FROM tasks"), 0);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sync] pruned 1 empty conversation shell(s) idle >24h"));
}

boost::asio::awaitable<void> note_start(std::vector<std::string>* order, std::mutex* m, std::string name) {
  std::lock_guard lock(*m);
  order->push_back(std::move(name));
  co_return;
}

boost::asio::awaitable<void> fail_at_once(std::shared_ptr<AppState>, TaskScope&) {
  throw std::runtime_error("no disk");
  co_return;
}

TEST(ServerStart, StartsTheHandedTasksByStageInListOrderAndServesOnAfterOnePanics) {
  TempDir dir;
  auto db = testing::open_db((dir.path() / "sivora.db").string());
  MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  ManualClock clock;
  std::mutex m;
  std::vector<std::string> order, panics;
  auto noting = [&](std::string name, TaskStage stage) {
    return BackgroundTask{name, 1, stage, [&order, &m, name](std::shared_ptr<AppState>, TaskScope&) {
                            return note_start(&order, &m, name);
                          }};
  };
  ServerStartArgs args = ping_server_args(db, env, clock, dir.path() / "ui", "dev-tasks", "Task Box");
  args.background_tasks = {noting("late", TaskStage::after_prethink),
                           noting("first", TaskStage::before_listening),
                           noting("listening", TaskStage::after_listening),
                           BackgroundTask{"boom", 1, TaskStage::after_listening, fail_at_once},
                           noting("second", TaskStage::before_listening)};
  args.panic_reporter = [&](std::string_view, std::string_view message) {
    std::lock_guard lock(m);
    panics.emplace_back(message);
  };
  auto started = bind_server_listener(std::move(args));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto pong = http::loopback_request(started->port, {"GET", "/ping", {}, ""});
  ASSERT_TRUE(pong.has_value()) << pong.error().message;
  EXPECT_EQ(pong->status, 200);

  const auto any_running = [&] {
    const auto all = started->state->tasks->statuses();
    return std::any_of(all.begin(), all.end(),
                       [](const TaskStatus& t) { return t.state == TaskState::running; });
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until && any_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::string> names;
  for (const TaskStatus& t : started->state->tasks->statuses()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "listening", "boom", "late"}));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "listening", "late"}));
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_NE(panics[0].find("task boom: "), std::string::npos) << panics[0];
  }
  // The node serves on after the panic.
  auto again = http::loopback_request(started->port, {"GET", "/ping", {}, ""});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  started->stop();
}

TEST(ServerRuntime, ListenerThatCannotBeTakenOverIsAPanic) {
  std::mutex m;
  std::vector<std::string> panics;
  ServerHandover handover;
  handover.bind_host = "127.0.0.1";
  handover.state = testing::make_state(nullptr);
  // handover.listener holds no socket: the take-over fails.
  log::Capture capture;
  run_server_runtime(std::move(handover), [&](std::string_view, std::string_view message) {
    std::lock_guard lock(m);
    panics.emplace_back(message);
  });
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_TRUE(panics[0].find("Failed to adopt pre-bound listener") != std::string::npos) << panics[0];
  EXPECT_FALSE(capture.contains("[Sivo Server] Listening on"));
}

// A TCP connection to 127.0.0.1:port, or -1 when none is accepted.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t threads_of_this_process() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// A joined thread leaves the task list a moment after the join returns; a thread that is still
// running never does, and then this gives up after two seconds.
size_t threads_once_settled_to(size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t now = threads_of_this_process();
  while (now > expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    now = threads_of_this_process();
  }
  return now;
}

enum class Before { nothing, a_served_request, an_open_idle_connection };
enum class StopBy { destroying_the_owner, stop_then_destroying, stop_twice };

struct StopOrder {
  const char* name;
  Before before;
  StopBy stop_by;
};

class ServerStop : public ::testing::TestWithParam<StopOrder> {};

TEST_P(ServerStop, JoinsTheServerThreadAndClosesThePort) {
  const StopOrder order = GetParam();
  TempDir dir;
  auto db = testing::open_db((dir.path() / "sivora.db").string());
  MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  ManualClock clock;
  const size_t threads_before = threads_of_this_process();

  uint16_t port = 0;
  std::shared_ptr<AppState> state;
  int idle_connection = -1;
  {
    auto started =
        bind_server_listener(ping_server_args(db, env, clock, dir.path() / "ui", "dev-stop", "Stop Box"));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    port = started->port;
    state = started->state;
    ASSERT_TRUE(started->server_thread.joinable());
    EXPECT_GT(threads_of_this_process(), threads_before);

    if (order.before != Before::nothing) {
      auto pong = http::loopback_request(port, {"GET", "/ping", {}, ""});
      ASSERT_TRUE(pong.has_value()) << pong.error().message;
      EXPECT_EQ(pong->body, "pong from Stop Box");
      EXPECT_NE(state->blocking_pool.load(), nullptr);
    }
    if (order.before == Before::an_open_idle_connection) {
      idle_connection = connect_loopback(port);
      ASSERT_GE(idle_connection, 0);
    }
    if (order.stop_by != StopBy::destroying_the_owner) {
      started->stop();
      EXPECT_FALSE(started->server_thread.joinable());
    }
    if (order.stop_by == StopBy::stop_twice) started->stop();
  }

  const int after = connect_loopback(port);
  EXPECT_LT(after, 0) << "port " << port << " still accepts connections";
  if (after >= 0) ::close(after);
  if (idle_connection >= 0) {
    // The server dropped the connection it held (or the backlog it waited in): the client reads
    // the end of the stream or a reset at once, never "nothing yet".
    char byte = 0;
    const ssize_t got = ::recv(idle_connection, &byte, 1, MSG_DONTWAIT);
    const int error = got < 0 ? errno : 0;
    EXPECT_TRUE(got == 0 || error == ECONNRESET) << "recv " << got << ": " << ::strerror(error);
    ::close(idle_connection);
  }
  // The state outlives its server and no longer names the pool that went with it.
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->blocking_pool.load(), nullptr);
  EXPECT_EQ(state->device_id, "dev-stop");
  // The server let go of the state; with the test's hold gone nothing of the node runs on.
  EXPECT_EQ(state.use_count(), 1);
  state.reset();
  EXPECT_EQ(threads_once_settled_to(threads_before), threads_before);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ServerStop,
    ::testing::Values(StopOrder{"right_after_the_start", Before::nothing, StopBy::destroying_the_owner},
                      StopOrder{"after_a_request", Before::a_served_request, StopBy::destroying_the_owner},
                      StopOrder{"with_an_idle_connection", Before::an_open_idle_connection,
                                StopBy::destroying_the_owner},
                      StopOrder{"stop_then_destroy", Before::a_served_request, StopBy::stop_then_destroying},
                      StopOrder{"stopped_twice", Before::an_open_idle_connection, StopBy::stop_twice}),
    [](const ::testing::TestParamInfo<StopOrder>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sivo::server
