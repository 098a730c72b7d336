// What the chat stream adds on top of the engine: the time to the first token and the tokens per
// second of POST /api/chat/stream on a headless node, side by side with a streamed request sent
// straight to the same llama-server with the very messages the node sent it (learned from one turn
// through a recording relay, lane_recorder.h) and the same sampling, and the node's
// POST /v1/chat/completions with the very body of the direct request, streamed and not (the whole
// answer's time beside the same request sent straight to the lane). The engine runs without a
// key on a port the node is told to use, so all clients reach the same lane; its window is kept
// small, so a reply of the tiny model (which never ends one by itself) stays short. The engine's own
// log times the calls the turn makes before its answer; they are reported apart from what the node
// adds, and so is what the quick read costs the engine beyond those timings (the request's
// tokenization before its slot starts), measured by sending the node's quick read straight to the
// engine. One JSON line per figure, then the ratios. BENCH_LOG_DIR names a folder that keeps the
// nodes' and the engine's logs.
//   sivo_chat_stream_bench <sivora> <llama-server> <tiny model> [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.h"
#include "engine_log_tasks.h"
#include "lane_recorder.h"
#include "lanes/testing/lane_test_ports.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A connection to a loopback port with Nagle off, or -1.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 POST on a fresh connection; calls `on_data` with each event's data line (chunked
// bodies are decoded) and the instant it arrived.
template <class OnData>
bool post_stream(uint16_t port, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& body, OnData&& on_data) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  bool head_done = false, chunked = false;
  std::string payload;  // de-chunked body not yet split into lines
  size_t chunk_left = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const auto now = Clock::now();
    raw.append(buf, static_cast<size_t>(n));
    if (!head_done) {
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::string head = raw.substr(0, end);
      chunked = head.find("chunked") != std::string::npos || head.find("Chunked") != std::string::npos;
      raw.erase(0, end + 4);
      head_done = true;
    }
    if (!chunked) {
      payload += raw;
      raw.clear();
    } else {
      for (;;) {
        if (chunk_left == 0) {
          const auto eol = raw.find("\r\n");
          if (eol == std::string::npos) break;
          const std::string size_line = raw.substr(0, eol);
          if (size_line.empty()) {
            raw.erase(0, 2);
            continue;
          }
          chunk_left = std::stoul(size_line, nullptr, 16);
          raw.erase(0, eol + 2);
          if (chunk_left == 0) break;
        }
        const size_t take = std::min(chunk_left, raw.size());
        payload.append(raw, 0, take);
        raw.erase(0, take);
        chunk_left -= take;
        if (chunk_left == 0 && raw.size() >= 2) raw.erase(0, 2);
        if (raw.empty()) break;
      }
    }
    size_t nl;
    while ((nl = payload.find('\n')) != std::string::npos) {
      std::string line = payload.substr(0, nl);
      payload.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("data: ", 0) == 0) on_data(line.substr(6), now);
    }
  }
  ::close(fd);
  return true;
}

// One HTTP/1.1 POST on a fresh connection, read to its end: the milliseconds it took and the
// body parsed as JSON (discarded when it is not).
std::pair<double, json> post_whole(uint16_t port, const std::string& path, const std::string& body,
                                   const std::vector<std::string>& headers = {}) {
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return {0, json(json::value_t::discarded)};
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  const double ms = ms_between(start, Clock::now());
  ::close(fd);
  const size_t open = raw.find('{', raw.find("\r\n\r\n"));
  const size_t close = raw.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return {ms, json(json::value_t::discarded)};
  return {ms, json::parse(raw.substr(open, close - open + 1), nullptr, false)};
}

struct Run {
  double ttft_ms = 0;
  double tokens_per_s = 0;
  size_t tokens = 0;
};

std::optional<Run> finish_run(Clock::time_point start, const std::vector<Clock::time_point>& token_times) {
  if (token_times.size() < 3) return std::nullopt;
  Run r;
  r.ttft_ms = ms_between(start, token_times.front());
  r.tokens = token_times.size();
  const double span_s = ms_between(token_times.front(), token_times.back()) / 1000.0;
  r.tokens_per_s = span_s > 0 ? static_cast<double>(token_times.size() - 1) / span_s : 0;
  return r;
}

std::optional<Run> through_node(uint16_t port, const std::string& key, const json& messages) {
  const json body = {{"conversation_id", 0}, {"model", "tiny-llama.gguf"}, {"messages", messages}};
  std::vector<Clock::time_point> times;
  const auto start = Clock::now();
  if (!post_stream(port, "/api/chat/stream", {"x-sivo-local-key: " + key}, body.dump(),
                   [&](const std::string& data, Clock::time_point at) {
                     if (data.find("\"type\":\"token\"") != std::string::npos) times.push_back(at);
                   }))
    return std::nullopt;
  return finish_run(start, times);
}

// The body the node's turn sends for a local llama-server model, less the slot pin.
json direct_body(const json& messages, uint32_t max_tokens) {
  return {{"model", "tiny-llama.gguf"},
          {"messages", messages},
          {"stream", true},
          {"temperature", 0.7},
          {"max_tokens", max_tokens},
          {"return_progress", true},
          {"cache_prompt", true},
          {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

// A streamed OpenAI-style completion on `port` (the lane itself, or the node's own route).
std::optional<Run> completion(uint16_t port, const std::vector<std::string>& headers, const json& body) {
  std::vector<Clock::time_point> times;
  const auto start = Clock::now();
  if (!post_stream(port, "/v1/chat/completions", headers, body.dump(),
                   [&](const std::string& data, Clock::time_point at) {
                     if (data == "[DONE]") return;
                     auto chunk = json::parse(data, nullptr, false);
                     if (chunk.is_discarded()) return;
                     const json* content = nullptr;
                     if (chunk.contains("choices") && chunk["choices"].is_array() &&
                         !chunk["choices"].empty()) {
                       const json& d = chunk["choices"][0]["delta"];
                       if (d.is_object() && d.contains("content") && d["content"].is_string())
                         content = &d["content"];
                     }
                     if (content && !content->get_ref<const std::string&>().empty()) times.push_back(at);
                   }))
    return std::nullopt;
  return finish_run(start, times);
}

std::optional<Run> direct(uint16_t lane, const json& messages, uint32_t max_tokens) {
  return completion(lane, {}, direct_body(messages, max_tokens));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool wait_health(uint16_t port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[64] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ::close(fd);
      if (n > 12 && std::string(buf, static_cast<size_t>(n)).find(" 200") != std::string::npos) return true;
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <sivora> <llama-server> <tiny model> [runs]\n", argv[0]);
    return 2;
  }
  const std::string sivora = argv[1], llama = argv[2], model = argv[3];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;
  sivo::testing::TempDir work;
  const uint16_t lane = sivo::lanes::test_ports::quiet_free_port();
  const uint16_t port = sivo::lanes::test_ports::quiet_free_port();
  // A window just larger than the chat's own system prompt keeps the tiny model's endless replies
  // (the node gives a reply the rest of the window) to a bounded length; a few engine threads keep
  // a loaded machine from starving it (BENCH_WINDOW, BENCH_ENGINE_THREADS).
  const char* window_env = std::getenv("BENCH_WINDOW");
  const char* threads_env = std::getenv("BENCH_ENGINE_THREADS");
  const int window = window_env != nullptr && std::atoi(window_env) >= 2048 ? std::atoi(window_env) : 6144;
  const int threads = threads_env != nullptr && std::atoi(threads_env) > 0 ? std::atoi(threads_env) : 4;
  const pid_t engine = spawn({llama, "-m", model, "--host", "127.0.0.1", "--port", std::to_string(lane),
                              "--alias", "tiny-llama.gguf", "-c", std::to_string(window), "-np", "1", "-t",
                              std::to_string(threads), "-tb", std::to_string(threads)},
                             {}, work.path() / "engine.log");
  if (engine <= 0 || !wait_health(lane, 60s)) {
    std::fprintf(stderr, "the engine did not come up\n");
    stop(engine);
    return 1;
  }
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  auto start_node = [&](uint16_t engine_port, const char* log) {
    return spawn(
        {sivora},
        {"SIVO_HEADLESS=1", "SIVO_APP_DATA_DIR=" + data.string(), "SIVO_SERVER_PORT=" + std::to_string(port),
         "SIVO_LLAMA_PORT=" + std::to_string(engine_port), "SIVO_BIND_TAILSCALE=0",
         "SIVO_FIRST_START_CHAT_MODEL=0"},
        work.path() / log);
  };
  const json messages =
      json::array({json{{"role", "user"}, {"content", "Tell me about the sea in a few lines."}}});
  std::string key;
  auto read_key = [&] {
    std::ifstream key_file(data / "local_key");
    std::getline(key_file, key);
  };

  // One turn through a node that reaches the engine through the recording relay: the answer's
  // body (the node's own system text, the user message) and the quick read's body, as sent.
  std::optional<json> node_answer_body, node_quick_read_body;
  {
    sivo::bench::LaneRecorder recorder(sivo::lanes::test_ports::quiet_free_port(), lane);
    if (recorder.listening()) {
      const pid_t first = start_node(recorder.port(), "node_recorded.log");
      if (first > 0 && wait_health(port, 30s)) {
        read_key();
        (void)through_node(port, key, messages);
      }
      stop(first);
      recorder.stop();
      for (json& body : recorder.bodies("/v1/chat/completions")) {
        if (body.value("stream", false) && body.contains("messages")) node_answer_body = body;
        const json::json_pointer schema_name("/response_format/json_schema/name");
        if (body.contains(schema_name) && body.at(schema_name) == "phone_read") node_quick_read_body = body;
      }
    }
  }

  const pid_t node = start_node(lane, "node.log");
  if (node <= 0 || !wait_health(port, 30s)) {
    std::fprintf(stderr, "the node did not come up\n");
    stop(node);
    stop(engine);
    return 1;
  }
  read_key();

  std::vector<double> node_ttft, direct_ttft, node_tps, direct_tps, v1_ttft, v1_tps, side_ms, side_calls,
      answer_prompt_ms, direct_prompt_ms, v1_prompt_ms, direct_engine_tps, v1_engine_tps, node_own_ms,
      direct_own_ms, v1_own_ms, whole_node_ms, whole_direct_ms, whole_node_own_ms, whole_direct_own_ms;
  auto engine_rate = [](const sivo::bench::EngineTask& t) {
    return t.eval_ms > 0 ? t.eval_n * 1000.0 / t.eval_ms : 0.0;
  };
  const std::string engine_log = (work.path() / "engine.log").string();
  size_t node_tokens = 0;
  (void)through_node(port, key, messages);  // warm both paths once
  // The direct request carries the very messages the node sent the engine (its system text first),
  // so both ask the engine to tokenize and read the same prompt and differ only by what the node
  // does. Without a recorded body (the relay could not listen), a system text of the same length
  // stands in; it tokenizes faster than the node's own text, which flatters the direct request.
  json direct_messages = messages;
  std::string direct_text = "node's own messages";
  if (node_answer_body) {
    direct_messages = (*node_answer_body)["messages"];
  } else {
    direct_text = "filler of the system text's length";
    std::ifstream log_file(work.path() / "node.log");
    const std::string marker = "[SSE] system block compact=false len=";
    size_t system_chars = 0;
    for (std::string line; std::getline(log_file, line);)
      if (auto at = line.find(marker); at != std::string::npos)
        system_chars = std::strtoull(line.c_str() + at + marker.size(), nullptr, 10);
    std::string filler;
    while (filler.size() < system_chars) filler += "The sea is wide and the waves are slow. ";
    filler.resize(system_chars);
    if (!filler.empty())
      direct_messages.insert(direct_messages.begin(), json{{"role", "system"}, {"content", filler}});
  }
  // The engine prints a task's timings as it ends it; a short pause lets the last lines land.
  auto engine_split = [&engine_log](size_t from) {
    std::this_thread::sleep_for(300ms);
    return sivo::bench::split_answer(sivo::bench::engine_tasks(sivo::bench::log_from(engine_log, from)));
  };
  for (int i = 0; i < runs; ++i) {
    size_t mark = sivo::bench::log_size(engine_log);
    auto ours = through_node(port, key, messages);
    const sivo::bench::EngineSplit turn = engine_split(mark);
    if (ours) {
      node_ttft.push_back(ours->ttft_ms);
      node_tps.push_back(ours->tokens_per_s);
      node_tokens = ours->tokens;
      if (turn.found) {
        side_ms.push_back(turn.side_ms_before);
        side_calls.push_back(static_cast<double>(turn.side_calls_before));
        answer_prompt_ms.push_back(turn.answer.prompt_ms);
        node_own_ms.push_back(ours->ttft_ms - turn.side_ms_before - turn.answer.prompt_ms);
      }
    }
    const uint32_t max_tokens = static_cast<uint32_t>(std::max<size_t>(node_tokens, 64));
    mark = sivo::bench::log_size(engine_log);
    auto theirs = direct(lane, direct_messages, max_tokens);
    const sivo::bench::EngineSplit straight = engine_split(mark);
    if (theirs) {
      direct_ttft.push_back(theirs->ttft_ms);
      direct_tps.push_back(theirs->tokens_per_s);
      if (straight.found) {
        direct_prompt_ms.push_back(straight.answer.prompt_ms);
        direct_own_ms.push_back(theirs->ttft_ms - straight.answer.prompt_ms);
        direct_engine_tps.push_back(engine_rate(straight.answer));
      }
    }
    mark = sivo::bench::log_size(engine_log);
    auto relayed = completion(port, {"x-sivo-local-key: " + key}, direct_body(direct_messages, max_tokens));
    const sivo::bench::EngineSplit via_v1 = engine_split(mark);
    if (relayed) {
      v1_ttft.push_back(relayed->ttft_ms);
      v1_tps.push_back(relayed->tokens_per_s);
      if (via_v1.found) {
        v1_prompt_ms.push_back(via_v1.answer.prompt_ms);
        v1_engine_tps.push_back(engine_rate(via_v1.answer));
        v1_own_ms.push_back(relayed->ttft_ms - via_v1.answer.prompt_ms);
      }
    }
    // The same request not streamed, straight to the lane and through the node's route: the whole
    // answer is its first word. The second of the two may find the prompt in the lane's cache, so
    // what the node adds is each one's time less the engine's own time on it.
    json whole_body = direct_body(direct_messages, max_tokens);
    whole_body["stream"] = false;
    whole_body.erase("return_progress");
    const std::string whole_text = whole_body.dump();
    mark = sivo::bench::log_size(engine_log);
    const auto [straight_ms, straight_answer] = post_whole(lane, "/v1/chat/completions", whole_text);
    const sivo::bench::EngineSplit whole_straight = engine_split(mark);
    mark = sivo::bench::log_size(engine_log);
    const auto [node_ms, node_answer] =
        post_whole(port, "/v1/chat/completions", whole_text, {"x-sivo-local-key: " + key});
    const sivo::bench::EngineSplit whole_via_v1 = engine_split(mark);
    if (!straight_answer.is_discarded() && !node_answer.is_discarded() && straight_answer.contains("choices") &&
        node_answer.contains("choices")) {
      whole_direct_ms.push_back(straight_ms);
      whole_node_ms.push_back(node_ms);
      if (whole_straight.found && whole_via_v1.found) {
        whole_direct_own_ms.push_back(straight_ms - whole_straight.answer.total_ms);
        whole_node_own_ms.push_back(node_ms - whole_via_v1.answer.total_ms);
      }
    }
  }
  // What a side read costs the engine beyond its own timings: the node's quick read sent straight
  // to the engine, wall time less the prompt and generation times it reports (the request's
  // parse, chat template and tokenization before the slot starts, and the reply).
  std::vector<double> side_overhead;
  if (node_quick_read_body) {
    const std::string body = node_quick_read_body->dump();
    for (int i = 0; i < runs; ++i) {
      const auto [ms, answer] = post_whole(lane, "/v1/chat/completions", body);
      const json::json_pointer prompt("/timings/prompt_ms"), predicted("/timings/predicted_ms");
      if (!answer.is_discarded() && answer.contains(prompt) && answer.contains(predicted))
        side_overhead.push_back(ms - answer.at(prompt).get<double>() - answer.at(predicted).get<double>());
    }
  }
  stop(node);
  stop(engine);
  // BENCH_LOG_DIR keeps both processes' logs for a look at where the time went.
  if (const char* keep = std::getenv("BENCH_LOG_DIR"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (const char* name : {"node_recorded.log", "node.log", "engine.log"})
      fs::copy_file(work.path() / name, fs::path(keep) / name, fs::copy_options::overwrite_existing, ec);
  }
  const double n_ttft = median(node_ttft), d_ttft = median(direct_ttft);
  const double n_tps = median(node_tps), d_tps = median(direct_tps);
  std::printf("%s\n", json{{"figure", "chat_stream_first_token_ms_p50"},
                           {"through_node", n_ttft},
                           {"direct", d_ttft},
                           {"added_ms", n_ttft - d_ttft},
                           {"runs", node_ttft.size()}}
                          .dump()
                          .c_str());
  // The goal for a simple turn: its first token at most 20 ms after the lane's own, with no side
  // call of the turn (the quick read among them) in front of it.
  std::printf("%s\n", json{{"figure", "chat_stream_first_token_goal"},
                           {"added_ms", n_ttft - d_ttft},
                           {"goal_added_ms", 20},
                           {"met", n_ttft - d_ttft <= 20.0},
                           {"side_calls_before_answer", median(side_calls)}}
                          .dump()
                          .c_str());
  // What the node itself adds before the first token: the stream's lead over the direct request,
  // less the engine's time on the side calls before the answer and the answer's own read. Each
  // run's engine times come off that run's first token before the medians are taken, so a side
  // call that a loaded machine slows in one run does not move the figure.
  const double side = median(side_ms);
  const double ours_ms = median(node_own_ms) - median(direct_own_ms);
  std::printf("%s\n",
              json{{"figure", "chat_stream_engine_before_answer_ms_p50"},
                   {"side_calls", median(side_calls)},
                   {"side_engine_ms", side},
                   {"answer_prompt_ms", median(answer_prompt_ms)},
                   {"direct_prompt_ms", median(direct_prompt_ms)},
                   {"ours_ms", ours_ms},
                   {"side_request_overhead_ms", median(side_overhead)},
                   {"ours_less_side_overhead_ms", ours_ms - median(side_calls) * median(side_overhead)},
                   {"direct_text", direct_text}}
                  .dump()
                  .c_str());
  std::printf("%s\n", json{{"figure", "v1_chat_completions_first_token_ms_p50"},
                           {"through_node", median(v1_ttft)},
                           {"direct", d_ttft},
                           {"added_ms", median(v1_ttft) - d_ttft},
                           {"tokens_per_s", median(v1_tps)},
                           {"ratio", d_tps > 0 ? median(v1_tps) / d_tps : 0},
                           {"engine_prompt_ms", median(v1_prompt_ms)},
                           {"direct_engine_prompt_ms", median(direct_prompt_ms)},
                           {"engine_tokens_per_s", median(v1_engine_tps)},
                           {"direct_engine_tokens_per_s", median(direct_engine_tps)},
                           // The lead over the direct request less each one's prompt read: the
                           // route follows the direct request, whose prompt the lane has just cached.
                           {"added_less_prompt_ms", median(v1_own_ms) - median(direct_own_ms)},
                           {"runs", v1_ttft.size()}}
                          .dump()
                          .c_str());
  std::printf("%s\n", json{{"figure", "v1_chat_completions_whole_answer_ms_p50"},
                           {"through_node", median(whole_node_ms)},
                           {"direct", median(whole_direct_ms)},
                           {"added_ms", median(whole_node_ms) - median(whole_direct_ms)},
                           {"added_less_engine_ms", median(whole_node_own_ms) - median(whole_direct_own_ms)},
                           {"goal_added_ms", 20},
                           {"met", median(whole_node_own_ms) - median(whole_direct_own_ms) <= 20.0},
                           {"runs", whole_node_ms.size()}}
                          .dump()
                          .c_str());
  std::printf("%s\n", json{{"figure", "chat_stream_tokens_per_s_p50"},
                           {"through_node", n_tps},
                           {"direct", d_tps},
                           {"ratio", d_tps > 0 ? n_tps / d_tps : 0},
                           {"tokens_per_reply", node_tokens}}
                          .dump()
                          .c_str());
  return node_ttft.empty() || direct_ttft.empty() ? 1 : 0;
}
