#include "operator/kernel/loop_kit.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/env_table.h"
#include "core/json_member.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

json non_negative(const json& input, const char* key) {
  if (!input.is_object() || !input.contains(key)) return nullptr;
  const json& v = input[key];
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return v;
  return nullptr;
}

}  // namespace

bool is_transient_model_error(std::string_view error) {
  const std::string e = text::ascii_lower(error);
  if (text::contains(e, " 400") || text::contains(e, "status of 400")) return false;
  for (std::string_view mark :
       {"failed to parse input", "<|channel|>", "<|constrain|>", "<|message|>", " 500", "status of 500",
        " 502", " 503", " 504", "transport error", "timed out", "connection reset", "connection closed"})
    if (text::contains(e, mark)) return true;
  return false;
}

std::chrono::milliseconds model_retry_backoff(const Env& env) {
  return env::milliseconds(env, "SIVO_OPERATOR_MODEL_RETRY_BACKOFF_MS");
}

bool RetryServices::cancelled() { return false; }
bool RetryServices::interactive_reply_pending() { return false; }
void RetryServices::emit(json) {}

asio::awaitable<Result<json>> call_model_with_retry(RetryServices& s, const json& body) {
  const auto cancelled = [&s] { return s.cancelled(); };
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (cancelled()) co_return fail("build cancelled by the user");
    Result<json> reply = co_await s.call(body);
    if (reply) co_return reply;
    const std::string error = reply.error().message;
    if (error == kPausedForReply) {
      s.emit({{"type", "op_thinking"}, {"label", "step paused while a chat message is answered; resuming"}});
      const auto started = s.clock->steady_now();
      for (;;) {
        if (cancelled()) co_return fail("build cancelled by the user");
        if (!s.interactive_reply_pending()) {
          Result<json> again = co_await s.call(body);
          if (again) co_return again;
          last_error = again.error().message;
          break;
        }
        if (s.clock->steady_now() - started > s.longest_pause)
          co_return fail("paused for a reply for over ten minutes");
        co_await pause_for(s.pause_poll);
      }
      continue;
    }
    if (!is_transient_model_error(error) || attempt == 3) co_return fail(error);
    s.emit({{"type", "op_thinking"},
            {"label", fmt::format("Transient model-call error (attempt {}/3); retrying after backoff: {}",
                                  attempt, text::utf8_prefix_chars(error, 160))}});
    last_error = error;
    co_await pause_for(attempt == 1 ? s.backoff : s.backoff * 5 / 2);
  }
  co_return fail(last_error);
}

std::string collapse_whitespace_preview(std::string_view text, size_t limit) {
  return providers::truncate_feedback_middle(text::collapse_white_space(text), limit);
}

json mask_api_key_field(json value) {
  if (value.is_object() && value.contains("api_key")) value["api_key"] = "****";
  return value;
}

json summarize_tool_args(std::string_view tool, const json& input) {
  const std::string path = input.is_object() && input.contains("path") && input["path"].is_string()
                               ? input["path"].get<std::string>()
                               : std::string("index.html");
  if (tool == "write_file") {
    const std::string content = text_member_or(input, "content");
    return {{"path", path},
            {"content_bytes", content.size()},
            {"content_chars", text::char_count(content)},
            {"content_preview", collapse_whitespace_preview(content, 180)}};
  }
  if (tool == "read_file")
    return {
        {"path", path}, {"offset", non_negative(input, "offset")}, {"limit", non_negative(input, "limit")}};
  if (tool == "str_replace") {
    const std::string old_s = text_member_or(input, "old_string"),
                      new_s = text_member_or(input, "new_string");
    return {{"path", path},
            {"old_string_chars", text::char_count(old_s)},
            {"old_string_preview", collapse_whitespace_preview(old_s, 220)},
            {"new_string_chars", text::char_count(new_s)},
            {"new_string_preview", collapse_whitespace_preview(new_s, 220)}};
  }
  if (tool == "replace_lines" || tool == "insert_after_line" || tool == "delete_lines") {
    const std::string content = text_member_or(input, "content");
    const bool has_first = input.is_object() && input.contains("first_line");
    return {{"path", path},
            {"first_line", non_negative(input, has_first ? "first_line" : "line")},
            {"last_line", non_negative(input, "last_line")},
            {"content_chars", text::char_count(content)},
            {"content_preview", collapse_whitespace_preview(content, 180)}};
  }
  if (tool == "run_and_verify") return json::object();
  if (tool == "provider_add") return mask_api_key_field(input);
  return {{"input_preview", collapse_whitespace_preview(mask_api_key_field(input).dump(), 360)}};
}

std::vector<std::string> split_verdict_warnings(std::string_view verdict) {
  std::vector<std::string> out;
  const size_t at = verdict.find("; warnings:");
  if (at == std::string_view::npos) return out;
  std::string rest(text::trim(verdict.substr(at + 11)));
  while (!rest.empty() && rest.back() == '.') rest.pop_back();
  while (!rest.empty() && rest.back() == ')') rest.pop_back();
  rest = std::string(text::trim(rest));
  size_t start = 0;
  auto take = [&out](std::string_view piece) {
    size_t s = 0;
    while (true) {
      const size_t e = piece.find(" ; ", s);
      const std::string part(text::trim(piece.substr(s, e == std::string_view::npos ? piece.npos : e - s)));
      if (!part.empty()) out.push_back(providers::truncate_feedback_middle(part, 500));
      if (e == std::string_view::npos) break;
      s = e + 3;
    }
  };
  while (true) {
    const size_t bar = rest.find('|', start);
    take(std::string_view(rest).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace sivo::operator_::kernel
