#include "operator/kernel/completion_review.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/text/failure_report.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kDefaultReason = "the agentic reviewer rejected this completion";
constexpr std::string_view kNoContradiction =
    "[sivo-agentic] reject DOWNGRADED to pass: no failing line, and the gate was not shown to contradict "
    "the claim";

std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

// The last `n` characters of the text (all of it when it is shorter).
std::string_view utf8_suffix_chars(std::string_view s, size_t n) {
  size_t count = 0;
  size_t at = s.size();
  while (at > 0 && count < n) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    ++count;
  }
  return s.substr(at);
}

std::string trim_edges(std::string_view line) {
  std::string_view t = text::trim(line);
  while (!t.empty() && (t.front() == ' ' || t.front() == '-' || t.front() == '=' || t.front() == '_'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '-' || t.back() == '=' || t.back() == '_'))
    t.remove_suffix(1);
  return std::string(text::trim(t));
}

void keep_last(std::vector<std::string>& lines, size_t n) {
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
}

// The object from the answer's first "{" to its last "}", when there is one and it parses.
std::optional<json> braced_object(std::string_view answer) {
  const size_t open = answer.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = answer.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  Result<json> parsed = parse_json(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The text of a quoted key read without a parser: the first `"key"`, the first ":" after it, white
// space, then the text between two double quotes (escapes are not read).
std::optional<std::string> lenient_field(std::string_view answer, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const size_t at = answer.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = answer.find(':', at + quoted.size());
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  while (i < answer.size() && (answer[i] == ':' || answer[i] == ' ' || answer[i] == '\t' ||
                               answer[i] == '\n' || answer[i] == '\r'))
    ++i;
  if (i >= answer.size() || answer[i] != '"') return std::nullopt;
  const size_t end = answer.find('"', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(answer.substr(i + 1, end - i - 1));
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A field of an answer: the parsed object's text member, else the lenient reading.
std::optional<std::string> answer_field(std::string_view answer, std::string_view key) {
  if (auto object = braced_object(answer)) return string_member(*object, key);
  return lenient_field(answer, key);
}

// One record at the end of a log: the gate output and the claim quote commands and their output,
// so the record is redacted first; the file is its owner's alone and never written through a link.
void append_line(const fs::path& file, const json& record) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string line = dump_json(redact::redact_json_value(record)) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

json question(std::string prompt, int n_predict) {
  return json{{"prompt", std::move(prompt)}, {"n_predict", n_predict}, {"temperature", 0.0}};
}

// The grounding of a rejection on the gate output: the rejection with the gate line, or a pass.
asio::awaitable<CompletionReviewVerdict> ground_rejection(ReviewLane& lane, uint16_t port,
                                                          const std::string& tail, const std::string& claim,
                                                          const ReviewGateLines& lines,
                                                          const std::string& reason) {
  const std::string gate = std::string(text::trim(tail));
  const CompletionReviewVerdict pass{};
  if (!lines.failing.empty()) {
    json body =
        question("GATE OUTPUT:\n" + gate +
                     "\n\nWhich single line of the gate output shows the failure? Reply with ONE JSON "
                     "object only: {\"quote\":\"<that line verbatim>\"}\n",
                 96);
    body["json_schema"] = {{"type", "object"},
                           {"properties", {{"quote", {{"enum", lines.failing}}}}},
                           {"required", json::array({"quote"})},
                           {"additionalProperties", false}};
    auto asking = lane.ask(port, std::move(body));
    const std::optional<std::string> answer = co_await std::move(asking);
    std::optional<std::string> quote = answer ? answer_field(*answer, "quote") : std::nullopt;
    if (quote) {
      const std::string q(text::trim(*quote));
      if (std::ranges::find(lines.failing, q) != lines.failing.end()) {
        log::out("[sivo-agentic] reject grounded on gate line: " + text::utf8_prefix_chars(q, 120));
        co_return CompletionReviewVerdict{CompletionReviewVerdict::Kind::reject,
                                          reason + " \u2014 gate: " + q};
      }
    }
    log::out("[sivo-agentic] reject DOWNGRADED to pass: no verbatim failing line selected");
    co_return pass;
  }
  if (lines.all.empty()) {
    log::out(std::string(kNoContradiction));
    co_return pass;
  }
  json body =
      question("GATE OUTPUT:\n" + gate + "\n\nCLAIM: " + std::string(text::trim(claim)) +
                   "\n\nDoes the gate output above SUPPORT the claim? Reply with ONE JSON object only: "
                   "{\"supported\":true|false,\"quote\":\"<the verbatim line that decides it>\"}\n",
               96);
  body["json_schema"] = {
      {"type", "object"},
      {"properties", {{"supported", {{"type", "boolean"}}}, {"quote", {{"enum", lines.all}}}}},
      {"required", json::array({"supported", "quote"})},
      {"additionalProperties", false}};
  auto asking = lane.ask(port, std::move(body));
  const std::optional<std::string> answer = co_await std::move(asking);
  if (answer) {
    if (std::optional<json> object = braced_object(*answer)) {
      const auto supported = object->find("supported");
      const std::optional<std::string> quote = string_member(*object, "quote");
      if (supported != object->end() && supported->is_boolean() && !supported->get<bool>() && quote) {
        const std::string q(text::trim(*quote));
        if (!q.empty() && tail.find(q) != std::string::npos) {
          log::out("[sivo-agentic] reject grounded by ENTAILMENT on gate line: " +
                   text::utf8_prefix_chars(q, 120));
          co_return CompletionReviewVerdict{CompletionReviewVerdict::Kind::reject,
                                            reason + " \u2014 gate: " + q};
        }
      }
    }
  }
  log::out(std::string(kNoContradiction));
  co_return pass;
}

}  // namespace

std::string review_goal(std::string_view request) {
  constexpr std::string_view marker = "## Operator request";
  const size_t at = request.find(marker);
  const std::string_view goal = at == std::string_view::npos ? request : request.substr(at + marker.size());
  return text::utf8_prefix_chars(one_line(goal), 400);
}

std::string review_file_names(const std::vector<std::string>& files) {
  if (files.empty()) return "(none)";
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& f : files) {
    std::vector<std::string>& paths = by_name[fs::path(f).filename().string()];
    if (std::ranges::find(paths, f) == paths.end()) paths.push_back(f);
  }
  std::string out;
  for (const auto& f : files) {
    const fs::path p(f);
    const std::string name = p.filename().string();
    std::string shown;
    if (name.empty())
      shown = f;
    else if (by_name[name].size() > 1)
      shown = p.parent_path().filename().string() + "/" + name;
    else
      shown = name;
    out += (out.empty() ? "" : ", ") + shown;
  }
  return out;
}

std::string review_gate_tail(std::string_view gate_results) {
  if (text::char_count(gate_results) <= 600) return std::string(gate_results);
  std::string_view tail = utf8_suffix_chars(gate_results, 600);
  const size_t lf = tail.find('\n');
  if (lf != std::string_view::npos && lf + 1 < tail.size()) tail.remove_prefix(lf + 1);
  return std::string(tail);
}

ReviewGateLines review_gate_lines(std::string_view gate_tail) {
  ReviewGateLines out;
  for (std::string_view raw : text::split_lines(gate_tail)) {
    const std::string line = trim_edges(raw);
    if (line.empty()) continue;
    const std::string cut = text::utf8_prefix_chars(line, 200);
    if (text_reports_failures(line)) out.failing.push_back(cut);
    out.all.push_back(cut);
  }
  keep_last(out.failing, 40);
  keep_last(out.all, 40);
  return out;
}

std::optional<std::string> ReviewLane::measured_note() { return std::nullopt; }

asio::awaitable<CompletionReviewVerdict> review_completion_agentic(ReviewLane& lane,
                                                                   CompletionReviewInput in) {
  using Kind = CompletionReviewVerdict::Kind;
  auto ensuring = lane.ensure();
  const std::optional<uint16_t> port = co_await std::move(ensuring);
  if (!port) co_return CompletionReviewVerdict{Kind::unavailable, {}};

  const std::string goal = review_goal(in.request);
  const std::string files = review_file_names(in.files);
  const std::string tail = review_gate_tail(in.gate_results);
  const std::string claim = text::utf8_prefix_chars(one_line(in.claim), 300);
  const std::string prompt =
      "You are Sivo-Agentic, the build model's specialist PARTNER. It just called task_complete. You are "
      "here "
      "to HELP it finish for real, not to police it \u2014 so PASS by default, and only flag a completion "
      "that is "
      "clearly NOT genuinely done: a \"verification\" that was gamed (e.g. required words pasted into the "
      "file "
      "to pass a text check), a file claimed created that is empty/trivial, or an \"it works\" claim with no "
      "real compile/run behind it. Be generous: if it plausibly looks done, PASS. Only flag when you can "
      "point "
      "to a concrete gap the model can fix.\n\nGOAL: " +
      std::string(text::trim(goal)) + "\nFILES PRODUCED: " + files +
      "\nDETERMINISTIC GATE RESULTS: " + std::string(text::trim(tail)) +
      "\nMODEL'S DONE-CLAIM: " + std::string(text::trim(claim)) +
      "\n\nReply with ONE JSON object only: {\"verdict\":\"pass\"|\"reject\",\"reason\":\"<the concrete gap "
      "to "
      "fix>\"}\n";
  json body = question(prompt, 128);
  body["stop"] = json::array({"\n\n", "</s>"});
  auto asking = lane.ask(*port, std::move(body));
  const std::optional<std::string> answer = co_await std::move(asking);

  CompletionReviewVerdict verdict{Kind::unavailable, {}};
  if (answer) {
    std::optional<std::string> said;
    std::optional<std::string> reason;
    bool usable = true;
    if (std::optional<json> object = braced_object(*answer)) {
      said = string_member(*object, "verdict").value_or("");
      reason = string_member(*object, "reason");
    } else {
      said = lenient_field(*answer, "verdict");
      reason = lenient_field(*answer, "reason");
      usable = said && !text::trim(*said).empty() && reason;
    }
    if (usable) {
      const std::string word = text::ascii_lower(text::trim(*said));
      if (word == "reject" || word == "fail" || word == "no" || word == "not_done") {
        const std::string_view r = reason ? text::trim(*reason) : std::string_view();
        const std::string why = text::utf8_prefix_chars(r.empty() ? kDefaultReason : r, 400);
        const ReviewGateLines lines = review_gate_lines(tail);
        verdict = CompletionReviewVerdict{Kind::pass, {}};
        bool grounded = true;
        if (std::optional<std::string> quote = answer_field(*answer, "quote")) {
          const std::string q(text::trim(*quote));
          if (q.empty() || tail.find(q) == std::string::npos) {
            log::out("[sivo-agentic] reject DOWNGRADED to pass: quote not in gate output (" +
                     text::utf8_prefix_chars(q, 80) + ")");
            grounded = false;
          } else if (!text_reports_failures(q)) {
            log::out("[sivo-agentic] reject DOWNGRADED to pass: quoted line shows no failure (" +
                     text::utf8_prefix_chars(q, 80) + ")");
            grounded = false;
          }
        }
        if (grounded) {
          auto grounding = ground_rejection(lane, *port, tail, claim, lines, why);
          verdict = co_await std::move(grounding);
        }
      } else {
        verdict = CompletionReviewVerdict{Kind::pass, {}};
      }
    }
  }

  const std::string word = verdict.kind == Kind::pass          ? std::string("pass")
                           : verdict.kind == Kind::unavailable ? std::string("unavailable")
                                                               : "reject: " + verdict.reason;
  if (verdict.kind == Kind::unavailable)
    log::out("[sivo-agentic] completion review UNAVAILABLE (no usable verdict) \u2014 fell open to pass");
  if (lane.log_dir) {
    std::error_code ec;
    fs::create_directories(*lane.log_dir, ec);
    append_line(*lane.log_dir / "sivo_agentic_steers.jsonl",
                json{{"kind", "review"},
                     {"session_id", in.session_id},
                     {"ts", lane.now_seconds()},
                     {"verdict", word},
                     {"gate_tail", text::utf8_prefix_chars(tail, 400)},
                     {"claim", claim}});
    append_line(*lane.log_dir / "sivo_agentic_reviews.jsonl",
                json{{"state", prompt},
                     {"source", verdict.kind == Kind::unavailable ? "model_unavailable" : "model"},
                     {"verdict", verdict.kind == Kind::unavailable
                                     ? std::string("pass (defaulted \u2014 model gave no usable verdict)")
                                     : word}});
  }
  co_return verdict;
}

}  // namespace sivo::operator_::kernel
