#include "operator/kernel/kernel_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/text.h"
#include "operator/kernel/transcript_compaction.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

std::string result_text(const json& block) {
  const json content = block.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
    out += (first ? "" : " ") + part["text"].get<std::string>();
    first = false;
  }
  return out;
}

size_t utf8_chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<std::string> recent_tool_call_digest(const json& messages) {
  struct Use {
    std::string id, name;
    json input;
  };
  std::vector<Use> uses;
  std::map<std::string, std::string> results;
  if (!messages.is_array()) return {};
  for (const auto& message : messages) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& block : message["content"]) {
      if (!block.is_object()) continue;
      const std::string type = block.value("type", "");
      if (type == "tool_use") {
        uses.push_back(
            {block.contains("id") && block["id"].is_string() ? block["id"].get<std::string>() : "",
             block.contains("name") && block["name"].is_string() ? block["name"].get<std::string>() : "?",
             block.contains("input") ? block["input"] : json(nullptr)});
      } else if (type == "tool_result") {
        std::string text = result_text(block);
        const bool is_error =
            block.contains("is_error") && block["is_error"].is_boolean() && block["is_error"].get<bool>();
        const std::string_view lead = text::trim(text);
        if (is_error && !lead.starts_with("ERROR")) text = "ERROR: " + text;
        const std::string id = block.contains("tool_use_id") && block["tool_use_id"].is_string()
                                   ? block["tool_use_id"].get<std::string>()
                                   : "";
        results[id] = std::move(text);
      }
    }
  }
  std::vector<std::string> out;
  const size_t from = uses.size() > 6 ? uses.size() - 6 : 0;
  for (size_t i = from; i < uses.size(); ++i) {
    const auto found = results.find(uses[i].id);
    out.push_back(compact_json_args_text(
        uses[i].name, uses[i].input, found == results.end() ? std::string("(no result)") : found->second));
  }
  return out;
}

bool is_stale_page_feedback(const json& message) {
  if (!message.is_object() || message.value("role", "") != "user") return false;
  if (!message.contains("content") || !message["content"].is_string()) return false;
  const std::string& text = message["content"].get_ref<const std::string&>();
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  return has("The render check FAILED above - fix the reported error") ||
         text.starts_with("Backend developer check") ||
         has("The page now renders with NO console/page errors. Do NOT inspect") ||
         has("STOP - the same error has persisted") ||
         (has("has repeated") && has("retrying the same fix will NOT work"));
}

std::string summarize_project_tests(const ProjectTestsOutcome& o) {
  const std::string cmd = "`" + o.command + "`";
  using Kind = ProjectTestsOutcome::Kind;
  switch (o.kind) {
    case Kind::passed:
      if (o.count && *o.count > 0)
        return "I ran the project's tests with " + cmd + ": " + count_with_noun(*o.count, "test", "tests") +
               " passing, none failing.";
      return "I ran the project's tests with " + cmd + " and they all pass.";
    case Kind::failing_as_before:
      return "I ran the project's tests with " + cmd + ". " +
             count_with_noun(o.count.value_or(0), "test is", "tests are") +
             " still failing - the same ones that were failing before I started, so none of them are from my "
             "change.";
    case Kind::regressed: {
      if (o.names.empty())
        return "I ran the project's tests with " + cmd +
               " and my change made the suite worse than it was before I started. I am fixing that before I "
               "finish.";
      std::string names;
      for (size_t i = 0; i < o.names.size() && i < 5; ++i) names += (i == 0 ? "" : ", ") + o.names[i];
      if (o.names.size() > 5) names += fmt::format(", and {} more", o.names.size() - 5);
      return "I ran the project's tests with " + cmd + ". " +
             count_with_noun(o.names.size(), "test was", "tests were") +
             " passing before my change and failing now: " + names + ". I am fixing that before I finish.";
    }
    case Kind::red_without_before:
      if (o.count && *o.count > 0)
        return "I ran the project's tests with " + cmd + " and " +
               count_with_noun(*o.count, "test is", "tests are") +
               " failing. I did not get a picture of the suite before I started, so I cannot tell you "
               "whether my "
               "change caused them.";
      return "I ran the project's tests with " + cmd +
             " and the suite is red. I did not get a picture of it before I started, so I cannot tell you "
             "whether "
             "my change caused that.";
    case Kind::no_tests:
      return "I ran " + cmd +
             " and it collected no tests. Nothing was checked, so I am not going to tell you the "
             "tests pass.";
    case Kind::undetermined:
      return "I ran the project's tests with " + cmd +
             ", and I cannot tell you what that means for my change: " + o.reason + ".";
    case Kind::could_not_run:
      break;
  }
  return "I could not run the project's tests here (" + cmd + "): " + o.reason + ".";
}

std::string count_with_noun(uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

std::optional<std::string> extract_marker_token(std::string_view request) {
  // "marker X", and as well "marker: X" and "marker=X" (the separators are skipped below).
  const std::string lower = text::ascii_lower(request);
  size_t at = lower.find("marker");
  while (at != std::string::npos &&
         (at + 6 >= lower.size() || std::string_view(" \t:-=").find(lower[at + 6]) == std::string_view::npos))
    at = lower.find("marker", at + 6);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = request.substr(at + 6);
  while (!rest.empty() && (std::isspace(static_cast<unsigned char>(rest.front())) != 0 ||
                           rest.front() == '-' || rest.front() == ':' || rest.front() == '='))
    rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string_view token;
  const char q = rest.front();
  if (q == '"' || q == '\'' || q == '`') {
    const size_t close = rest.find(q, 1);
    if (close == std::string_view::npos) return std::nullopt;
    token = rest.substr(1, close - 1);
  } else {
    size_t end = 0;
    while (end < rest.size() && std::isspace(static_cast<unsigned char>(rest[end])) == 0) ++end;
    token = rest.substr(0, end);
  }
  constexpr std::string_view kTrim = "\"'`)]},.:;";
  while (!token.empty() && kTrim.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
  while (!token.empty() && kTrim.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string_view> LineIterator::next() {
  if (done_) return std::nullopt;
  const size_t nl = rest_.find('\n');
  std::string_view line = rest_.substr(0, nl);
  if (nl == std::string_view::npos) {
    done_ = true;
    if (line.empty()) return std::nullopt;
  } else {
    rest_.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> next_filled_line(LineIterator& lines) {
  while (auto line = lines.next())
    if (!text::trim(*line).empty()) return line;
  return std::nullopt;
}

std::string describe_playtest_failures(std::string_view report) {
  constexpr std::string_view kFallback = "the check did not pass";
  const std::string_view trimmed = text::trim(report);
  if (trimmed.empty()) return std::string(kFallback);
  if (const size_t key = trimmed.find("\"failures\""); key != std::string_view::npos) {
    const std::string_view from = trimmed.substr(key);
    const size_t open = from.find('[');
    const size_t close = open == std::string_view::npos ? open : from.find(']', open);
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      std::string joined;
      std::string_view rest = from.substr(open + 1, close - open - 1);
      while (true) {
        const size_t comma = rest.find(',');
        std::string_view piece = text::trim(rest.substr(0, comma));
        while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
        piece = text::trim(piece);
        if (!piece.empty()) joined += (joined.empty() ? "" : "; ") + std::string(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!joined.empty()) return "its own self-test says: " + joined;
    }
  }
  std::string_view finding = trimmed.substr(0, trimmed.find(';'));
  if (const size_t at = finding.find("): "); at != std::string_view::npos) finding = finding.substr(at + 3);
  if (const size_t colon = finding.find(':');
      colon != std::string_view::npos && utf8_chars(text::trim(finding.substr(0, colon))) < 25)
    finding = finding.substr(colon + 1);
  std::string phrase = text::utf8_prefix_chars(text::trim(finding), 140);
  for (std::string_view cut :
       {"severity=", "confidence=", "probe=", "observed=", "expected=", "repair_hint="})
    if (const size_t at = phrase.find(cut); at != std::string::npos) phrase.resize(at);
  std::string kept(text::trim(phrase));
  while (!kept.empty() && (kept.back() == ';' || kept.back() == ',')) kept.pop_back();
  std::string_view bare = kept;
  while (!bare.empty() && bare.front() == ':') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ':') bare.remove_suffix(1);
  bare = text::trim(bare);
  const bool code = !bare.empty() && std::ranges::all_of(bare, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (code) {
    if (bare == "visible_control_no_effect")
      return "pressing one of its controls changed nothing on the page";
    if (bare == "control_unclickable") return "one of its controls could not be clicked";
    if (bare == "verifier_error") return "the play-test could not finish";
    std::string words(bare);
    std::ranges::replace(words, '_', ' ');
    return words;
  }
  return kept.empty() ? std::string(kFallback) : kept;
}

}  // namespace sivo::operator_::kernel
