// Starts the built `sivora` binary as a headless node on a temp data folder and a free port, and
// talks to it over real loopback sockets. Black-box: only what a client or the file system sees.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"

namespace sivo::e2e {

using sivo::testing::TempDir;

// Asks `done` every quarter second until it says yes; false when `limit` passed first.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

// A port for a node or lane of this test: free when handed out, from a block of ports this test
// process holds (core/testing/test_ports.h), so no other test process, of this run or another, is
// handed it before or after the node binds it.
uint16_t free_port();

// The text as one shell word.
std::string shell_quoted(const std::string& text);

// A script in `folder` that runs the set-up's engine on one thread, with `extra_args` behind the
// node's own arguments. The node gives the engine a thread per spare core; on a machine that other
// tests and builds keep busy, threads that wait for each other at every step make a token take
// seconds instead of a millisecond, and these tests are about the node, not the engine's speed.
std::filesystem::path one_thread_engine(const std::filesystem::path& folder,
                                        const std::vector<std::string>& extra_args = {});
// The same on `threads` threads, for a test whose engine reads a picture (its encoder's passes
// over a tile take many seconds on one thread) or whose real model must answer within its wait.
std::filesystem::path engine_on_threads(const std::filesystem::path& folder, unsigned threads,
                                        const std::vector<std::string>& extra_args = {});
// Threads for the engine of a test in the engine pool: one where fewer than four cores are usable
// (the pool's two slots share them), else up to `most` of the usable cores. More than its share put
// threads that wait for each other at every step beside the other tests' work: on two cores, two
// such engines at two threads each took over ten minutes for turns that take seconds.
unsigned engine_share_threads(unsigned most);
// The same, the engine run ahead of the machine's other work (a niceness of -10 where the test
// may set one, the usual one elsewhere): for a real model whose run is held to the node's own time
// limits, which a machine busy with another suite would otherwise stretch its turns past.
std::filesystem::path favoured_engine_on_threads(const std::filesystem::path& folder, unsigned threads,
                                                 const std::vector<std::string>& extra_args = {});

// Engine arguments for a test that needs a lane that answers, not a long answer: the engine's
// default grammar lets a reply run to at most `chars` characters of any text. The tiny model's
// random text otherwise runs to the reply allowance (thousands of tokens, many seconds on one
// thread), which a later request then waits behind. A request's own grammar (a decision read's
// schema) still wins. The engine holds a bound of up to about 1,500 characters; a much larger one
// it drops, and the replies run long again.
std::vector<std::string> short_replies(size_t chars = 200);

// The environment of a headless node on the data folder `data` serving `port`, without a tailnet
// listener; a `lane` other than 0 is its main lane's port. `more` adds entries or replaces these.
std::map<std::string, std::string> headless_node_env(const std::filesystem::path& data, uint16_t port,
                                                     uint16_t lane = 0,
                                                     const std::map<std::string, std::string>& more = {});

// http_proxy and https_proxy, in both spellings, at a loopback port nothing listens on: a request
// that took the proxy fails.
std::map<std::string, std::string> proxy_to_nowhere_env();

// The key of the one-time sign-in link (".../auth/auto?key=<64 hex digits>") in a node's output;
// empty when the output holds none.
std::string sign_in_key(const std::string& output);

// Makes the data folder `work`/data with the set-up's tiny model installed in it as
// models/tiny-llama.gguf; returns the data folder.
std::filesystem::path data_folder_with_tiny_model(const std::filesystem::path& work);

// A HOME under `root` whose engine cache holds exactly `models` (name in the cache, file it is made
// from): linked where the drive allows, else copied, so what the machine's own cache holds besides
// does not decide a test of the first start.
std::filesystem::path home_with_setup_models(
    const std::filesystem::path& root,
    const std::vector<std::pair<std::string, std::filesystem::path>>& models);

// The node's local key, read from `data`/local_key without trailing white space.
std::string read_local_key(const std::filesystem::path& data);

// A file's bytes; empty when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// How often `needle` stands in `text` (overlapping places counted).
size_t count_of(const std::string& text, const std::string& needle);

// The first column of every row of `sql` on the node's database file, read-only from outside the
// node, each value as text; empty when the file or the statement cannot be read.
std::vector<std::string> read_node_column(const std::filesystem::path& db_file, const std::string& sql);

// Writes the settings row (`user_id`, `key`) of the node's database file from outside the node, as
// set-up written before a request reads it (the node keeps no copy of such rows), or removes it
// for no value; false when the write failed.
bool write_node_setting(const std::filesystem::path& db_file, int64_t user_id, const std::string& key,
                        const std::optional<std::string>& value);

// A stored agent record (all its fields) with the id and the online model given, for the
// settings key `agents`.
std::string agent_record_json(const std::string& id, const std::string& online_model = "");

// What a shell command printed on stdout; empty when it could not run.
std::string command_output(const std::string& command);

// A PATH for a node whose GPU reports this busy (0: idle, whatever GPUs the machine has): `dir`
// gets an `nvidia-smi` that answers only the utilisation question (any other, the GPU inventory
// among them, fails as a missing driver's would), put before the test's own PATH.
std::string path_with_gpu_at(const std::filesystem::path& dir, int percent);

// The processes whose parent is `parent`, by pid, with their command lines (as ps prints them).
std::map<std::string, std::string> child_processes(pid_t parent);
// Whether a command line (its arguments joined by blanks) is the running copy of the embedding
// program a node keeps for its memory: a long-lived child of the node, as its lanes are, and no
// run's.
bool is_kept_embedding_program(std::string_view command_line);

// True when the node on `port` answers /health with the lane on port `lane` in the "ready" state.
bool lane_reported_ready(uint16_t port, uint16_t lane);

// The llama-server processes (by /proc) whose command line holds "--port" and `port`.
std::vector<pid_t> llama_engine_pids_on_port(uint16_t port);

// Holds a loopback port busy (a listening socket) for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port);
  ~PortHolder();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A node's output lines with the time each arrived. When the test process's environment names a
// folder in SIVO_E2E_NODE_LOG_DIR, each node writes them there as it ends (`node-<pid>.log`, each line
// after its seconds since the node started) with a copy of its database (`node-<pid>.db`, whose
// stored operator events carry their times) and its engines' logs (`node-<pid>.llama-<port>.log`),
// so that a slow test shows where its time went.
class NodeProcess {
 public:
  // Starts the binary with the given environment additions (SIVO_HEADLESS etc. are not implied;
  // SIVO_FIRST_START_CHAT_MODEL is off and SIVO_WHISPER_CPP_MODEL is the set-up's whisper-tiny unless
  // they name them). Unless they name a HOME, the program's
  // home is a folder beside its data folder (`<data>-home`, or a temporary one without a data
  // folder) and SIVO_LLAMA_CACHE names the set-up's engine cache; a HOME that is the machine user's
  // own fails the test. Unless they name SIVO_EXTERNAL_ENGINE_URLS, the lane ports they name where
  // something already listens (the test's stand-in lane, an engine the test started) are named
  // there as the owner's engines, which the node then takes as its lanes.
  NodeProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& working_dir);
  // The same for another program: `command` is its path and arguments.
  NodeProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& working_dir,
              const std::vector<std::string>& command);
  ~NodeProcess();

  // Waits until a line of stdout or stderr contains `needle`; true when seen in time.
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds limit);
  // Waits for the process to end; its exit code, or nothing when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string output() const;  // everything read so far, both streams interleaved by line
  pid_t pid() const { return pid_; }

 private:
  // One of the node's two output streams: the pipe's read end (-1 once its reader has closed it)
  // and the start of a line not yet ended.
  struct Stream {
    int fd = -1;
    std::string pending;
  };
  void add_line_locked(std::string line) const;
  bool take_waiting_locked(Stream& stream) const;
  void reader(size_t which);
  void write_timed_log() const;
  pid_t pid_ = -1;
  std::filesystem::path data_dir_;
  std::optional<TempDir> own_home_;  // the home of a node whose test names neither it nor a data folder
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::vector<double> arrived_;  // seconds since started_, one per line of lines_
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  // Read by the readers and by output(), always under mutex_.
  mutable std::array<Stream, 2> streams_;
  mutable std::vector<std::string> lines_;
  std::vector<std::thread> readers_;
};

// A chat stream request left open: POST /api/chat/stream with the local key and `body`, read
// until `needle` came back (or `limit` passed, or the node closed the connection). The connection
// is closed when the object goes; a turn whose client has gone may still run on in the node.
class OpenStream {
 public:
  OpenStream(uint16_t port, const std::string& key, const std::string& body, const std::string& needle,
             std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~OpenStream();
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  const std::string& got() const { return got_; }
  // Reads on until what came back holds `needle` (or `limit` passed, or the node closed the
  // connection): true when it does.
  bool read_until(const std::string& needle, std::chrono::milliseconds limit);
  // When the read that completed `needle` arrived; nothing when it never came.
  std::optional<std::chrono::steady_clock::time_point> found_at() const { return found_at_; }

 private:
  int fd_ = -1;
  std::string got_;
  std::optional<std::chrono::steady_clock::time_point> found_at_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port with Connection: close; nothing when it fails.
std::optional<HttpReply> http_get(uint16_t port, const std::string& path,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same with any method and extra header lines; a Host of 127.0.0.1:port is added unless
// `headers` name one.
std::optional<HttpReply> http_request(uint16_t port, const std::string& method, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));
// A GET as the owner's own tools make it: with the local key of the node whose environment
// `headless_node_env` made for `port`.
std::optional<HttpReply> owner_get(uint16_t port, const std::string& path,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));
// The node's whole health report (GET /api/health, which takes a credential) as the owner reads
// it; the open /health says only that the node is up.
std::optional<HttpReply> health_report(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same with a request body (sent with its Content-Length; name its Content-Type in `headers`).
// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);
std::optional<HttpReply> http_send(uint16_t port, const std::string& method, const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5));
// A POST of a JSON body with the node's local key, which makes the caller this device's owner.
std::optional<HttpReply> post_json_with_local_key(uint16_t port, const std::string& local_key,
                                                  const std::string& path, const std::string& json_body,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60));
// The owner's access token (through the sign-in link the node printed) and the token of a second
// account of its own: "sam" is registered and the device account named "robin", which makes the
// registered user an account apart. Empty texts when a step fails.
struct TwoAccountTokens {
  std::string owner;
  std::string guest;
};
TwoAccountTokens sign_in_owner_and_guest(uint16_t port, const std::string& node_output);

// The body of POST /api/providers that adds the enabled OpenAI-compatible provider "standin" with
// the model "m1", served at http://127.0.0.1:<provider_port>/v1 with the given key.
std::string stand_in_provider_body(uint16_t provider_port, const std::string& api_key);

// A stand-in OpenAI-compatible provider on a loopback port that keeps every request's body and
// answers each with one streamed delta holding `reply`: how a test reads what the node sent.
class RecordingStandInProvider {
 public:
  explicit RecordingStandInProvider(std::string reply);
  uint16_t port() const { return server_.port(); }
  // The bodies received so far, in order.
  std::vector<std::string> bodies() const;

 private:
  const std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

}  // namespace sivo::e2e
