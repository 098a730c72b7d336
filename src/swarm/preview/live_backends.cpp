#include "swarm/preview/live_backends.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/loopback_port.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "sandbox/sandbox.h"

namespace sivo::swarm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::optional<json> package_json(const fs::path& dir) {
  const auto text = read_text(dir / "package.json");
  if (!text) return std::nullopt;
  Result<json> parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A file of the folder named by a relative path ("./" allowed), never outside it.
std::optional<fs::path> file_in(const fs::path& dir, std::string_view relative) {
  std::string name(text::trim(relative));
  if (name.starts_with("./")) name = name.substr(2);
  if (name.empty() || name.starts_with("/") || name.find("..") != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path file = dir / name;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

// Where the relay's folder shows inside the sandbox: short, so the socket's path fits its address.
constexpr std::string_view kRelayInside = "/run/sivo-relay";

// Loaded before the project's entry (node --require): passes each connection of the relay socket
// on to the server's port on the sandbox's loopback, and opens the socket only once the server
// listens there, so the node's wait for the socket is its wait for the server. Its settings come in
// the environment and are taken out of it before the project's code runs.
constexpr std::string_view kRelayScript = R"JS('use strict';
const net = require('net');
const fs = require('fs');
const socketPath = process.env.PREVIEW_RELAY_SOCKET;
const port = Number(process.env.PREVIEW_RELAY_PORT);
delete process.env.PREVIEW_RELAY_SOCKET;
delete process.env.PREVIEW_RELAY_PORT;
if (socketPath && port > 0) {
  const relay = net.createServer((client) => {
    const server = net.connect(port, '127.0.0.1');
    client.pipe(server);
    server.pipe(client);
    client.on('error', () => server.destroy());
    server.on('error', () => client.destroy());
    client.on('close', () => server.destroy());
    server.on('close', () => client.destroy());
  });
  relay.on('error', () => {});
  relay.unref();
  const open = () => {
    const probe = net.connect(port, '127.0.0.1');
    probe.once('connect', () => {
      probe.destroy();
      try { fs.unlinkSync(socketPath); } catch (e) {}
      relay.listen(socketPath);
    });
    probe.once('error', () => {
      probe.destroy();
      setTimeout(open, 50).unref();
    });
  };
  open();
}
)JS";

bool has_dependencies(const fs::path& dir) {
  const auto package = package_json(dir);
  if (!package) return false;
  const auto it = package->find("dependencies");
  return it != package->end() && it->is_object() && !it->empty();
}

}  // namespace

std::string BackendSocket::path() const {
  return "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + std::string(kBackendSocketName);
}

bool unix_socket_listens(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<fs::path> fullstack_entry_for_dir(const fs::path& dir) {
  // The candidate: the start script's first word naming a ".js" file, else a "main" ending in
  // ".js", else the first of the usual entry files that exists. A candidate outside the folder is
  // never taken.
  std::optional<std::string> candidate;
  if (const auto package = package_json(dir)) {
    if (auto scripts = package->find("scripts"); scripts != package->end() && scripts->is_object()) {
      if (auto start = scripts->find("start"); start != scripts->end() && start->is_string()) {
        std::istringstream words(start->get<std::string>());
        for (std::string word; !candidate && words >> word;)
          if (word.ends_with(".js")) candidate = word;
      }
    }
    if (auto main = package->find("main"); !candidate && main != package->end() && main->is_string() &&
                                           main->get<std::string>().ends_with(".js"))
      candidate = main->get<std::string>();
  }
  if (!candidate)
    for (const char* name : {"server.js", "app.js", "index.js", "main.js"})
      if (file_in(dir, name)) {
        candidate = name;
        break;
      }
  if (!candidate) return std::nullopt;
  // Only a script that serves: it listens or creates a server.
  const auto file = file_in(dir, *candidate);
  if (!file) return std::nullopt;
  const auto source = read_text(*file);
  if (!source || !text::is_valid_utf8(*source)) return std::nullopt;
  if (source->find(".listen(") == std::string::npos && source->find("createServer") == std::string::npos)
    return std::nullopt;
  return file;
}

std::string wrap_preview_entry(std::string_view source, uint16_t port) {
  static constexpr std::string_view kMarkers[] = {".listen(", "PORT =", "PORT=", "process.env.PORT ||",
                                                  "process.env.PORT||"};
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t best = std::string_view::npos;
    size_t best_length = 0;
    for (const auto marker : kMarkers) {
      const size_t found = source.find(marker, at);
      if (found < best) {
        best = found;
        best_length = marker.size();
      }
    }
    if (best == std::string_view::npos) break;
    size_t next = best + best_length;
    while (next < source.size() &&
           (source[next] == ' ' || source[next] == '\t' || source[next] == '\n' || source[next] == '\r'))
      ++next;
    out.append(source.substr(at, next - at));
    size_t digits = next;
    while (digits < source.size() && source[digits] >= '0' && source[digits] <= '9') ++digits;
    if (digits > next) out += std::to_string(port);
    at = digits;
  }
  out.append(source.substr(at));
  return out;
}

std::string inject_preview_fetch_shim(std::string_view html, std::string_view base_path) {
  const std::string literal = json(std::string(base_path)).dump();
  const std::string script =
      "<script>(function(){var P=" + literal +
      ";function fix(u){try{if(typeof u!=='string')return u;var "
      "m=u.match(/^https?:\\/\\/(localhost|127\\.0\\.0\\.1)"
      "(:\\d+)?(\\/.*)?$/i);if(m){u=m[3]||'/';}if(u.charAt(0)==='/'&&u.charAt(1)!=='/'){return "
      "P.replace(/\\/$/,'')+u;}return u;}catch(e){return u;}}if(window.fetch){var f=window.fetch;"
      "window.fetch=function(u,o){return f.call(this,fix(u),o);};}var open=XMLHttpRequest.prototype.open;"
      "XMLHttpRequest.prototype.open=function(m,u){var a=Array.prototype.slice.call(arguments);a[1]=fix(u);"
      "return open.apply(this,a);};})();</script>";
  const size_t head = html.find("<head>");
  if (head == std::string_view::npos) return script + std::string(html);
  std::string out(html.substr(0, head + 6));
  out += script;
  out.append(html.substr(head + 6));
  return out;
}

LiveBackendLimits live_backend_limits(const Env& env) {
  LiveBackendLimits limits;
  limits.max_backends = static_cast<size_t>(env::integer(env, "SIVO_LIVE_PREVIEW_MAX_BACKENDS"));
  limits.idle = env::seconds(env, "SIVO_LIVE_PREVIEW_IDLE_SECS");
  limits.npm_limit = env::seconds(env, "SIVO_LIVE_PREVIEW_NPM_TIMEOUT_SECS");
  return limits;
}

LivePreviewBackends::LivePreviewBackends(const Env& env, const Clock& clock, fs::path data_dir, fs::path home)
    : env_(env),
      clock_(clock),
      limits_(live_backend_limits(env)),
      sandbox_(std::make_unique<sandbox::ShellSandbox>(env, std::move(data_dir), std::move(home))) {}

LivePreviewBackends::~LivePreviewBackends() {
  std::map<int64_t, Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(entries_);
  }
  for (auto& [id, entry] : all) stop(entry);
}

size_t LivePreviewBackends::running() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void LivePreviewBackends::stop(Entry& entry) {
  // The runner's process run kills the sandbox's whole group on the cancel and reaps it.
  entry.cancel->cancel();
  if (entry.runner.joinable()) entry.runner.join();
  if (!entry.relay_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(entry.relay_dir, ignored);
  }
}

std::optional<LivePreviewBackends::Entry> LivePreviewBackends::start(int64_t job_id, int64_t account_id,
                                                                     const fs::path& dir) {
  const auto entry_file = fullstack_entry_for_dir(dir);
  if (!entry_file) return std::nullopt;
  const auto layout = sandbox_->layout_for(dir, account_id, true);
  if (!layout) {
    log::out(fmt::format("[live-preview] job {}: the sandbox cannot run here ({}) - serving static", job_id,
                         sandbox_->unavailable_reason()));
    return std::nullopt;
  }
  const auto node = find_program("node");
  if (!node) return std::nullopt;
  // The model's code runs only inside the sandbox: the project folder is its one writable bind
  // besides its private HOME (and the server's relay folder).
  auto sandboxed = [&](const sandbox::SandboxLayout& how, std::vector<std::string> argv,
                       std::map<std::string, std::optional<std::string>> extra) {
    ProcessSpec spec;
    spec.program = how.bwrap;
    spec.args = sandbox::sandbox_arguments(how, dir, argv);
    spec.allow_listed_env = true;
    spec.env = {{"HOME", layout->account_home.string()},
                {"HOST", "127.0.0.1"},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (auto& [k, v] : extra) spec.env[k] = std::move(v);
    spec.stdout_cap = 4096;
    spec.stderr_cap = 4096;
    spec.keep_tail = true;
    return spec;
  };
  if (has_dependencies(dir)) {
    if (const auto npm = find_program("npm")) {
      // The install fetches the project's dependencies, so it keeps the network; it runs no
      // package script.
      ProcessSpec install = sandboxed(
          *layout,
          {npm->string(), "install", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"}, {});
      install.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.npm_limit);
      const auto installed = run_process(install);
      if (!installed)
        log::out(
            fmt::format("[live-preview] job {}: npm install error: {}", job_id, installed.error().message));
      else if (installed->exit_code != 0)
        log::out(fmt::format("[live-preview] job {}: npm install failed: {}", job_id,
                             text::utf8_prefix_chars(text::lossy_utf8(installed->err), 200)));
    }
  }
  const uint16_t port = kernel_picked_loopback_port();
  if (port == 0) return std::nullopt;
  const auto source = read_text(*entry_file);
  if (!source) return std::nullopt;
  // Beside the entry, so its own relative requires and paths still resolve.
  const fs::path wrapper = entry_file->parent_path() / kPreviewEntryName;
  {
    std::ofstream out(wrapper, std::ios::binary | std::ios::trunc);
    out << wrap_preview_entry(*source, port);
    if (!out) return std::nullopt;
  }
  // The server itself runs with a network namespace of its own (nothing but its loopback) and is
  // reached through the relay's socket in a folder only this sandbox sees.
  const auto relay_dir = make_private_temp_dir(layout->temp_root, "sivo-relay-");
  if (!relay_dir) {
    log::out(fmt::format("[live-preview] job {}: no relay folder: {}", job_id, relay_dir.error().message));
    return std::nullopt;
  }
  Entry entry;
  entry.dir = dir;
  entry.port = port;
  entry.relay_dir = *relay_dir;
  entry.last_used = clock_.steady_now();
  {
    std::ofstream out(*relay_dir / "relay.cjs", std::ios::binary | std::ios::trunc);
    out << kRelayScript;
    UniqueFd folder(::open(relay_dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out || !folder.valid()) {
      stop(entry);
      return std::nullopt;
    }
    entry.socket = std::make_shared<const BackendSocket>(std::move(folder));
  }
  sandbox::SandboxLayout server_layout = *layout;
  server_layout.share_network = false;
  server_layout.mounted.emplace_back(*relay_dir, fs::path(kRelayInside));
  const fs::path relay_inside(kRelayInside);
  ProcessSpec run = sandboxed(server_layout,
                              {node->string(), "--require", (relay_inside / "relay.cjs").string(),
                               fs::relative(wrapper, dir).string()},
                              {{"PORT", std::to_string(port)},
                               {"PREVIEW_RELAY_SOCKET", (relay_inside / kBackendSocketName).string()},
                               {"PREVIEW_RELAY_PORT", std::to_string(port)}});
  run.cancel = entry.cancel;
  entry.runner = std::thread([run = std::move(run), exited = entry.exited] {
    (void)run_process(run);
    exited->store(true);
  });
  const auto until = clock_.steady_now() + limits_.ready_limit;
  bool ready = false;
  while (!ready && !entry.exited->load() && clock_.steady_now() < until) {
    ready = unix_socket_listens(entry.socket->path());
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    log::out(fmt::format(
        "[live-preview] job {}: backend ({}) never listened on :{} within {}s \u2014 serving static", job_id,
        entry_file->string(), port,
        std::chrono::duration_cast<std::chrono::seconds>(limits_.ready_limit).count()));
    stop(entry);
    return std::nullopt;
  }
  log::out(
      fmt::format("[live-preview] job {}: live backend up on :{} ({})", job_id, port, entry_file->string()));
  return entry;
}

std::optional<LiveBackend> LivePreviewBackends::ensure(int64_t job_id, int64_t account_id,
                                                       const fs::path& dir) {
  if (!fullstack_entry_for_dir(dir)) return std::nullopt;
  std::vector<Entry> retired;
  std::optional<LiveBackend> reused;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.steady_now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.exited->load() || now - it->second.last_used > limits_.idle) {
        retired.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    auto mine = entries_.find(job_id);
    if (mine != entries_.end() && mine->second.dir == dir) {
      mine->second.last_used = now;
      reused = LiveBackend{mine->second.port, dir, mine->second.socket};
    } else {
      if (mine != entries_.end()) {
        retired.push_back(std::move(mine->second));
        entries_.erase(mine);
      }
      // Room for the new one: the least recently used go first.
      while (!entries_.empty() && entries_.size() + 1 > limits_.max_backends) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
          if (it->second.last_used < oldest->second.last_used) oldest = it;
        retired.push_back(std::move(oldest->second));
        entries_.erase(oldest);
      }
    }
  }
  for (auto& entry : retired) stop(entry);
  if (reused) return reused;

  std::optional<Entry> started = start(job_id, account_id, dir);
  if (!started) return std::nullopt;
  std::optional<Entry> surplus;
  LiveBackend result{started->port, dir, started->socket};
  {
    std::lock_guard lock(mutex_);
    auto mine = entries_.find(job_id);
    if (mine != entries_.end() && mine->second.dir == dir && !mine->second.exited->load()) {
      // Another request started one meanwhile: that one serves, this one goes.
      mine->second.last_used = clock_.steady_now();
      result = LiveBackend{mine->second.port, dir, mine->second.socket};
      surplus = std::move(started);
    } else {
      if (mine != entries_.end()) {
        surplus = std::move(mine->second);
        entries_.erase(mine);
      }
      entries_.emplace(job_id, std::move(*started));
    }
  }
  if (surplus) stop(*surplus);
  return result;
}

}  // namespace sivo::swarm
