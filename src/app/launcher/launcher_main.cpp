// sivora-launcher <program> [args]: runs the node as its child, in a process group of its own,
// and passes the stop signals on to it. When the node ends with exit status 0 after it installed a
// new build (a receipt beside the program that is not yet proved), the launcher starts the program
// again and keeps it on trial: it must stay alive and answer /health on its port for
// SIVO_SELF_UPDATE_TRIAL_SECS. A build that ends or never answers in that time is stopped, the
// kept build ("<program>.previous") is renamed back over it, and the old build is started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/confined_path.h"
#include "core/env.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/spawn_args.h"
#include "core/whole_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kReceiptName = "sivo-update-receipt.json";

std::atomic<pid_t> g_child{0};
std::atomic<bool> g_stopping{false};

void forward(int sig) {
  g_stopping.store(true);
  const pid_t child = g_child.load();
  if (child > 0) ::kill(-child, sig);
}

void say(const std::string& line) {
  std::fprintf(stdout, "[Launcher] %s\n", line.c_str());
  std::fflush(stdout);
}

fs::path receipt_path(const fs::path& program) { return program.parent_path() / kReceiptName; }

// The receipt beside the program when one waits for its trial.
std::optional<json> pending_receipt(const fs::path& program) {
  const auto text = sivo::read_whole_file(receipt_path(program));
  if (!text) return std::nullopt;
  json receipt = sivo::parse_json_or_discarded(*text);
  if (!receipt.is_object() || !receipt.contains("proved_healthy") ||
      !receipt["proved_healthy"].is_boolean() || receipt["proved_healthy"].get<bool>())
    return std::nullopt;
  return receipt;
}

pid_t start(const fs::path& program, const std::vector<std::string>& args) {
  // The node sees our environment as it is, and that it runs under this launcher.
  std::vector<std::string> env_texts =
      sivo::environment_with({{"SIVO_LAUNCHER_PID", std::to_string(::getpid())}});
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_texts = {program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : argv_texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  pid_t pid = 0;
  int rc = sivo::set_child_isolation(attr, actions);
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    say("could not start " + program.string() + ": " + std::strerror(rc));
    return -1;
  }
  g_child.store(pid);
  return pid;
}

bool health_answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      const ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
      ok = n >= 12 && std::string(head, static_cast<size_t>(n)).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

// Waits for the child; its wait status, or none when it still runs after `limit` (none: forever).
std::optional<int> wait_child(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, limit ? WNOHANG : 0);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;
    if (limit && std::chrono::steady_clock::now() >= until) return std::nullopt;
    if (limit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void stop_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  if (!wait_child(pid, std::chrono::seconds(10))) {
    ::kill(-pid, SIGKILL);
    (void)wait_child(pid, std::nullopt);
  }
}

// Holds the new build to its trial; true when it proved itself (the receipt then says so).
bool run_trial(pid_t pid, const fs::path& program, json receipt, uint16_t port, long trial_secs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(trial_secs);
  bool answered = false;
  while (std::chrono::steady_clock::now() < until) {
    if (g_stopping.load()) return true;
    if (auto status = wait_child(pid, std::chrono::milliseconds(250))) {
      g_child.store(0);
      say("the new build ended during its trial");
      return false;
    }
    answered = answered || health_answers(port);
  }
  if (!answered || !health_answers(port)) {
    say("the new build did not answer /health during its trial");
    stop_group(pid);
    g_child.store(0);
    return false;
  }
  receipt["proved_healthy"] = true;
  (void)sivo::write_confined_file(program.parent_path(), kReceiptName, receipt.dump(2) + "\n");
  say("the new build answered for its whole trial; it is proved healthy");
  return true;
}

bool roll_back(const fs::path& program) {
  const fs::path kept = program.parent_path() / (program.filename().string() + ".previous");
  if (::rename(kept.c_str(), program.c_str()) != 0) {
    say("the kept build could not be put back: " + std::string(std::strerror(errno)));
    return false;
  }
  std::error_code ec;
  fs::remove(receipt_path(program), ec);
  say("rolled back to the kept build");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sivora-launcher <program> [args...]\n");
    return 2;
  }
  const fs::path program = fs::absolute(argv[1]);
  const std::vector<std::string> args(argv + 2, argv + argc);
  const sivo::Env& env = sivo::ProcessEnv::instance();
  const long trial_secs = sivo::env::clamped_int(env, "SIVO_SELF_UPDATE_TRIAL_SECS", 180, 1, 3600);
  const auto port = static_cast<uint16_t>(sivo::env::clamped_int(env, "SIVO_SERVER_PORT", 18000, 1, 65535));
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  for (;;) {
    const std::optional<json> trial = pending_receipt(program);
    const pid_t pid = start(program, args);
    if (pid < 0) {
      if (trial && roll_back(program)) continue;
      return 1;
    }
    if (trial) {
      say("starting the new build on a trial of " + std::to_string(trial_secs) + " seconds");
      if (!run_trial(pid, program, *trial, port, trial_secs)) {
        if (roll_back(program)) continue;
        return 1;
      }
    }
    const std::optional<int> status = wait_child(pid, std::nullopt);
    g_child.store(0);
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
    if (g_stopping.load()) return code;
    if (code == 0 && pending_receipt(program)) {
      say("the node installed a new build; starting it");
      continue;
    }
    return code;
  }
}
