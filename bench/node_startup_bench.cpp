// Starts the headless node on an empty data folder and reports, as one JSON line: the time from
// process start to the first 200 from /health, and the resident memory once idle (anonymous and
// file-backed apart, with the threads and the shared libraries mapped). The node is
// left running for the load test when --keep is given (its pid is printed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

extern char** environ;

namespace {

bool health_ok(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[32] = {0};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ok = n >= 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
  }
  ::close(fd);
  return ok;
}

// One "Name:   value kB" field of /proc/<pid>/status; -1 when absent.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// The shared libraries the process has mapped (each counted once).
size_t mapped_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(in, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libraries.insert(path);
  }
  return libraries.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <sivora binary> <empty data folder> <port> [--keep]\n", argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(std::stoi(argv[3]));
  const bool keep = argc > 4 && std::strcmp(argv[4], "--keep") == 0;
  ::setenv("SIVO_HEADLESS", "1", 1);
  ::setenv("SIVO_APP_DATA_DIR", argv[2], 1);
  ::setenv("SIVO_SERVER_PORT", argv[3], 1);
  ::setenv("SIVO_BIND_TAILSCALE", "0", 1);
  ::setenv("SIVO_FIRST_START_CHAT_MODEL", "0", 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  char* child_argv[] = {argv[1], nullptr};
  const auto start = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, argv[1], &actions, nullptr, child_argv, environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  double first_ms = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (health_ok(port)) {
      first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Resident memory at rest, split into the process's own (anonymous) pages and the mapped files'
  // (its code and the shared libraries'), beside the goal of 30 MiB.
  const long rss = status_field(pid, "VmRSS"), anon = status_field(pid, "RssAnon"),
             file = status_field(pid, "RssFile"), threads = status_field(pid, "Threads");
  std::printf(
      "{\"first_health_200_ms\":%.1f,\"idle_rss_mib\":%.1f,\"idle_rss_goal_mib\":30,\"rss_anon_mib\":%.1f,"
      "\"rss_file_mib\":%.1f,\"threads\":%ld,\"shared_libraries\":%zu,\"pid\":%d}\n",
      first_ms, rss / 1024.0, anon / 1024.0, file / 1024.0, threads, mapped_libraries(pid), pid);
  std::fflush(stdout);
  if (!keep) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return first_ms < 0 ? 1 : 0;
}
