#include "node_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/usable_cores.h"
#include "lanes/proc_table.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

// The homes of the machine user running the tests: the account's and the one this process was
// started with. No node under test may keep its files there.
std::vector<std::filesystem::path> real_home_folders() {
  std::vector<std::filesystem::path> homes;
  if (const char* home = std::getenv("HOME"); home && *home) homes.emplace_back(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    homes.emplace_back(found->pw_dir);
  return homes;
}

// What the set-up installed under the real home that a node finds through its home, each with the
// setting that names it elsewhere: the engine cache, the Rust toolchain and the media checks'
// interpreter. A node with a home of its own is told where they are.
std::vector<std::pair<std::string, std::filesystem::path>> installed_under_real_home() {
  std::vector<std::pair<std::string, std::filesystem::path>> found{
      {"SIVO_LLAMA_CACHE", lanes::lane_assets::llama_cache_dir()}};
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == 0) return found;
  const std::filesystem::path real(home);
  std::error_code ec;
  // Named by their own paths: a sandbox that shows the toolchain read-only shows what a link names.
  for (const auto& [name, folder] : {std::pair{"CARGO_HOME", ".cargo"}, std::pair{"RUSTUP_HOME", ".rustup"}})
    if (std::filesystem::is_directory(real / folder, ec)) {
      const std::filesystem::path own = std::filesystem::canonical(real / folder, ec);
      found.emplace_back(name, ec ? real / folder : own);
    }
  if (const std::filesystem::path venv = real / ".local/share/sivora/media-qc-venv/bin/python";
      std::filesystem::is_regular_file(venv, ec))
    for (const char* name : {"SIVO_MEDIA_QC_PYTHON", "SIVO_FACE_QC_PYTHON", "SIVO_VIDEO_QC_PYTHON"})
      found.emplace_back(name, venv);
  return found;
}

// The lane ports of the node's environment where the test's own stand-in lane (or an engine the
// test started itself) already listens, as SIVO_EXTERNAL_ENGINE_URLS names them: the node takes
// as its lane only an engine it started or one the owner named, and these the test's owner runs.
std::string stand_in_lane_urls(const std::map<std::string, std::string>& env) {
  std::string urls;
  for (const char* name : {"SIVO_LLAMA_PORT", "SIVO_OPERATOR_LLAMA_PORT", "SIVO_DECISION_LANE_PORT"}) {
    const auto it = env.find(name);
    if (it == env.end()) continue;
    uint16_t port = 0;
    const std::string& text = it->second;
    if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc() || port == 0)
      continue;
    // A socket in state LISTEN, not merely a port a closing connection still blocks.
    if (lanes::listening_ports_among({port}).empty()) continue;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    if (urls.find(url) == std::string::npos) urls += (urls.empty() ? "" : ",") + url;
  }
  return urls;
}

}  // namespace

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::filesystem::path one_thread_engine(const std::filesystem::path& folder,
                                        const std::vector<std::string>& extra_args) {
  return engine_on_threads(folder, 1, extra_args);
}

namespace {

std::filesystem::path engine_script(const std::filesystem::path& folder, unsigned threads,
                                    const std::vector<std::string>& extra_args, bool favoured) {
  const std::filesystem::path engine =
      folder / ((threads == 1 ? std::string("llama-server-one-thread")
                              : "llama-server-" + std::to_string(threads) + "-threads") +
                (favoured ? "-favoured" : ""));
  {
    std::ofstream script(engine);
    // nice runs the engine at its usual niceness, with a warning, where it may not lower it.
    script << "#!/bin/sh\nexec " << (favoured ? "nice -n -10 " : "")
           << shell_quoted(lanes::lane_assets::llama_server_for_tests().string()) << " \"$@\" -t " << threads
           << " -tb " << threads;
    for (const auto& arg : extra_args) script << ' ' << shell_quoted(arg);
    script << '\n';
  }
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  return engine;
}

}  // namespace

std::filesystem::path engine_on_threads(const std::filesystem::path& folder, unsigned threads,
                                        const std::vector<std::string>& extra_args) {
  return engine_script(folder, threads, extra_args, false);
}

unsigned engine_share_threads(unsigned most) { return usable_cores() < 4 ? 1 : usable_cores_up_to(most); }

std::filesystem::path favoured_engine_on_threads(const std::filesystem::path& folder, unsigned threads,
                                                 const std::vector<std::string>& extra_args) {
  return engine_script(folder, threads, extra_args, true);
}

std::vector<std::string> short_replies(size_t chars) {
  return {"--grammar", "root ::= [^\\x00]{1," + std::to_string(chars) + "}"};
}

std::map<std::string, std::string> proxy_to_nowhere_env() {
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  return {{"http_proxy", closed}, {"https_proxy", closed}, {"HTTP_PROXY", closed}, {"HTTPS_PROXY", closed}};
}

namespace {

// The data folder of the node each port was given to, so a test can read that node's local key.
std::mutex data_folders_lock;
std::map<uint16_t, std::filesystem::path> data_folders;

}  // namespace

std::map<std::string, std::string> headless_node_env(const std::filesystem::path& data, uint16_t port,
                                                     uint16_t lane,
                                                     const std::map<std::string, std::string>& more) {
  {
    std::lock_guard lock(data_folders_lock);
    data_folders[port] = data;
  }
  std::map<std::string, std::string> env{{"SIVO_HEADLESS", "1"},
                                         {"SIVO_APP_DATA_DIR", data.string()},
                                         {"SIVO_SERVER_PORT", std::to_string(port)},
                                         {"SIVO_BIND_TAILSCALE", "0"},
                                         // The per-user files the node keeps outside its data
                                         // folder stay beside the test's data folder.
                                         {"XDG_DATA_HOME", (data.parent_path() / "share").string()},
                                         // So is the knowledge base, which otherwise lies in the
                                         // machine user's home and is shared by every node.
                                         {"SIVO_BRAIN_DIR", (data.parent_path() / "brain").string()}};
  // And so are the skills the node learns from its runs.
  env["SIVO_LEARNED_SKILLS_DIR"] = (data.parent_path() / "learned-skills").string();
  // The exports a run looks for in the shared temporary folder are this node's alone.
  env["SIVO_EXPORT_SEARCH_TMP_DIR"] = (data.parent_path() / "shared-tmp").string();
  if (lane != 0) env["SIVO_LLAMA_PORT"] = std::to_string(lane);
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

std::filesystem::path data_folder_with_tiny_model(const std::filesystem::path& work) {
  const std::filesystem::path data = work / "data";
  std::filesystem::create_directories(data / "models");
  std::filesystem::copy_file(lanes::lane_assets::tiny_model_for_tests(), data / "models" / "tiny-llama.gguf");
  return data;
}

std::filesystem::path home_with_setup_models(
    const std::filesystem::path& root,
    const std::vector<std::pair<std::string, std::filesystem::path>>& models) {
  const std::filesystem::path home = root / "home";
  const std::filesystem::path dir = engine_cache_dir(home) / "models";
  std::filesystem::create_directories(dir);
  for (const auto& [name, from] : models) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, dir / name, ec);
    if (ec) std::filesystem::copy_file(from, dir / name);
  }
  return home;
}

std::string sign_in_key(const std::string& output) {
  std::smatch link;
  if (!std::regex_search(output, link, std::regex(R"(/auth/auto\?key=([0-9a-f]{64}))"))) return {};
  return link[1].str();
}

TwoAccountTokens sign_in_owner_and_guest(uint16_t port, const std::string& node_output) {
  TwoAccountTokens tokens;
  const std::string key = sign_in_key(node_output);
  if (key.empty()) return tokens;
  auto signed_in = http_get(port, "/auth/auto?key=" + key);
  if (!signed_in || signed_in->status != 200) return tokens;
  const nlohmann::json owner = nlohmann::json::parse(signed_in->body, nullptr, false);
  if (!owner.is_object() || !owner.contains("access_token")) return tokens;
  const std::vector<std::pair<std::string, std::string>> as_json = {{"Content-Type", "application/json"}};
  const std::string credentials = R"({"username":"sam","password":"another long phrase"})";
  auto registered = http_send(port, "POST", "/auth/register", as_json, credentials);
  auto login = http_send(port, "POST", "/auth/login", as_json, credentials);
  if (!registered || registered->status != 201 || !login || login->status != 200) return tokens;
  const nlohmann::json guest = nlohmann::json::parse(login->body, nullptr, false);
  const std::string owner_token = owner["access_token"];
  auto headers = as_json;
  headers.emplace_back("Authorization", "Bearer " + owner_token);
  // Until the device account has a name every signed-in subject is that account; naming it makes
  // the registered user an account of its own.
  auto named = http_send(port, "POST", "/auth/change-username", headers, R"({"new_username":"robin"})");
  if (!named || named->status != 200 || !guest.is_object() || !guest.contains("token")) return tokens;
  tokens.owner = owner_token;
  tokens.guest = guest["token"];
  return tokens;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> read_node_column(const std::filesystem::path& db_file, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(st, 0);
        values.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return values;
}

bool write_node_setting(const std::filesystem::path& db_file, int64_t user_id, const std::string& key,
                        const std::optional<std::string>& value) {
  sqlite3* db = nullptr;
  bool written = false;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const char* sql = value ? "INSERT OR REPLACE INTO settings (user_id, key, value) VALUES (?1, ?2, ?3)"
                            : "DELETE FROM settings WHERE user_id = ?1 AND key = ?2";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(st, 1, user_id);
      sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      if (value) sqlite3_bind_text(st, 3, value->c_str(), -1, SQLITE_TRANSIENT);
      written = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return written;
}

std::string agent_record_json(const std::string& id, const std::string& online_model) {
  return nlohmann::json{{"id", id},
                        {"name", id},
                        {"role", "engineer"},
                        {"model", "local"},
                        {"gpu", "all"},
                        {"online_model", online_model},
                        {"status", "idle"},
                        {"parent_id", nullptr},
                        {"icon", "bot"},
                        {"description", "an agent of the test"},
                        {"timeout_sec", 600},
                        {"interrupt_grace_sec", 15},
                        {"heartbeat_interval_sec", 0},
                        {"heartbeat_enabled", false},
                        {"context_mode", "max"},
                        {"context_window_override", nullptr},
                        {"can_create_agents", false},
                        {"can_assign_tasks", false},
                        {"allowed_tools", nlohmann::json::array()},
                        {"instructions", ""},
                        {"heartbeat_instructions", ""},
                        {"skills", nlohmann::json::array()},
                        {"total_runs", 0},
                        {"total_tokens", 0},
                        {"total_cost_usd", 0.0},
                        {"created_at", 0}}
      .dump();
}

std::string read_local_key(const std::filesystem::path& data) {
  std::string key = read_file_bytes(data / "local_key");
  key.erase(key.find_last_not_of(" \r\n\t") + 1);
  return key;
}

std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::map<std::string, std::string> child_processes(pid_t parent) {
  std::map<std::string, std::string> out;
  std::istringstream lines(command_output("ps -o pid=,args= --ppid " + std::to_string(parent)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string pid, args;
    if (!(fields >> pid)) continue;
    std::getline(fields >> std::ws, args);
    out[pid] = args;
  }
  return out;
}

bool is_kept_embedding_program(std::string_view command_line) {
  while (!command_line.empty() && command_line.back() == ' ') command_line.remove_suffix(1);
  return command_line.starts_with(lanes::lane_assets::sivo_embed_for_tests().string() + " ") &&
         (command_line.ends_with(" --serve") || command_line.find(" --serve ") != std::string_view::npos);
}

std::optional<HttpReply> owner_get(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  std::filesystem::path data;
  {
    std::lock_guard lock(data_folders_lock);
    if (auto it = data_folders.find(port); it != data_folders.end()) data = it->second;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (!data.empty()) headers.emplace_back("x-sivo-local-key", read_local_key(data));
  return http_request(port, "GET", path, headers, limit);
}

std::optional<HttpReply> health_report(uint16_t port, std::chrono::milliseconds limit) {
  return owner_get(port, "/api/health", limit);
}

bool lane_reported_ready(uint16_t port, uint16_t lane) {
  auto reply = health_report(port);
  if (!reply || reply->status != 200) return false;
  const nlohmann::json health = nlohmann::json::parse(reply->body, nullptr, false);
  if (!health.is_object()) return false;
  for (const auto& l : health["lane_readiness"]["lanes"])
    if (l["port"] == lane && l["state"] == "ready") return true;
  return false;
}

// Ports handed to a node and its lanes come from this process's blocks below the kernel's
// ephemeral range: a port found by binding port 0 and closing the socket lies where every other
// test's stub server and outgoing connection also lands, and a port merely checked free could be
// handed to a test beside this one before the node binds it.
uint16_t free_port() { return lanes::test_ports::quiet_free_port(); }

PortHolder::PortHolder(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<pid_t> llama_engine_pids_on_port(uint16_t port) {
  const std::string needle = std::string("--port") + '\0' + std::to_string(port) + '\0';
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream cmdline;
    cmdline << in.rdbuf();
    const std::string text = cmdline.str();
    if (text.find(needle) == std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec).filename() == "llama-server")
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

NodeProcess::NodeProcess(const std::map<std::string, std::string>& env,
                         const std::filesystem::path& working_dir)
    : NodeProcess(env, working_dir, std::vector<std::string>{SIVO_BINARY}) {}

NodeProcess::NodeProcess(const std::map<std::string, std::string>& env,
                         const std::filesystem::path& working_dir, const std::vector<std::string>& command) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = kv.substr(0, eq);
    if (name.rfind("SIVO_", 0) == 0) continue;  // the test decides every SIVO_ variable
    merged[name] = kv.substr(eq + 1);
  }
  // A node with no chat model would take the set-up's real one at start and run a lane on it: a
  // test node does that only when its test asks.
  merged["SIVO_FIRST_START_CHAT_MODEL"] = "0";
  // The tests hear speech with the small model every set-up installs, never the larger one that
  // `make run`'s set-up adds for a person: the same model on every machine, and quick.
  merged["SIVO_WHISPER_CPP_MODEL"] = "whisper-tiny-f16.bin";
  for (const auto& [k, v] : env) merged[k] = v;
  // A test that names the owner's engines itself (none, to show a stranger's) keeps its list.
  if (!merged.contains("SIVO_EXTERNAL_ENGINE_URLS"))
    if (std::string urls = stand_in_lane_urls(merged); !urls.empty())
      merged["SIVO_EXTERNAL_ENGINE_URLS"] = urls;
  if (const auto data = env.find("SIVO_APP_DATA_DIR"); data != env.end()) data_dir_ = data->second;
  if (!env.contains("HOME")) {
    // What the node keeps under its home (projects, skills, knowledge, traces, keys) stays with the
    // test: a home of its own beside the data folder, or a temporary one. The engine and models the
    // set-up installed under the real home are still found, through the cache's own setting.
    const bool beside_data = !data_dir_.empty() && data_dir_.has_parent_path() &&
                             data_dir_.parent_path() != std::filesystem::temp_directory_path();
    std::filesystem::path home = beside_data ? data_dir_.parent_path() / (data_dir_.filename().string() + "-home")
                                             : own_home_.emplace().path();
    // A data folder that cannot be made (a test of that failure) has no folder beside it either.
    if (std::error_code ec; !std::filesystem::create_directories(home, ec) && ec) home = own_home_.emplace().path();
    merged["HOME"] = home.string();
    for (const auto& [name, place] : installed_under_real_home())
      if (!merged.contains(name)) merged[name] = place.string();
  }
  if (const auto home = merged.find("HOME"); home != merged.end()) {
    for (const auto& real : real_home_folders())
      EXPECT_NE(std::filesystem::path(home->second).lexically_normal(), real.lexically_normal())
          << "a node under test would keep its files in the machine user's own home " << real;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  ::pipe2(out_pipe, O_CLOEXEC);
  ::pipe2(err_pipe, O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (words.empty() ||
      ::posix_spawnp(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The read ends do not block: a reader waits in poll, and output() may take what is waiting.
  ::fcntl(out_pipe[0], F_SETFL, ::fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err_pipe[0], F_SETFL, ::fcntl(err_pipe[0], F_GETFL) | O_NONBLOCK);
  streams_[0].fd = out_pipe[0];
  streams_[1].fd = err_pipe[0];
  readers_.emplace_back([this] { reader(0); });
  readers_.emplace_back([this] { reader(1); });
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0 && !exit_code_) {
    // Asked to stop first, the node stops the engines it started; killed outright, it would leave
    // them running after the test.
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  write_timed_log();
}

void NodeProcess::write_timed_log() const {
  const char* dir = std::getenv("SIVO_E2E_NODE_LOG_DIR");
  if (dir == nullptr || *dir == '\0' || pid_ <= 0) return;
  const std::filesystem::path stem = std::filesystem::path(dir) / ("node-" + std::to_string(pid_));
  std::error_code ec;
  if (!data_dir_.empty()) {
    std::filesystem::copy_file(data_dir_ / "sivora.db", stem.string() + ".db",
                               std::filesystem::copy_options::overwrite_existing, ec);
    // The engines' own logs: what each request found in the slot and read.
    for (const auto& entry : std::filesystem::directory_iterator(data_dir_ / "lanes", ec))
      if (entry.path().extension() == ".log")
        std::filesystem::copy_file(entry.path(), stem.string() + "." + entry.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
  }
  std::ofstream out(stem.string() + ".log");
  std::lock_guard lock(mutex_);
  char stamp[32];
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::snprintf(stamp, sizeof stamp, "%9.3f ", arrived_[i]);
    out << stamp << lines_[i] << '\n';
  }
}

// One line the node wrote, with the time it arrived. Called with mutex_ held.
void NodeProcess::add_line_locked(std::string line) const {
  lines_.push_back(std::move(line));
  arrived_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
}

// What the stream holds now, read into its lines; false once the stream has ended. Called with
// mutex_ held, so that the reader and output() never split a line between them.
bool NodeProcess::take_waiting_locked(Stream& stream) const {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(stream.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    stream.pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = stream.pending.find('\n')) != std::string::npos) {
      add_line_locked(stream.pending.substr(0, nl));
      stream.pending.erase(0, nl + 1);
    }
  }
}

void NodeProcess::reader(size_t which) {
  Stream& stream = streams_[which];
  for (bool open = true; open;) {
    pollfd p{.fd = stream.fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard lock(mutex_);
    open = take_waiting_locked(stream);
  }
  std::lock_guard lock(mutex_);
  if (!stream.pending.empty()) {
    add_line_locked(std::move(stream.pending));
    stream.pending.clear();
  }
  ::close(stream.fd);
  stream.fd = -1;
}

bool NodeProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Read what it wrote to the end, so output() holds its last lines.
      for (auto& t : readers_)
        if (t.joinable()) t.join();
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string NodeProcess::output() const {
  std::lock_guard lock(mutex_);
  // Everything the node wrote before this call: what a reader has not taken yet (it may lag behind
  // the pipe on a loaded machine, and a test reads the log right after the answer it waited for)
  // is taken here. Its reader still sees the stream's end.
  for (Stream& stream : streams_)
    if (stream.fd >= 0) (void)take_waiting_locked(stream);
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all;
}

std::optional<HttpReply> http_get(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  return http_request(port, "GET", path, {}, limit);
}

std::optional<HttpReply> http_request(uint16_t port, const std::string& method, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::chrono::milliseconds limit) {
  return http_send(port, method, path, headers, "", limit);
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpReply> http_send(uint16_t port, const std::string& method, const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body, std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (strcasecmp(name.c_str(), "host") == 0) has_host = true;
    request += name + ": " + value + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || (method != "GET" && method != "HEAD" && method != "OPTIONS"))
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const size_t end = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, end - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers[name] = value;
    }
    pos = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  if (reply.headers.count("transfer-encoding") && reply.headers["transfer-encoding"] == "chunked") {
    std::string decoded;
    size_t p = 0;
    while (p < reply.body.size()) {
      const size_t le = reply.body.find("\r\n", p);
      if (le == std::string::npos) break;
      const size_t len = std::stoul(reply.body.substr(p, le - p), nullptr, 16);
      if (len == 0) break;
      decoded += reply.body.substr(le + 2, len);
      p = le + 2 + len + 2;
    }
    reply.body = decoded;
  }
  return reply;
}

std::optional<HttpReply> post_json_with_local_key(uint16_t port, const std::string& local_key,
                                                  const std::string& path, const std::string& json_body,
                                                  std::chrono::milliseconds limit) {
  return http_send(port, "POST", path,
                   {{"x-sivo-local-key", local_key}, {"Content-Type", "application/json"}}, json_body, limit);
}

std::string stand_in_provider_body(uint16_t provider_port, const std::string& api_key) {
  return nlohmann::json{{"id", "standin"},
                        {"name", "Stand-in"},
                        {"api_url", "http://127.0.0.1:" + std::to_string(provider_port) + "/v1"},
                        {"api_key", api_key},
                        {"provider_type", "openai-compat"},
                        {"enabled", true},
                        {"models", {"m1"}}}
      .dump();
}

RecordingStandInProvider::RecordingStandInProvider(std::string reply)
    : reply_(std::move(reply)), server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
        {
          std::lock_guard lock(mutex_);
          bodies_.push_back(r.body);
        }
        c.send_head(200, "text/event-stream");
        c.send("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", reply_}}}}}}}.dump() + "\n\n");
        c.send("data: [DONE]\n\n");
      }) {}

std::vector<std::string> RecordingStandInProvider::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

OpenStream::OpenStream(uint16_t port, const std::string& key, const std::string& body,
                       const std::string& needle, std::chrono::milliseconds limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const std::string request = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nx-sivo-local-key: " + key +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  timeval tv{0, 200000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (read_until(needle, limit)) found_at_ = std::chrono::steady_clock::now();
}

bool OpenStream::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) got_.append(buf, static_cast<size_t>(n));
  }
  return got_.find(needle) != std::string::npos;
}

OpenStream::~OpenStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::string path_with_gpu_at(const std::filesystem::path& dir, int percent) {
  std::filesystem::create_directories(dir);
  const auto tool = dir / "nvidia-smi";
  std::ofstream(tool) << "#!/bin/sh\ncase \"$1\" in --query-gpu=utilization.gpu) echo " << percent
                      << ";; *) exit 2;; esac\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace sivo::e2e
