// A person's questions, scored: the questions a person asks the assistant (facts, arithmetic, a
// summary and a follow-up on it, lists, a follow-up on an earlier message, a memory told in one
// conversation and asked in a new one, a spoken question, a picture described), each with what a
// right answer must hold, asked through the node's own roads: the chat socket the web UI uses,
// POST /api/chat/stream and POST /v1/chat/completions. The node is the built binary with the real engine; its chat lane
// loads BENCH_MODEL_FILE (default: the person's model that `scripts/setup --user-model` installs,
// else the tests' SmolLM2-135M), its engine runs BENCH_THREADS threads (default 4), sampling as the
// node asks with a fixed seed. Prints one "[question]" line per question (right or wrong, node text
// found, the first word's and the whole answer's times in milliseconds) and a "[score]" line;
// figures only, never pass or fail. Run it under `taskset -c <cores>` to give the node, its engines
// and the bench those cores.
//   sivo_person_questions_bench   (BENCH_MODEL_FILE: the chat model; BENCH_THREADS: engine threads;
//                                  BENCH_FULL_PROMPT=1: the full system prompt whatever the model;
//                                  BENCH_COMPACT_PROMPT=1: the short one whatever the model;
//                                  BENCH_GREEDY=1: the engine keeps only the likeliest token;
//                                  BENCH_NODE_LOG: a file that keeps the node's log (the
//                                  engines' logs beside it, named after it);
//                                  BENCH_ENGINE_ARGS: more engine arguments, space-separated;
//                                  BENCH_ONLY: words, comma-separated, one of which the name of a
//                                  question to ask holds)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chat/turn/node_text_check.h"
#include "chat_socket_node.h"
#include "core/base64.h"
#include "lanes/testing/llama_assets.h"
#include "red_disc_png.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kTurnLimit = 300s;

// What a right answer holds: every group matched by one of its words (lower-cased, anywhere), at
// least `at_least` words of `list` when it is set, and none of `never`.
struct Must {
  std::vector<std::vector<std::string>> all;
  std::vector<std::string> list;
  size_t at_least = 0;
  std::vector<std::string> never;
};

enum class Road { socket, v1, voice, picture, stream };

struct Question {
  std::string name;
  Road road = Road::socket;
  std::vector<std::string> before;  // earlier messages of the same conversation, answered first
  std::string text;
  Must must;
  std::string told_before;  // a message of an earlier conversation the answer must draw on
};

const std::string kParagraph =
    "The lighthouse on Skerry Point was built in 1852 from granite quarried on the island itself. For a "
    "century three keepers lived there in turns, trimming the lamp every four hours. In 1962 the light was "
    "automated, the keepers left, and the cottages became a small museum about their lives.";

std::vector<Question> questions() {
  std::vector<Question> q = {
      {"capital-france", Road::socket, {}, "What is the capital of France?", {{{"paris"}}}},
      {"moons-mars", Road::socket, {}, "How many moons does Mars have?", {{{"two", "2"}}}},
      {"times-17-23", Road::socket, {}, "What is 17 times 23?", {{{"391"}}}},
      {"summary", Road::socket, {}, "Summarise this paragraph in one sentence: " + kParagraph,
       {{{"lighthouse"}, {"1852", "granite", "keeper", "museum", "automat"}}}},
      {"summary-follow-up", Road::socket, {"Summarise this paragraph in one sentence: " + kParagraph},
       "In which year was the light automated?", {{{"1962"}}}},
      {"red-fruits", Road::socket, {}, "Name four red fruits.",
       {{}, {"strawberr", "cherr", "raspberr", "apple", "tomato", "pomegranate", "cranberr", "watermelon",
             "currant", "plum", "grape", "lingonberr", "red pepper", "goji"}, 3}},
      {"capital-japan", Road::socket, {}, "What is the capital of Japan?", {{{"tokyo"}}}},
      {"romeo-author", Road::socket, {}, "Who wrote Romeo and Juliet?", {{{"shakespeare"}}}},
      {"largest-planet", Road::socket, {}, "What is the largest planet in our solar system?", {{{"jupiter"}}}},
      {"boiling-point", Road::socket, {}, "At what temperature in Celsius does water boil at sea level?",
       {{{"100"}}}},
      {"plants-gas", Road::socket, {}, "Which gas do plants take in from the air to make their food?",
       {{{"carbon dioxide", "co2", "co₂"}}}},
      {"largest-ocean", Road::socket, {}, "Which is the largest ocean on Earth?", {{{"pacific"}}}},
      {"brazil-language", Road::socket, {}, "What language do people speak in Brazil?", {{{"portuguese"}}}},
      {"leap-year", Road::socket, {}, "How many days does a leap year have?", {{{"366"}}}},
      {"gold-symbol", Road::socket, {}, "What is the chemical symbol for gold?", {{{"au"}}}},
      {"kenya-continent", Road::socket, {}, "On which continent is Kenya?", {{{"africa"}}}},
      {"divide", Road::socket, {}, "What is 144 divided by 12?", {{{"12", "twelve"}}}},
      {"add", Road::socket, {}, "What is 25 plus 68?", {{{"93"}}}},
      {"percent", Road::socket, {}, "What is 15 percent of 200?", {{{"30"}}}},
      {"primary-colours", Road::socket, {}, "List the three primary colours of paint.",
       {{{"red"}, {"blue"}, {"yellow"}}}},
      {"three-planets", Road::socket, {}, "Name three planets of our solar system.",
       {{}, {"mercury", "venus", "earth", "mars", "jupiter", "saturn", "uranus", "neptune"}, 3}},
      {"apples-follow-up", Road::socket, {"I have 3 apples and I buy 5 more."}, "How many apples do I have now?",
       {{{"8", "eight"}}}},
      {"colour-follow-up", Road::socket, {"My favourite colour is green."}, "What is my favourite colour?",
       {{{"green"}}}},
      {"opposite-hot", Road::socket, {}, "What is the opposite of hot?", {{{"cold"}}}},
      {"thank-you-spanish", Road::socket, {}, "How do you say thank you in Spanish?", {{{"gracias"}}}},
      {"greeting", Road::socket, {}, "Hello!", {{{"hello", "hi", "hey", "greetings", "welcome"}}}},
      {"memory-sibling", Road::socket, {}, "Which city is my sibling in?", {{{"lisbon"}}}, 
       "Please remember this: my sister Ana lives in Lisbon."},
      {"memory-dog", Road::socket, {}, "What is my dog called?", {{{"biscuit"}}}, "My dog is called Biscuit."},
      {"stream-capital-italy", Road::stream, {}, "What is the capital of Italy?", {{{"rome"}}}},
      {"stream-seven-sixes", Road::stream, {}, "What is 7 times 6?", {{{"42"}}}},
      {"stream-largest-desert", Road::stream, {}, "Which is the largest hot desert on Earth?", {{{"sahara"}}}},
      {"v1-capital-spain", Road::v1, {}, "What is the capital of Spain?", {{{"madrid"}}}},
      {"v1-nine-eights", Road::v1, {}, "What is 9 times 8?", {{{"72"}}}},
      {"v1-memory-sibling", Road::v1, {}, "Which city is my sibling in?", {{{"lisbon"}}}},
      {"v1-rainbow", Road::v1, {}, "Name three colours of the rainbow.",
       {{}, {"red", "orange", "yellow", "green", "blue", "indigo", "violet"}, 3}},
      {"spoken-capital", Road::voice, {}, "What is the capital of Germany?", {{{"berlin"}}}},
      {"picture-shape", Road::picture, {}, "What shape is in this picture, and what colour is it?",
       {{{"circle", "disc", "disk", "round", "ball", "dot"}, {"red"}}}},
  };
  return q;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The word where a word begins (a stem: "strawberr" holds in "strawberries"); a number only as a
// whole number ("2" is not in "22.5").
bool holds(const std::string& lowered, const std::string& word) {
  auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const bool number = std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  for (size_t at = lowered.find(word); at != std::string::npos; at = lowered.find(word, at + 1)) {
    if (at > 0 && (letter(lowered[at - 1]) || (number && lowered[at - 1] == '.'))) continue;
    const size_t end = at + word.size();
    const bool joined = end < lowered.size() && (std::isdigit(static_cast<unsigned char>(lowered[end])) ||
                                                (lowered[end] == '.' && end + 1 < lowered.size() &&
                                                 std::isdigit(static_cast<unsigned char>(lowered[end + 1]))));
    if (number && joined) continue;
    return true;
  }
  return false;
}

bool right(const std::string& answer, const Must& must) {
  const std::string a = lower(answer);
  for (const auto& group : must.all) {
    if (group.empty()) continue;
    if (std::none_of(group.begin(), group.end(), [&](const std::string& w) { return holds(a, w); })) return false;
  }
  size_t listed = 0;
  for (const std::string& w : must.list) listed += holds(a, w) ? 1 : 0;
  if (listed < must.at_least) return false;
  return std::none_of(must.never.begin(), must.never.end(), [&](const std::string& w) { return holds(a, w); });
}

// The answer without the cards the node adds for the page to draw (a colour swatch).
std::string without_cards(std::string answer) {
  for (size_t at; (at = answer.find("```visual")) != std::string::npos;) {
    const size_t close = answer.find("```", at + 9);
    answer.erase(at, close == std::string::npos ? std::string::npos : close + 3 - at);
  }
  return answer;
}

// The node's own texts an answer holds, by the reading the node's check makes, and the marks of
// what it writes for the model alone.
std::vector<std::string> node_text_found(const std::string& answer) {
  std::vector<std::string> found = chat::node_texts_in_answer(answer, chat::known_node_texts());
  for (const char* mark : {"[System]", "<tool_call>", "little progress", "Private background recall"})
    if (answer.find(mark) != std::string::npos) found.emplace_back(mark);
  return found;
}

struct Asked {
  std::string answer;
  std::optional<double> first_ms;
  double total_ms = 0;
};

// The text a page shows once the turn is over, with the first token's time.
Asked read_turn(WebSocketTestClient& chat, Clock::time_point sent) {
  Asked out;
  const auto until = Clock::now() + kTurnLimit;
  while (Clock::now() < until) {
    const auto event = chat.read_json(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!event) break;
    const std::string type = event->value("type", "");
    const double at = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (type == "token" && (*event)["content"].is_string()) {
      if (!out.first_ms) out.first_ms = at;
      out.answer += (*event)["content"].get<std::string>();
    }
    if (type == "replace" && (*event)["text"].is_string()) {
      out.answer = (*event)["text"].get<std::string>();
      // An answer shown whole, without tokens before it: its first words come now.
      if (!out.first_ms && !out.answer.empty()) out.first_ms = at;
    }
    if (type == "error" && (*event)["content"].is_string() && out.answer.empty())
      out.answer = (*event)["content"].get<std::string>();
    if (type == "done") {
      if ((*event)["content"].is_string() && !(*event)["content"].get<std::string>().empty())
        out.answer = (*event)["content"].get<std::string>();
      if (!out.first_ms && !out.answer.empty()) out.first_ms = at;
      out.total_ms = at;
      return out;
    }
  }
  out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  return out;
}

fs::path default_model() {
  const fs::path user = lanes::lane_assets::llama_cache_dir() / "models/smollm2-1.7b-instruct-q4_k_m.gguf";
  return fs::exists(user) ? user : lanes::lane_assets::chat_model_for_tests();
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Whether one of the comma-separated words of `only` is in the name.
bool chosen(const std::string& only, const std::string& name) {
  size_t from = 0;
  for (size_t comma; from <= only.size(); from = comma + 1) {
    comma = only.find(',', from);
    if (comma == std::string::npos) comma = only.size();
    const std::string word = only.substr(from, comma - from);
    if (!word.empty() && name.find(word) != std::string::npos) return true;
  }
  return false;
}

class PersonQuestions : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    model_file_ = env_or("BENCH_MODEL_FILE", default_model().string());
    const std::string threads = env_or("BENCH_THREADS", "4");
    engine_extra_args_ = {"--seed", "42", "-t", threads, "-tb", threads};
    if (env_or("BENCH_GREEDY", "") == "1") engine_extra_args_.insert(engine_extra_args_.end(), {"--top-k", "1"});
    std::istringstream more(env_or("BENCH_ENGINE_ARGS", ""));
    for (std::string arg; more >> arg;) engine_extra_args_.push_back(arg);
    if (env_or("BENCH_FULL_PROMPT", "") == "1") node_extra_env_["SIVO_CHAT_FULL_PROMPT"] = "1";
    if (env_or("BENCH_COMPACT_PROMPT", "") == "1") node_extra_env_["SIVO_CHAT_COMPACT_PROMPT"] = "1";
    // The person's speech model when it is there, as the node of `make run` hears with it.
    if (fs::exists(lanes::lane_assets::llama_cache_dir() / "models/whisper-base-f16.bin"))
      node_extra_env_["SIVO_WHISPER_CPP_MODEL"] = "whisper-base-f16.bin";
    ChatSocketNode::SetUpTestSuite();
    // The vision model lies in the node's models folder, as the set-up puts it there.
    if (work_)
      for (const fs::path& file :
           {lanes::lane_assets::vision_model_for_tests(), lanes::lane_assets::vision_projector_for_tests()}) {
        std::error_code linked;
        fs::create_hard_link(file, work_->path() / "data" / "models" / file.filename(), linked);
      }
  }

  static Asked ask_socket(int64_t cid, const std::string& text, const std::string& id, json extra = json::object()) {
    auto chat = open_chat(owner_token_);
    if (!chat) return {};
    json frame = chat_frame(text, cid, id);
    for (auto& [k, v] : extra.items()) frame[k] = v;
    const auto sent = Clock::now();
    if (!chat->send_json(frame)) return {};
    return read_turn(*chat, sent);
  }

  static Asked ask_v1(const std::string& text) {
    const json body = {{"model", model_name_}, {"messages", {{{"role", "user"}, {"content", text}}}}};
    const auto sent = Clock::now();
    const auto reply = http_send(port_, "POST", "/v1/chat/completions",
                                 {{"Authorization", "Bearer " + owner_token_}, {"Content-Type", "application/json"}},
                                 body.dump(), kTurnLimit);
    Asked out;
    out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (!reply) return out;
    const json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_object() && parsed.contains("choices"))
      out.answer = parsed["choices"][0]["message"].value("content", "");
    else
      out.answer = reply->body;
    return out;
  }

  // A turn over POST /api/chat/stream, read as it arrives: the first word's time is when the first
  // token event came, as a page sees it.
  static Asked ask_stream(int64_t cid, const std::string& text, const std::string& id) {
    const std::string body =
        json{{"conversation_id", cid}, {"request_id", id}, {"messages", {{{"role", "user"}, {"content", text}}}}}.dump();
    Asked out;
    const int fd = connect_loopback(port_);
    if (fd < 0) return out;
    const std::string request = "POST /api/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nx-sivo-local-key: " + key_ +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto sent = Clock::now();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (const auto until = sent + kTurnLimit; Clock::now() < until;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) continue;
      got.append(buf, static_cast<size_t>(n));
      if (!out.first_ms && got.find("\"type\":\"token\"") != std::string::npos)
        out.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    }
    ::close(fd);
    out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    for (const json& event : stream_events(got)) {
      const std::string type = event.value("type", "");
      if (type == "token" && event["content"].is_string()) out.answer += event["content"].get<std::string>();
      if (type == "replace" && event["text"].is_string()) out.answer = event["text"].get<std::string>();
    }
    return out;
  }

  static Asked ask_spoken(int64_t cid, const std::string& text) {
    const fs::path wav = work_->path() / "question.wav";
    const std::string speak = "espeak-ng -w " + shell_quoted(wav.string()) + " " + shell_quoted(text);
    if (std::system(speak.c_str()) != 0) return {"(espeak-ng is missing)"};
    std::ifstream in(wav, std::ios::binary);
    const std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto chat = open_chat(owner_token_);
    if (!chat) return {};
    const json frame = {{"type", "voice_audio"}, {"cid", cid}, {"data", base64_encode(clip)}, {"mime", "audio/wav"}};
    const auto sent = Clock::now();
    if (!chat->send_json(frame)) return {};
    return read_turn(*chat, sent);
  }

  static Asked ask_picture(int64_t cid, const std::string& text) {
    const fs::path outputs = work_->path() / "share" / "sivora" / "outputs";
    fs::create_directories(outputs);
    std::ofstream(outputs / "red-disc.png", std::ios::binary) << red_disc_png(256);
    const json attachments = json::array(
        {{{"path", "/media/outputs/red-disc.png"}, {"mime", "image/png"}, {"category", "image"}}});
    return ask_socket(cid, text, "picture", {{"attachments", attachments}});
  }
};

TEST_F(PersonQuestions, Scored) {
  const std::string only = env_or("BENCH_ONLY", "");
  std::printf("[bench] model %s, engine threads %s, full prompt %s, compact prompt %s, greedy %s, engine args '%s', "
              "load average %s\n",
              model_name_.c_str(), env_or("BENCH_THREADS", "4").c_str(), env_or("BENCH_FULL_PROMPT", "0").c_str(),
              env_or("BENCH_COMPACT_PROMPT", "0").c_str(),
              env_or("BENCH_GREEDY", "0").c_str(), env_or("BENCH_ENGINE_ARGS", "").c_str(),
              command_output("cut -d' ' -f1-3 /proc/loadavg").c_str());
  // The questions come after the start's warm-up, as a person's first question does after the
  // page has been opened: the warmed prefixes are on offer. The wait is printed.
  const auto warm_began = Clock::now();
  const bool warmed = node_->wait_for_line("sse-identity-system", 300s);
  std::printf("[bench] warm-up %s after %.0f ms\n", warmed ? "ended" : "not seen",
              std::chrono::duration<double, std::milli>(Clock::now() - warm_began).count());
  size_t asked = 0, rights = 0, leaks = 0;
  std::vector<double> new_firsts, stream_firsts, second_firsts;
  int n = 0;
  for (const Question& q : questions()) {
    if (!only.empty() && !chosen(only, q.name)) continue;
    ++n;
    if (!q.told_before.empty()) {
      const int64_t told = new_conversation("told " + q.name);
      (void)ask_socket(told, q.told_before, "told-" + q.name);
    }
    const int64_t cid = new_conversation(q.name);
    for (size_t i = 0; i < q.before.size(); ++i)
      (void)ask_socket(cid, q.before[i], q.name + "-before-" + std::to_string(i));
    Asked a;
    switch (q.road) {
      case Road::socket:
        a = ask_socket(cid, q.text, q.name);
        break;
      case Road::v1:
        a = ask_v1(q.text);
        break;
      case Road::voice:
        a = ask_spoken(cid, q.text);
        break;
      case Road::picture:
        a = ask_picture(cid, q.text);
        break;
      case Road::stream:
        a = ask_stream(cid, q.text, q.name);
        break;
    }
    const bool ok = right(a.answer, q.must);
    const std::vector<std::string> found = node_text_found(without_cards(a.answer));
    ++asked;
    rights += ok ? 1 : 0;
    leaks += found.empty() ? 0 : 1;
    if (a.first_ms && q.before.empty() && q.road == Road::socket) new_firsts.push_back(*a.first_ms);
    if (a.first_ms && q.road == Road::stream) stream_firsts.push_back(*a.first_ms);
    if (a.first_ms && !q.before.empty() && q.road == Road::socket) second_firsts.push_back(*a.first_ms);
    std::string shown = a.answer.substr(0, 160);
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    std::printf("[question] %2d %-20s %-5s %s node_text=%s first_ms=%s total_ms=%.0f | %s\n", n, q.name.c_str(),
                q.road == Road::v1       ? "v1"
                : q.road == Road::voice   ? "voice"
                : q.road == Road::picture ? "image"
                : q.road == Road::stream  ? "sse"
                                          : "ws",
                ok ? "right" : "WRONG", found.empty() ? "none" : ("\"" + found.front().substr(0, 40) + "\"").c_str(),
                a.first_ms ? std::to_string(static_cast<long>(*a.first_ms)).c_str() : "-", a.total_ms, shown.c_str());
    std::fflush(stdout);
  }
  const auto median_and_worst = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair<double, double>(v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back());
  };
  const auto [median, worst] = median_and_worst(new_firsts);
  const auto [stream_median, stream_worst] = median_and_worst(stream_firsts);
  const auto [second_median, second_worst] = median_and_worst(second_firsts);
  std::printf("[score] %zu of %zu right, %zu with node text, new conversation's first word median %.0f ms (worst %.0f)\n",
              rights, asked, leaks, median, worst);
  std::printf("[score] first word on the chat stream median %.0f ms (worst %.0f), the socket's later questions of a "
              "conversation median %.0f ms (worst %.0f)\n",
              stream_median, stream_worst, second_median, second_worst);
  std::printf("[bench] load average after %s\n", command_output("cut -d' ' -f1-3 /proc/loadavg").c_str());
  if (const std::string log = env_or("BENCH_NODE_LOG", ""); !log.empty()) {
    std::ofstream(log) << node_->output();
    // The engine's own log beside it: what each request found cached and read.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work_->path() / "data" / "lanes", ec))
      if (entry.path().extension() == ".log") fs::copy_file(entry.path(), log + "." + entry.path().filename().string(),
                                                             fs::copy_options::overwrite_existing, ec);
  }
}

}  // namespace
}  // namespace sivo::e2e
