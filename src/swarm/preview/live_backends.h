// The live backends of full-stack previews: a job's node web server (a project folder with a
// package.json and an entry script) started in the node's sandbox with a network namespace of its
// own, where it listens on its loopback and reaches neither this machine's loopback (the node's
// API) nor any other network. A relay in the sandbox passes the connections of a Unix socket in a
// folder of the node's private temporary root on to that port, and the node's preview proxy is
// the one way in. Backends are kept for later requests, and stopped when idle too long, when too
// many run, or when the node stops.
// Also the entry wrapper that makes the project listen on the chosen port, and the script that
// keeps a previewed page's own requests inside its preview path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/request_context.h"
#include "core/time.h"
#include "core/unique_fd.h"

namespace sivo::sandbox {
class ShellSandbox;
}

namespace sivo::swarm {

// The entry script of a project folder: the ".js" file its package.json "start" script runs with
// node, else its "main" when that ends in ".js", else the first of server.js, app.js, index.js and
// main.js that exists; none without a package.json or without such a file.
std::optional<std::filesystem::path> fullstack_entry_for_dir(const std::filesystem::path& dir);

// The entry's text with every literal port after ".listen(", "PORT =", "PORT=", "process.env.PORT ||"
// or "process.env.PORT||" (white space allowed between) replaced by `port`.
std::string wrap_preview_entry(std::string_view source, uint16_t port);

// The HTML with a script, right after its first "<head>" (else in front), that sends the page's
// fetch and XMLHttpRequest calls to root paths and loopback addresses through `base_path`.
std::string inject_preview_fetch_shim(std::string_view html, std::string_view base_path);

// The name of the wrapper written beside the entry script.
inline constexpr std::string_view kPreviewEntryName = "__sivo_preview_entry.js";

struct LiveBackendLimits {
  size_t max_backends = 5;              // SIVO_LIVE_PREVIEW_MAX_BACKENDS
  std::chrono::seconds idle{600};       // SIVO_LIVE_PREVIEW_IDLE_SECS
  std::chrono::seconds npm_limit{300};  // SIVO_LIVE_PREVIEW_NPM_TIMEOUT_SECS
  std::chrono::milliseconds ready_limit{12000};
};
LiveBackendLimits live_backend_limits(const Env& env);

// The Unix socket of a backend's relay, reached through a descriptor of its folder held open: the
// path fits a socket address however long the data folder's path is, and names this backend's
// folder even after the backend stopped and another took the folder's name.
class BackendSocket {
 public:
  explicit BackendSocket(UniqueFd folder) : folder_(std::move(folder)) {}
  // "/proc/self/fd/<n>/backend.sock".
  std::string path() const;

 private:
  UniqueFd folder_;
};

// The name of the relay's socket in its folder.
inline constexpr std::string_view kBackendSocketName = "backend.sock";

// Whether something listens on the Unix socket at `path`.
bool unix_socket_listens(const std::string& path);

struct LiveBackend {
  uint16_t port = 0;  // on the backend's own loopback
  std::filesystem::path project_dir;
  std::shared_ptr<const BackendSocket> socket;  // the way to it
};

class LivePreviewBackends {
 public:
  // `data_dir` and `home` are the node's (the sandbox's private temporary root lies in the first);
  // `clock` (the node's) times the idle limit and the wait for a server to listen.
  LivePreviewBackends(const Env& env, const Clock& clock, std::filesystem::path data_dir,
                      std::filesystem::path home);
  // Stops every backend and waits for each to be reaped.
  ~LivePreviewBackends();
  LivePreviewBackends(const LivePreviewBackends&) = delete;
  LivePreviewBackends& operator=(const LivePreviewBackends&) = delete;

  // The running backend of the job in that folder, started when there is none (blocking: it may
  // install the project's dependencies and waits until the server listens). None when the folder
  // holds no runnable project, the sandbox cannot run here or the server never listened.
  std::optional<LiveBackend> ensure(int64_t job_id, int64_t account_id,
                                    const std::filesystem::path& project_dir);
  // How many backends are registered.
  size_t running() const;

 private:
  struct Entry {
    std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    std::thread runner;
    std::filesystem::path dir;
    std::chrono::steady_clock::time_point last_used;
    uint16_t port = 0;
    std::filesystem::path relay_dir;  // removed when the backend stops
    std::shared_ptr<const BackendSocket> socket;
  };
  // Starts the sandboxed server; none when it could not start or never listened.
  std::optional<Entry> start(int64_t job_id, int64_t account_id, const std::filesystem::path& dir);
  static void stop(Entry& entry);

  const Env& env_;
  const Clock& clock_;
  LiveBackendLimits limits_;
  std::unique_ptr<sandbox::ShellSandbox> sandbox_;
  mutable std::mutex mutex_;
  std::map<int64_t, Entry> entries_;
};

}  // namespace sivo::swarm
