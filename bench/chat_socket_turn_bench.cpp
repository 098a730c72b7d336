// One chat turn through the chat socket against the same request sent straight to the node's chat
// lane, in the same run, then the same for POST /api/chat/stream, with the real engine and the tiny
// model (BENCH_MODEL_FILE names another; and, in a suite of its own at the end, a new
// conversation's first token on the set-up's real chat model against a warm slot's): time to the
// first token and tokens per second of each road. The node's own "[ChatTrace]" line splits the
// socket turn into the time before the model request (the side reads on the engine: intent and
// pre-think reads, routing) and the model's own first token, so our own work is seen apart from the
// engine's. The engine's own log times each call the turn makes before its answer: that engine
// time is reported apart, so what our code adds is seen without it. Prints "[turn]" lines; figures
// only, never pass/fail. Run it under `taskset -c <cores>` to pin the node, its engine and the
// bench to the same cores.
//
// The direct request is the very body the node sent the engine for the same turn: the engine
// listens on a port of the bench's (a "--port" behind the node's own wins), and a recording relay
// (lane_recorder.h) sits on the lane port the node uses, so every body of the node's reaches the
// engine through it and is kept. Each turn runs the socket turn first, then the direct request
// with that turn's answer body, sent straight to the engine. Before it, the engine is brought back
// to where the socket turn's answer found it: the previous turn's answer body (the direct request
// that ran just before the socket turn) and the side reads the node sent before this turn's
// answer are replayed, untimed, in that order. So both roads read the same messages at the same
// point in the conversation from as near the same cache state as the engine allows, and differ
// only by what the node does (and by the relay's loopback hop, which only the socket road pays).
// The engine keeps earlier prompts in host memory, so the direct request may still find the socket
// turn's own state there and read fewer tokens than the socket's answer (which starts from the
// prefix the node warmed after the last turn); both reads are timed by the engine and the
// difference is taken off the lead, so it is not counted as ours. The relay also times when the
// answer's request reached the engine and when the engine's first text left it, which splits the
// socket's first token into the node's work before the request, the engine's, and the node's
// passing the text on.
// On a lane of one slot the node sends no decision read to the chat lane; BENCH_CHAT_SLOTS=2 runs
// the engine with two slots and the node's chat_slots setting at 2, so the turn's decision reads
// (pre-think, intent, weather and clock) go to the lane's decision slot and are timed with the rest.
//   sivo_chat_socket_turn_bench            (BENCH_TURNS: measured turns per road, default 5;
//                                           BENCH_NODE_BINARY: another build's node to measure;
//                                           BENCH_LOG_DIR: a folder that keeps both logs;
//                                           BENCH_CHAT_SLOTS: the chat lane's slots, default 1;
//                                           BENCH_MODEL_FILE: another model for the chat lane;
//                                           BENCH_PRETHINK_WAIT_MS, BENCH_INTENT_WAIT_MS: the node's
//                                           waits for those reads, its SIVO_CHAT_PRETHINK_WAIT_MS
//                                           and SIVO_CHAT_INTENT_WAIT_MS)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chat_socket_node.h"
#include "engine_log_tasks.h"
#include "lane_recorder.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

struct RoadFigures {
  double first_token_ms = 0;
  double tokens_per_second = 0;
  size_t tokens = 0;
  double prompt_n = 0;  // the engine's count of the prompt it read (direct road)
  double cache_n = 0;
};

double ms_since(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The lane's per-launch key, from the engine child's command line or the key file it names (the
// node's own child, run as the same user).
std::string lane_key_of(uint16_t lane) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t from = 0;
    for (size_t i = 0; i < raw.size(); ++i)
      if (raw[i] == '\0') {
        args.push_back(raw.substr(from, i - from));
        from = i + 1;
      }
    const auto port = std::find(args.begin(), args.end(), "--port");
    if (port == args.end() || port + 1 == args.end() || *(port + 1) != std::to_string(lane)) continue;
    const auto key = std::find(args.begin(), args.end(), "--api-key");
    if (key != args.end() && key + 1 != args.end()) return *(key + 1);
    const auto file = std::find(args.begin(), args.end(), "--api-key-file");
    if (file != args.end() && file + 1 != args.end()) {
      std::ifstream key_file(*(file + 1));
      std::string value;
      std::getline(key_file, value);
      return value;
    }
  }
  return "";
}

// The text of one streamed record: a lane's delta, or the node's "token" event.
std::string lane_delta_text(const json& record) {
  if (!record.contains("choices") || record["choices"].empty() || !record["choices"][0].contains("delta"))
    return "";
  const json& delta = record["choices"][0]["delta"];
  return delta.contains("content") && delta["content"].is_string() ? delta["content"].get<std::string>() : "";
}
std::string node_token_text(const json& record) {
  return record.value("type", "") == "token" && record.contains("content") && record["content"].is_string()
             ? record["content"].get<std::string>()
             : "";
}

// One streamed POST over a plain socket, timing each record that carries text (`text_of`), with
// the engine's own prompt counts when its records carry them.
std::optional<RoadFigures> streamed_post(uint16_t port, const std::string& path, const std::string& auth,
                                         const json& body, std::string (*text_of)(const json&)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string payload = body.dump();
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!auth.empty()) request += auth + "\r\n";
  request += "Connection: close\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  const auto sent = Steady::now();
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buffer;
  std::optional<Steady::time_point> first, last;
  size_t tokens = 0;
  double prompt_n = 0;
  double cache_n = 0;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    const auto now = Steady::now();
    buffer.append(chunk, static_cast<size_t>(n));
    size_t line_end;
    while ((line_end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, line_end);
      buffer.erase(0, line_end + 1);
      if (!line.starts_with("data: ")) continue;
      const json record = json::parse(line.substr(6), nullptr, false);
      if (!record.is_object()) continue;
      if (record.contains("timings") && record["timings"].is_object()) {
        prompt_n = record["timings"].value("prompt_n", 0.0);
        cache_n = record["timings"].value("cache_n", 0.0);
      }
      if (text_of(record).empty()) continue;
      ++tokens;
      if (!first) first = now;
      last = now;
    }
  }
  ::close(fd);
  if (!first) {
    std::printf("[turn] %s gave no tokens: %.200s\n", path.c_str(), buffer.c_str());
    return std::nullopt;
  }
  RoadFigures f;
  f.first_token_ms = ms_since(sent, *first);
  f.tokens = tokens;
  f.prompt_n = prompt_n;
  f.cache_n = cache_n;
  const double span = ms_since(*first, *last) / 1000.0;
  f.tokens_per_second = tokens > 1 && span > 0 ? static_cast<double>(tokens - 1) / span : 0;
  return f;
}

// One streamed request straight to the lane, signed with its key.
std::optional<RoadFigures> straight_to_lane(uint16_t lane, const std::string& key, const json& body) {
  return streamed_post(lane, "/v1/chat/completions", key.empty() ? "" : "Authorization: Bearer " + key, body,
                       lane_delta_text);
}

// Waits until no slot of the lane is processing, so each road's request starts on an idle engine
// (the node may still be prefilling the conversation's next prompt after a turn).
void wait_for_idle_lane(uint16_t lane, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  const auto until = Steady::now() + 30s;
  while (Steady::now() < until) {
    const auto reply = http_send(lane, "GET", "/slots", headers, "", 5s);
    const json slots = reply ? json::parse(reply->body, nullptr, false) : json();
    if (!slots.is_array()) return;  // a lane without the slots endpoint: nothing to wait for
    bool busy = false;
    for (const auto& slot : slots) busy = busy || slot.value("is_processing", false);
    if (!busy) return;
    std::this_thread::sleep_for(20ms);
  }
}

// One turn through the socket: time to the first "token" event and the rate of the streamed ones
// after it (up to a continuation, if the reply was cut at its length limit).
std::optional<RoadFigures> through_socket(WebSocketTestClient& chat, int64_t cid, const std::string& text,
                                          int n) {
  const auto sent = Steady::now();
  if (!chat.send_json(chat_frame(text, cid, "bench-" + std::to_string(n)))) return std::nullopt;
  std::optional<Steady::time_point> first, last;
  size_t tokens = 0;
  bool continuing = false;
  const auto deadline = sent + 180s;
  while (Steady::now() < deadline) {
    const std::optional<json> event = chat.read_json(60s);
    if (!event) return std::nullopt;
    const auto now = Steady::now();
    const std::string type = event->value("type", "");
    // A continuation of a reply cut at its length limit is a separate call, not the stream.
    if (type == "info" && event->value("content", "").starts_with("Continuing")) continuing = true;
    if (type == "token" && !continuing) {
      ++tokens;
      if (!first) first = now;
      last = now;
    }
    if (type == "done") break;
  }
  if (!first) return std::nullopt;
  RoadFigures f;
  f.first_token_ms = ms_since(sent, *first);
  f.tokens = tokens;
  const double span = ms_since(*first, *last) / 1000.0;
  f.tokens_per_second = tokens > 1 && span > 0 ? static_cast<double>(tokens - 1) / span : 0;
  return f;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The last "[ChatTrace]" figure of this name in the node's output.
std::optional<double> last_trace_figure(const std::string& output, const std::string& name) {
  const std::regex figure("\\[ChatTrace\\].* " + name + "=([0-9.]+)");
  std::optional<double> value;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), figure); it != std::sregex_iterator();
       ++it)
    value = std::stod((*it)[1].str());
  return value;
}

// The lane port of an engine whose command line ends its "--port" list with `engine_port`: the
// node's own port comes first on it, the bench's last.
std::optional<uint16_t> node_lane_port_of_engine(uint16_t engine_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> ports;
    std::string arg, previous;
    for (char c : raw) {
      if (c != '\0') {
        arg += c;
        continue;
      }
      if (previous == "--port") ports.push_back(arg);
      previous = std::move(arg);
      arg.clear();
    }
    if (ports.size() >= 2 && ports.back() == std::to_string(engine_port) && ports.front() != ports.back())
      return static_cast<uint16_t>(std::stoul(ports.front()));
  }
  return std::nullopt;
}

// One request straight to the engine, read to its end and not timed: brings the engine's cache to
// the state a recorded sequence of the node's left it in.
void replay_untimed(uint16_t engine, const std::string& key, const json& body) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  (void)http_send(engine, "POST", "/v1/chat/completions", headers, body.dump(), 120s);
}

// The node's answer among one turn's recorded bodies: the first streamed one with messages and room
// for a reply (side reads are not streamed; a prompt warm-up asks for no tokens).
std::optional<size_t> answer_index(const std::vector<json>& bodies, size_t from) {
  for (size_t i = from; i < bodies.size(); ++i) {
    const json& b = bodies[i];
    const int64_t room =
        b.contains("max_tokens") && b["max_tokens"].is_number_integer()
            ? b["max_tokens"].get<int64_t>()
            : (b.contains("n_predict") && b["n_predict"].is_number_integer() ? b["n_predict"].get<int64_t>()
                                                                             : -1);
    if (b.value("stream", false) && b.contains("messages") && room != 0) return i;
  }
  return std::nullopt;
}

class ChatSocketTurnBench : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    if (const char* other = std::getenv("BENCH_NODE_BINARY")) node_binary_ = other;
    if (const char* model = std::getenv("BENCH_MODEL_FILE"); model != nullptr && model_file_.empty())
      model_file_ = model;
    // The engine listens on the bench's port; once the node has launched it, the relay takes the
    // lane port the node talks to and passes every request on to the engine.
    engine_port_ = lanes::test_ports::quiet_free_port();
    engine_extra_args_.insert(engine_extra_args_.end(), {"--port", std::to_string(engine_port_)});
    chat_slots_ = std::getenv("BENCH_CHAT_SLOTS") ? std::atoi(std::getenv("BENCH_CHAT_SLOTS")) : 1;
    if (const char* wait = std::getenv("BENCH_PRETHINK_WAIT_MS")) node_extra_env_["SIVO_CHAT_PRETHINK_WAIT_MS"] = wait;
    if (const char* wait = std::getenv("BENCH_INTENT_WAIT_MS")) node_extra_env_["SIVO_CHAT_INTENT_WAIT_MS"] = wait;
    if (chat_slots_ > 1) {
      engine_extra_args_.push_back("--parallel");
      engine_extra_args_.push_back(std::to_string(chat_slots_));
    }
    std::atomic<bool> node_ready{false};
    std::thread relay_start([&node_ready] {
      while (!node_ready) {
        if (const auto lane = node_lane_port_of_engine(engine_port_)) {
          recorder_ = std::make_unique<bench::LaneRecorder>(*lane, engine_port_);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    ChatSocketNode::SetUpTestSuite();
    node_ready = true;
    relay_start.join();
    if (chat_slots_ > 1 && work_)
      (void)write_node_setting(work_->path() / "data" / "sivora.db", 1, "chat_slots", std::to_string(chat_slots_));
  }
  static void TearDownTestSuite() {
    // BENCH_LOG_DIR keeps the node's output and the engine's log for a look at where the time went.
    const char* keep = std::getenv("BENCH_LOG_DIR");
    if (keep != nullptr && *keep != '\0' && work_ && node_) {
      std::error_code ec;
      std::filesystem::create_directories(keep, ec);
      std::ofstream(std::filesystem::path(keep) / "node.log") << node_->output();
      std::filesystem::copy_file(
          work_->path() / "data" / "lanes" / ("llama-" + std::to_string(lane_) + ".log"),
          std::filesystem::path(keep) / "engine.log", std::filesystem::copy_options::overwrite_existing, ec);
    }
    ChatSocketNode::TearDownTestSuite();
    recorder_.reset();
    engine_extra_args_.clear();
    node_binary_.clear();
    model_file_.clear();
    model_name_ = "tiny-llama.gguf";
  }

  static inline uint16_t engine_port_ = 0;
  static inline int chat_slots_ = 1;
  static inline std::unique_ptr<bench::LaneRecorder> recorder_;
};

// Rounds before the measured ones: the first warms the engine and the caches, the second brings
// the conversation to the length it keeps under the history cap.
constexpr int kWarmRounds = 2;

TEST_F(ChatSocketTurnBench, SocketTurnAgainstTheLaneDirectly) {
  ASSERT_TRUE(recorder_ && recorder_->listening() && recorder_->port() == lane_)
      << "the relay is not on the node's lane port";
  const char* turns_env = std::getenv("BENCH_TURNS");
  const int turns = turns_env && std::atoi(turns_env) > 0 ? std::atoi(turns_env) : 5;
  const std::string key = lane_key_of(lane_);
  const int64_t cid = new_conversation("bench");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  const std::string text = "Write a short paragraph about rivers.";
  const std::string completions = "/v1/chat/completions";

  std::vector<double> lane_ft, lane_tps, lane_prompt, socket_ft, socket_tps, pre_model, model_ft, node_tps,
      prompt_tokens;
  const std::string engine_log =
      (work_->path() / "data" / "lanes" / ("llama-" + std::to_string(lane_) + ".log")).string();
  auto engine_split = [&engine_log](size_t from) {
    std::this_thread::sleep_for(300ms);  // the engine prints a task's timings as it ends it
    return bench::split_answer(bench::engine_tasks(bench::log_from(engine_log, from)));
  };
  std::vector<double> side_ms, side_calls, answer_prompt_ms, direct_prompt_ms, answer_engine_tps,
      direct_engine_tps, answer_prompt_read, direct_prompt_read, socket_own_ms, direct_own_ms,
      socket_body_bytes, node_before_ms, relay_engine_ms, node_after_ms;
  auto engine_rate = [](const bench::EngineTask& t) {
    return t.eval_ms > 0 ? t.eval_n * 1000.0 / t.eval_ms : 0.0;
  };
  std::optional<json> previous_answer;  // the last turn's answer body: its direct request ran last
  for (int i = 0; i < turns + kWarmRounds; ++i) {
    wait_for_idle_lane(engine_port_, key);
    const size_t recorded = recorder_->bodies(completions).size();
    const size_t posted = recorder_->exchanges().size();
    size_t mark = bench::log_size(engine_log);
    const auto socket_sent = Steady::now();
    const std::optional<RoadFigures> socket = through_socket(*chat, cid, text, i);
    const bench::EngineSplit turn = engine_split(mark);
    const std::string output = node_->output();
    const std::vector<json> bodies = recorder_->bodies(completions);
    // What the node posted the engine this turn, in order; the answer's exchange splits the socket
    // turn's first token into the node's time before the request reached the engine, the engine's
    // time to its first text, and the node's time passing that text on to the socket.
    std::string turn_posts;
    std::optional<bench::LaneRecorder::Exchange> answer_exchange;
    const std::vector<bench::LaneRecorder::Exchange> exchanges = recorder_->exchanges();
    for (size_t p = posted; p < exchanges.size(); ++p) {
      turn_posts += (turn_posts.empty() ? "" : ",") + exchanges[p].path;
      if (!answer_exchange && exchanges[p].path == completions && exchanges[p].text)
        answer_exchange = exchanges[p];
    }
    const std::optional<size_t> answer = answer_index(bodies, recorded);
    if (!answer) {
      std::printf("[turn] %d: the relay saw no answer body among %zu requests\n", i,
                  bodies.size() - recorded);
      continue;
    }
    const json& body = bodies[*answer];
    wait_for_idle_lane(engine_port_, key);
    if (previous_answer) replay_untimed(engine_port_, key, *previous_answer);
    for (size_t s = recorded; s < *answer; ++s) replay_untimed(engine_port_, key, bodies[s]);
    wait_for_idle_lane(engine_port_, key);
    mark = bench::log_size(engine_log);
    const std::optional<RoadFigures> lane = straight_to_lane(engine_port_, key, body);
    const bench::EngineSplit straight = engine_split(mark);
    previous_answer = body;
    if (i < kWarmRounds) continue;
    if (answer_exchange && socket) {
      const double before = ms_since(socket_sent, answer_exchange->arrived);
      const double engine = ms_since(answer_exchange->arrived, *answer_exchange->text);
      node_before_ms.push_back(before);
      relay_engine_ms.push_back(engine);
      node_after_ms.push_back(socket->first_token_ms - before - engine);
    }
    std::printf(
        "[turn] %d: socket first_token_ms=%.1f side_calls=%zu side_ms=%.1f prompt_read=%ld prompt_ms=%.1f | "
        "direct first_token_ms=%.1f prompt_read=%ld prompt_ms=%.1f | body_bytes=%zu requests=%zu answer=%zu "
        "posts=%s\n",
        i, socket ? socket->first_token_ms : 0.0, turn.side_calls_before, turn.side_ms_before,
        turn.answer.prompt_n, turn.answer.prompt_ms, lane ? lane->first_token_ms : 0.0,
        straight.answer.prompt_n, straight.answer.prompt_ms, body.dump().size(), bodies.size() - recorded,
        *answer - recorded + 1, turn_posts.c_str());
    socket_body_bytes.push_back(static_cast<double>(body.dump().size()));
    if (turn.found && socket) {
      side_ms.push_back(turn.side_ms_before);
      side_calls.push_back(static_cast<double>(turn.side_calls_before));
      answer_prompt_ms.push_back(turn.answer.prompt_ms);
      answer_prompt_read.push_back(static_cast<double>(turn.answer.prompt_n));
      answer_engine_tps.push_back(engine_rate(turn.answer));
      socket_own_ms.push_back(socket->first_token_ms - turn.side_ms_before - turn.answer.prompt_ms);
    }
    if (straight.found && lane) {
      direct_prompt_ms.push_back(straight.answer.prompt_ms);
      direct_prompt_read.push_back(static_cast<double>(straight.answer.prompt_n));
      direct_engine_tps.push_back(engine_rate(straight.answer));
      direct_own_ms.push_back(lane->first_token_ms - straight.answer.prompt_ms);
    }
    if (lane) {
      lane_ft.push_back(lane->first_token_ms);
      lane_tps.push_back(lane->tokens_per_second);
      lane_prompt.push_back(lane->prompt_n + lane->cache_n);
    }
    if (socket) {
      socket_ft.push_back(socket->first_token_ms);
      socket_tps.push_back(socket->tokens_per_second);
    }
    if (auto v = last_trace_figure(output, "pre_model_ms")) pre_model.push_back(*v);
    if (auto v = last_trace_figure(output, "ttft_ms")) model_ft.push_back(*v);
    if (auto v = last_trace_figure(output, "speed_tps")) node_tps.push_back(*v);
    if (auto v = last_trace_figure(output, "prompt_tokens")) prompt_tokens.push_back(*v);
  }
  const std::string output = node_->output();
  const size_t trace = output.rfind("[ChatTrace]");
  if (trace != std::string::npos)
    std::printf("[turn] last trace: %s\n", output.substr(trace, output.find('\n', trace) - trace).c_str());
  const double lane_tps_m = median(lane_tps);
  const double socket_tps_m = median(socket_tps);
  auto wait_of = [](const char* name) { return std::getenv(name) ? std::getenv(name) : "the default"; };
  std::printf("[turn] chat lane slots=%d pre-think wait=%s ms intent wait=%s ms\n", chat_slots_,
              wait_of("BENCH_PRETHINK_WAIT_MS"), wait_of("BENCH_INTENT_WAIT_MS"));
  std::printf("[turn] lane_direct first_token_ms=%.1f tokens_per_s=%.1f engine_prompt_tokens=%.0f (n=%zu)\n",
              median(lane_ft), lane_tps_m, median(lane_prompt), lane_ft.size());
  std::printf("[turn] socket first_token_ms=%.1f tokens_per_s=%.1f (n=%zu)\n", median(socket_ft),
              socket_tps_m, socket_ft.size());
  std::printf(
      "[turn] socket side_reads_and_routing_ms=%.1f model_first_token_ms=%.1f node_speed_tps=%.1f "
      "prompt_tokens=%.0f\n",
      median(pre_model), median(model_ft), median(node_tps), median(prompt_tokens));
  const double side = median(side_ms);
  const double prompt_extra = median(answer_prompt_ms) - median(direct_prompt_ms);
  std::printf(
      "[turn] engine_before_answer side_calls=%.0f side_engine_ms=%.1f answer_prompt_ms=%.1f "
      "direct_prompt_ms=%.1f (engine log, n=%zu)\n",
      median(side_calls), side, median(answer_prompt_ms), median(direct_prompt_ms), side_ms.size());
  std::printf("[turn] prompt tokens the engine read per turn: socket answer %.0f, direct %.0f (engine log)\n",
              median(answer_prompt_read), median(direct_prompt_read));
  std::printf("[turn] engine's own generation rate: socket answer %.1f tokens/s, direct %.1f tokens/s\n",
              median(answer_engine_tps), median(direct_engine_tps));
  std::printf("[turn] socket_lead_ms=%.1f ours_ms=%.1f (lead less the engine's side calls and longer read)\n",
              median(socket_ft) - median(lane_ft), median(socket_ft) - median(lane_ft) - side - prompt_extra);
  // The same, taken off each turn before the medians: a side call that a loaded machine slows in one
  // turn does not move it.
  std::printf(
      "[turn] per_turn ours_ms=%.1f (socket first token less side calls and read %.1f, direct less its read "
      "%.1f; answer body %.0f bytes, the very body of the direct request)\n",
      median(socket_own_ms) - median(direct_own_ms), median(socket_own_ms), median(direct_own_ms),
      median(socket_body_bytes));
  std::printf(
      "[turn] socket first token at the relay: node before the request %.1f ms, engine to its first text "
      "%.1f ms (direct first token %.1f ms), node after it %.1f ms (n=%zu)\n",
      median(node_before_ms), median(relay_engine_ms), median(lane_ft), median(node_after_ms),
      node_before_ms.size());
  std::printf("[turn] added_by_our_work_ms=%.1f tokens_per_s_ratio=%.3f\n",
              median(model_ft) - median(lane_ft), lane_tps_m > 0 ? socket_tps_m / lane_tps_m : 0.0);

  // The SSE turn on a conversation of its own, after the socket's rounds (a turn of the other
  // transport would take the socket conversation's slot): each turn, then its very answer body
  // straight to the lane, as the socket road.
  const int64_t sse_cid = new_conversation("bench sse");
  ASSERT_GT(sse_cid, 0);
  std::vector<double> sse_ft, sse_tps, sse_lane_ft, sse_lane_tps;
  for (int i = 0; i < turns + kWarmRounds; ++i) {
    wait_for_idle_lane(engine_port_, key);
    const size_t recorded = recorder_->bodies(completions).size();
    const json turn_body = {{"conversation_id", sse_cid},
                            {"request_id", "bench-sse-" + std::to_string(i)},
                            {"messages", {{{"role", "user"}, {"content", text}}}}};
    const std::optional<RoadFigures> sse =
        streamed_post(port_, "/api/chat/stream", "x-sivo-local-key: " + key_, turn_body, node_token_text);
    const std::vector<json> bodies = recorder_->bodies(completions);
    const std::optional<size_t> answer = answer_index(bodies, recorded);
    if (!sse || !answer) continue;
    wait_for_idle_lane(engine_port_, key);
    for (size_t s = recorded; s < *answer; ++s) replay_untimed(engine_port_, key, bodies[s]);
    const std::optional<RoadFigures> lane = straight_to_lane(engine_port_, key, bodies[*answer]);
    if (i < kWarmRounds || !lane) continue;
    sse_ft.push_back(sse->first_token_ms);
    sse_tps.push_back(sse->tokens_per_second);
    sse_lane_ft.push_back(lane->first_token_ms);
    sse_lane_tps.push_back(lane->tokens_per_second);
  }
  std::printf("[turn] sse first_token_ms=%.1f tokens_per_s=%.1f | its body straight to the lane first_token_ms=%.1f "
              "tokens_per_s=%.1f (n=%zu)\n",
              median(sse_ft), median(sse_tps), median(sse_lane_ft), median(sse_lane_tps), sse_ft.size());
  std::printf("[turn] first token over the lane's own: socket +%.1f ms, sse +%.1f ms\n",
              median(socket_ft) - median(lane_ft), median(sse_ft) - median(sse_lane_ft));
}

// A new conversation's first turn on the set-up's real chat model (SmolLM2-135M-Instruct) against
// the same prompt with a warm slot. The node warms the prefix a new conversation begins with at its
// start; each round opens a new conversation, sends a short question over the socket and times the
// engine from the answer's request reaching it to its first text (the relay's clock), then sends
// that very body straight to the engine again, whose slot now holds all of it but the last token.
// Both are engine first tokens of one prompt: the difference is what the new conversation still
// had to read. The socket's own first token and the engine's prompt reads are printed beside them.
// Prints "[warm]" lines; figures only, never pass/fail (BENCH_WARM_ROUNDS: rounds, default 3).
class WarmPrefixBench : public ChatSocketTurnBench {
 protected:
  static void SetUpTestSuite() {
    model_file_ = lanes::lane_assets::chat_model_for_tests().string();
    engine_extra_args_ = {"--top-k", "1", "--seed", "42"};
    ChatSocketTurnBench::SetUpTestSuite();
  }
  static void TearDownTestSuite() { ChatSocketTurnBench::TearDownTestSuite(); }
};

TEST_F(WarmPrefixBench, NewConversationAgainstAWarmSlot) {
  ASSERT_TRUE(recorder_ && recorder_->listening() && recorder_->port() == lane_)
      << "the relay is not on the node's lane port";
  // The start's warm-ups end with the prompt-cache warm-up's identity prompt.
  ASSERT_TRUE(node_->wait_for_line("[Sivo] Prefix cache warmed: sse-identity-system", 300s)) << node_->output();
  const char* rounds_env = std::getenv("BENCH_WARM_ROUNDS");
  const int rounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 3;
  const std::string key = lane_key_of(lane_);
  const std::string completions = "/v1/chat/completions";
  const std::string engine_log =
      (work_->path() / "data" / "lanes" / ("llama-" + std::to_string(lane_) + ".log")).string();
  auto engine_split = [&engine_log](size_t from) {
    std::this_thread::sleep_for(300ms);  // the engine prints a task's timings as it ends it
    return bench::split_answer(bench::engine_tasks(bench::log_from(engine_log, from)));
  };
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  std::vector<double> fresh_ms, warm_ms, fresh_read, warm_read, socket_ms;
  for (int i = 0; i < rounds; ++i) {
    const int64_t cid = new_conversation("warm bench " + std::to_string(i));
    ASSERT_GT(cid, 0);
    wait_for_idle_lane(engine_port_, key);
    const size_t recorded = recorder_->bodies(completions).size();
    const size_t posted = recorder_->exchanges().size();
    size_t mark = bench::log_size(engine_log);
    const std::optional<RoadFigures> socket = through_socket(*chat, cid, "What is the capital of France?", i);
    const bench::EngineSplit turn = engine_split(mark);
    const std::vector<json> bodies = recorder_->bodies(completions);
    const std::optional<size_t> answer = answer_index(bodies, recorded);
    std::optional<bench::LaneRecorder::Exchange> answer_exchange;
    const std::vector<bench::LaneRecorder::Exchange> exchanges = recorder_->exchanges();
    for (size_t p = posted; p < exchanges.size() && !answer_exchange; ++p)
      if (exchanges[p].path == completions && exchanges[p].text) answer_exchange = exchanges[p];
    if (!socket || !answer || !answer_exchange) {
      std::printf("[warm] %d: the turn gave no answer the relay saw\n", i);
      continue;
    }
    wait_for_idle_lane(engine_port_, key);
    mark = bench::log_size(engine_log);
    const std::optional<RoadFigures> warm = straight_to_lane(engine_port_, key, bodies[*answer]);
    const bench::EngineSplit straight = engine_split(mark);
    if (!warm) continue;
    const double fresh = ms_since(answer_exchange->arrived, *answer_exchange->text);
    std::printf(
        "[warm] %d: new conversation first_token_ms=%.1f (engine read %ld prompt tokens) | warm slot "
        "first_token_ms=%.1f (read %ld) | socket first_token_ms=%.1f\n",
        i, fresh, turn.answer.prompt_n, warm->first_token_ms, straight.answer.prompt_n, socket->first_token_ms);
    fresh_ms.push_back(fresh);
    warm_ms.push_back(warm->first_token_ms);
    fresh_read.push_back(static_cast<double>(turn.answer.prompt_n));
    warm_read.push_back(static_cast<double>(straight.answer.prompt_n));
    socket_ms.push_back(socket->first_token_ms);
  }
  std::printf("[warm] model=%s rounds=%zu\n", model_name_.c_str(), fresh_ms.size());
  std::printf("[warm] new conversation first_token_ms=%.1f engine_prompt_read=%.0f\n", median(fresh_ms),
              median(fresh_read));
  std::printf("[warm] warm slot first_token_ms=%.1f engine_prompt_read=%.0f\n", median(warm_ms), median(warm_read));
  std::printf("[warm] difference_ms=%.1f (target: within 150)\n", median(fresh_ms) - median(warm_ms));
  std::printf("[warm] socket turn first_token_ms=%.1f (the node's side reads and routing included)\n",
              median(socket_ms));
}

}  // namespace
}  // namespace sivo::e2e
