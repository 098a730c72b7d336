#include "operator/jobs/result_message.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/chat_clip.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/messages.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/resume_candidates.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kSummaryClipChars = 6000;
constexpr std::string_view kSummaryClipNote = "\n[summary clipped; open Operator trace for full details]";
constexpr std::string_view kRedactedSummaryLine = "[redacted sensitive-looking line]";
constexpr size_t kEvidenceKept = 8;

bool has_sensitive_phrase(std::string_view line) {
  const std::string lower = text::ascii_lower(line);
  for (std::string_view marker : redact::kChatLineMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// The "text_output" item of a summary shaped "[tag] body".
std::optional<json> bracketed_summary_item(const OperatorResult& result) {
  const std::string_view summary = text::trim(result.summary);
  if (!summary.starts_with('[')) return std::nullopt;
  const size_t close = summary.find(']');
  if (close == std::string_view::npos || close < 2 || close > 48) return std::nullopt;
  const std::string_view tag = text::trim(summary.substr(1, close - 1));
  if (tag.empty()) return std::nullopt;
  for (char c : tag)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
  const std::string_view body = text::trim(summary.substr(close + 1));
  if (body.empty()) return std::nullopt;
  return json{{"kind", "text_output"},
              {"tool", std::string(tag)},
              {"text", redact::clip_output_for_chat(body)},
              {"iteration", result.iterations},
              {"phase", "execute"}};
}

bool goes_first(const json& item) {
  const json& target = item.is_object() && item.contains("result") ? item["result"] : item;
  if (target.is_object()) {
    if (target.contains("screenshot_url") || target.contains("image_url")) return true;
    auto previews = target.find("previews");
    if (previews != target.end() && previews->is_array() && !previews->empty()) return true;
  }
  return item.is_object() && item.value("tool", json()).is_string() && item["tool"] == "gameplay_verifier";
}

std::optional<std::string> summary_link(std::string_view summary) {
  for (std::string_view word : blank_separated_words(summary)) {
    if (!word.starts_with("http://") && !word.starts_with("https://")) continue;
    while (!word.empty() && std::string_view("\"),.]").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (is_linkable_result_url(word)) return std::string(word);
  }
  return std::nullopt;
}

bool status_posts_message(std::string_view status) {
  for (std::string_view word :
       {"done", "partial", "incomplete", "needs-input", "needs_input", "error", "failed"})
    if (status == word) return true;
  return false;
}

}  // namespace

std::string redact_and_clip_summary(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += has_sensitive_phrase(line) ? std::string(kRedactedSummaryLine) : std::string(line);
  }
  if (text::char_count(out) <= kSummaryClipChars) return out;
  return text::utf8_prefix_chars(out, kSummaryClipChars) + std::string(kSummaryClipNote);
}

std::optional<std::string> plain_summary_text(std::string_view input, size_t limit) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.starts_with('[')) {
    const size_t close = trimmed.find(']');
    if (close != std::string_view::npos) {
      std::string_view after = trimmed.substr(close + 1);
      while (!after.empty() && std::isspace(static_cast<unsigned char>(after.front())))
        after.remove_prefix(1);
      if (after.starts_with('{')) return std::nullopt;
    }
  }
  if (trimmed.starts_with('{')) return std::nullopt;
  for (std::string_view markup : {"<tool_call>", "<tool_result>", "```json"})
    if (trimmed.find(markup) != std::string_view::npos) return std::nullopt;
  if (text::char_count(trimmed) <= limit) return std::string(trimmed);
  return text::utf8_prefix_chars(trimmed, limit) + "\u2026";
}

std::vector<std::string> changed_file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) {
    const fs::path name = fs::path(path).filename();
    if (name.empty() || name == "..") continue;
    names.push_back(text::lossy_utf8(name.string()));
  }
  return names;
}

std::string result_summary_text(const OperatorResult& result) {
  if (std::optional<std::string> plain = plain_summary_text(result.summary, 1200)) return *plain;
  std::string words = run_outcome_words(result);
  const std::vector<std::string> names = changed_file_names(result.files_changed);
  if (!names.empty()) {
    words += ": ";
    for (size_t i = 0; i < names.size(); ++i) words += (i ? ", " : "") + names[i];
  }
  return words;
}

bool is_linkable_result_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string_view::npos) return false;
  for (std::string_view prefix : {"http://", "https://", "/api/uploads/", "/uploads/", "/outputs/", "/files/",
                                  "/swarm/", "/rarerorid.html"})
    if (trimmed.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string> build_operator_result_payload_fields(const json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"preview_url", "image_url", "url", "target_url"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    const std::string_view link = text::trim(it->get_ref<const std::string&>());
    if (!link.empty() && is_linkable_result_url(link)) return std::string(link);
  }
  auto previews = value.find("previews");
  if (previews != value.end() && previews->is_array()) {
    for (const auto& element : *previews)
      if (std::optional<std::string> found = build_operator_result_payload_fields(element)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> copy_screenshot_to_uploads(const fs::path& image, const fs::path& uploads,
                                                      int64_t now_ms) {
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return std::nullopt;
  fs::create_directories(uploads, ec);
  for (int64_t at = now_ms; at < now_ms + 1000; ++at) {
    const std::string name = "sivo-look-" + std::to_string(at) + ".png";
    if (fs::exists(uploads / name, ec)) continue;
    if (!fs::copy_file(image, uploads / name, fs::copy_options::none, ec) || ec) return std::nullopt;
    return "/api/uploads/" + name;
  }
  return std::nullopt;
}

json build_operator_result_payload(const OperatorResult& result, std::vector<json> evidence, bool job_backed,
                                   uint64_t job_id, const ResultPictures* pictures) {
  const bool copies = !job_backed && pictures != nullptr && pictures->clock != nullptr;
  const auto copy = [pictures](const fs::path& image) {
    return copy_screenshot_to_uploads(image, pictures->uploads, unix_millis(pictures->clock->system_now()));
  };
  if (evidence.empty()) {
    if (std::optional<json> item = bracketed_summary_item(result)) evidence.push_back(std::move(*item));
  }
  // A page the run wrote with its screenshot beside it is shown as the card's picture: the job's
  // artifact, or a copy among the node's uploads.
  for (const auto& path : result.files_changed) {
    if (!text::ascii_lower(path).ends_with(".html")) continue;
    const fs::path shot = path + ".shot.png";
    std::error_code ec;
    if (!fs::is_regular_file(shot, ec)) continue;
    std::optional<std::string> url;
    if (job_backed)
      url = "/api/swarm/jobs/" + std::to_string(job_id) + "/artifacts/" + shot.filename().string();
    else if (copies)
      url = copy(shot);
    if (!url) continue;
    evidence.push_back(
        json{{"kind", "tool_result"}, {"tool", "render_verify"}, {"result", {{"screenshot_url", *url}}}});
  }
  // The pictures an item's evidence names become its previews, when it has none yet.
  if (copies)
    for (auto& item : evidence) {
      if (!item.is_object() || !item.contains("result") || !item["result"].is_object()) continue;
      json& shown = item["result"];
      const auto named = shown.find("evidence");
      if (named == shown.end() || !named->is_object() || shown.contains("previews")) continue;
      json previews = json::array();
      for (const auto& [key, value] : named->items()) {
        std::string picture;
        if (value.is_object() && value.value("path", json()).is_string()) picture = value["path"].get<std::string>();
        else if (value.is_string()) picture = value.get<std::string>();
        if (!text::ascii_lower(picture).ends_with(".png")) continue;
        if (std::optional<std::string> url = copy(fs::path(picture))) previews.push_back(json{{"url", *url}});
      }
      if (!previews.empty()) shown["previews"] = std::move(previews);
    }
  std::optional<std::string> link;
  for (const auto& item : evidence) {
    if (item.is_object() && item.contains("result"))
      link = build_operator_result_payload_fields(item["result"]);
    if (!link) link = build_operator_result_payload_fields(item);
    if (link) break;
  }
  if (!link) link = summary_link(result.summary);

  std::vector<json> first;
  std::vector<json> second;
  for (auto& item : evidence) (goes_first(item) ? first : second).push_back(std::move(item));
  json kept = json::array();
  for (auto* group : {&first, &second})
    for (auto& item : *group)
      if (kept.size() < kEvidenceKept) kept.push_back(redact::redact_json_for_chat(item));

  json page = nullptr;
  json open = nullptr;
  if (job_backed) {
    page = job_page_url(job_id);
    open = page;
  } else {
    if (!result.files_changed.empty()) page = "/rarerorid.html";
    if (link) open = *link;
  }
  return json{{"status", canonical_job_status(result.status)},
              {"summary", redact_and_clip_summary(result_summary_text(result))},
              {"files_changed", result.files_changed},
              {"iterations", result.iterations},
              {"evidence", kept},
              {"receipt",
               {{"files_changed", result.files_changed.size()},
                {"evidence_items", kept.size()},
                {"iterations", result.iterations},
                {"trace_available", true}}},
              {"rarerorid_url", page},
              {"open_url", open}};
}

std::optional<json> publish_operator_result(db::Database& db, int64_t conversation_id,
                                            std::string_view session_id, const OperatorResult& result,
                                            std::string_view source, std::optional<uint64_t> job_id,
                                            std::string_view task, std::string_view summary,
                                            std::optional<json> final_report, const ClosingExtras& extras) {
  const std::string session(text::trim(session_id));
  if (conversation_id < 1 || session.empty()) return std::nullopt;
  const std::string status = canonical_job_status(result.status);
  if (Status finished = db::finish_operator_session(db, session, status, summary, extras.on_finished);
      !finished && extras.log_write_failures)
    log::err(fmt::format("[Operator] Failed to finish session for conversation {}: {}", conversation_id,
                         finished.error().message));
  json payload = build_operator_result_payload(result, extras.evidence, job_id.has_value(), job_id.value_or(0),
                                               extras.pictures ? &*extras.pictures : nullptr);
  payload["summary"] = std::string(summary);
  if (extras.card_members.is_object())
    for (const auto& [key, value] : extras.card_members.items()) payload[key] = value;
  if (final_report) payload["final_report"] = std::move(*final_report);
  const std::string attachments = dump_json(json{{"operator_result", payload}});

  bool post = true;
  // The mandate is stored under the account of the conversation it belongs to.
  const std::optional<std::string> mandate =
      db::get_setting(db, nullptr, db::conversation_account(db, conversation_id),
                      "continuous_mandate_" + std::to_string(conversation_id));
  if (mandate && !text::trim(*mandate).empty()) post = false;
  if (session.starts_with("continuous_")) post = false;
  if (task.find("sivo-deploy-canary") != std::string_view::npos) post = false;
  for (const auto& path : result.files_changed)
    if (path.find("sivo-deploy-canary") != std::string::npos) post = false;
  if (!status_posts_message(result.status)) post = false;
  if (text::trim(summary).empty()) post = false;
  if (post)
    (void)db::append_chat_message_row(db, conversation_id, "assistant", text::trim(summary), attachments);

  const json event = {{"type", "op_run_finished"},
                      {"finalized", true},
                      {"session_id", session},
                      {"source", std::string(source)},
                      {"job_id", job_id ? json(*job_id) : json(nullptr)},
                      {"status", status},
                      {"summary", std::string(summary)},
                      {"iterations", result.iterations},
                      {"files_changed", result.files_changed}};
  json stored = event;
  if (extras.event_members.is_object() && !extras.event_members.empty()) {
    for (const auto& [key, value] : extras.event_members.items()) stored[key] = value;
    stored["result"] = payload;
  }
  if (Status saved = db::save_operator_event(db, conversation_id, session, stored, extras.sinks);
      !saved && extras.log_write_failures)
    log::err(fmt::format("[Operator] Failed to save finish event for conversation {}: {}", conversation_id,
                         saved.error().message));
  return stored;
}

std::optional<json> emit_operator_result(db::Database& db, int64_t conversation_id,
                                         std::string_view session_id, const OperatorResult& result,
                                         std::string_view source, std::optional<uint64_t> job_id,
                                         std::optional<json> final_report,
                                         std::optional<std::string> closing_line,
                                         const ClosingExtras& extras) {
  const OperatorResult promoted = promote_verified_code_task(result);
  const std::string summary =
      closing_line ? std::move(*closing_line) : redact_and_clip_summary(result_summary_text(promoted));
  return publish_operator_result(db, conversation_id, session_id, promoted, source, job_id, "", summary,
                                 std::move(final_report), extras);
}

}  // namespace sivo::operator_
