// Streamed lane replies and runaway cuts.
#include "operator/model/lane_stream_reply.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_ {

using nlohmann::json;
using tools::accumulate_tool_call_deltas;
using tools::looks_like_complete_json;
using tools::output_is_repeating;
using tools::rejoin_split_tool_call;
using tools::runaway_reason_text;
using tools::RunawayKind;
using tools::RunawayReason;

namespace {

constexpr std::string_view kCloseTag = "</tool_call>";
constexpr std::string_view kOpenTag = "<tool_call>";
constexpr size_t kBlockChars = 200;
constexpr size_t kMinBlockInk = 40;

const json* at_pointer(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.contains(p)) return nullptr;
  return &value.at(p);
}

const std::string* nonempty_string_at(const json& value, const char* pointer) {
  const json* v = at_pointer(value, pointer);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The byte offsets where the last `n` characters begin: n + 1 offsets (the last is the end), or
// fewer when the text is shorter.
std::vector<size_t> last_char_offsets(std::string_view s, size_t n) {
  std::vector<size_t> starts;
  for (size_t i = s.size(); i > 0 && starts.size() < n; --i) {
    if (is_char_start(s[i - 1])) starts.push_back(i - 1);
  }
  std::reverse(starts.begin(), starts.end());
  starts.push_back(s.size());
  return starts;
}

// The last occurrence of `tag` that starts at or after `from`.
std::optional<size_t> last_tag_from(std::string_view text, std::string_view tag, size_t from) {
  if (from >= text.size()) return std::nullopt;
  const size_t at = text.substr(from).rfind(tag);
  if (at == std::string_view::npos) return std::nullopt;
  return from + at;
}

}  // namespace

bool ends_with_tripled_block(std::string_view text) {
  const auto starts = last_char_offsets(text, 3 * kBlockChars);
  if (starts.size() != 3 * kBlockChars + 1) return false;
  const auto block = [&](size_t i) {
    return text.substr(starts[i * kBlockChars], starts[(i + 1) * kBlockChars] - starts[i * kBlockChars]);
  };
  const std::string_view first = block(0);
  const auto ink = std::count_if(first.begin(), first.end(), [](char c) { return !ascii_space(c); });
  // Bytes that are not white space overcount multi-byte characters; count their lead bytes only.
  const auto continuation =
      std::count_if(first.begin(), first.end(), [](char c) { return !is_char_start(c); });
  if (static_cast<size_t>(ink - continuation) < kMinBlockInk) return false;
  return block(1) == first && block(2) == first;
}

uint64_t LaneStreamAssembly::arguments_length() const {
  uint64_t sum = 0;
  for (const auto& call : calls_) sum += call.arguments.size();
  return sum;
}

bool LaneStreamAssembly::feed(std::string_view bytes) {
  if (finished()) return false;
  reader_.feed(bytes, [this](lanes::EngineStreamRecord&& record) {
    if (!finished()) take_record(std::move(record));
  });
  return !finished();
}

void LaneStreamAssembly::take_record(lanes::EngineStreamRecord&& record) {
  if (record.end) {
    done_ = true;
    return;
  }
  take_event(record.record);
}

void LaneStreamAssembly::take_event(const json& event) {
  if (finished() || !event.is_object()) return;
  if (const std::string* piece = nonempty_string_at(event, "/choices/0/delta/content")) {
    const size_t before = content_.size();
    content_ += *piece;
    if (piece->find('>') != std::string::npos) {
      // A closing tag that this piece completed ends within it; start early enough to see it whole.
      const size_t from = std::max(close_end_, before >= kCloseTag.size() ? before - kCloseTag.size() : 0);
      if (auto at = last_tag_from(content_, kCloseTag, from); at && *at + kCloseTag.size() > close_end_) {
        close_end_ = *at + kCloseTag.size();
        closed_at_ = content_.size() + arguments_length();
        reopened_ = false;
      }
    }
    // An opening tag is often streamed in pieces ("<", "tool_call", ">"): the piece that completes
    // it holds the '>', so both brackets look for one.
    // Once reopened, only a new close can change that, so the search is skipped.
    if (!reopened_ && piece->find_first_of("<>") != std::string::npos && close_end_ > 0 && closed_at_) {
      if (last_tag_from(content_, kOpenTag, close_end_)) reopened_ = true;
    }
  }
  if (const std::string* piece = nonempty_string_at(event, "/choices/0/delta/reasoning_content")) {
    reasoning_ += *piece;
  }
  const size_t calls_before = calls_.size();
  accumulate_tool_call_deltas(event, calls_);
  if (calls_.size() > calls_before && closed_at_) reopened_ = true;

  total_ = content_.size() + arguments_length();
  if (const json* deltas = at_pointer(event, "/choices/0/delta/tool_calls"); deltas && deltas->is_array()) {
    const bool piece_closes = std::any_of(deltas->begin(), deltas->end(), [](const json& d) {
      const json* args = d.is_object() ? at_pointer(d, "/function/arguments") : nullptr;
      if (!args || !args->is_string()) return false;
      const std::string_view a = args->get_ref<const std::string&>();
      const size_t end = a.find_last_not_of(" \t\r\n\f\v");
      return end != std::string_view::npos && a[end] == '}';
    });
    if (piece_closes && !calls_.empty() && looks_like_complete_json(calls_.back().arguments)) {
      closed_at_ = total_;
      reopened_ = false;
    }
  }
  if (const std::string* reason = nonempty_string_at(event, "/choices/0/finish_reason")) {
    finish_reason_ = *reason;
  }
  if (auto it = event.find("usage"); it != event.end() && it->is_object()) usage_ = *it;
  check_runaway();
}

void LaneStreamAssembly::check_runaway() {
  if (allowance_ && total_ > *allowance_) {
    cut_ = RunawayReason{RunawayKind::output_budget_passed, static_cast<size_t>(*allowance_)};
    return;
  }
  if (closed_at_ && !reopened_ && total_ - *closed_at_ >= kAfterCloseLimit) {
    cut_ = RunawayReason{RunawayKind::kept_going_after_tool_call, 0};
    return;
  }
  if (total_ >= next_repeat_check_) {
    next_repeat_check_ = total_ + kRepeatCheckEvery;
    const std::string& watched = !calls_.empty() && calls_.back().arguments.size() >= content_.size()
                                     ? calls_.back().arguments
                                     : content_;
    if (ends_with_tripled_block(watched) || output_is_repeating(watched)) {
      cut_ = RunawayReason{RunawayKind::repetition, 0};
    }
  }
}

json LaneStreamAssembly::assemble() {
  if (!finished()) {
    // A last line that the stream did not end with a line break still counts.
    reader_.finish([this](lanes::EngineStreamRecord&& record) { take_record(std::move(record)); });
  }
  std::string reason_text;
  if (cut_) {
    reason_text = runaway_reason_text(*cut_);
    log::out(fmt::format("[agent_kernel] runaway cut at ~{} tokens ({} chars): {}", total_ / 4, total_,
                         reason_text));
  }
  rejoin_split_tool_call(calls_, content_);

  json tool_calls = json::array();
  bool left_out = false;
  for (const auto& call : calls_) {
    if (call.name.empty()) continue;
    if (cut_ && !looks_like_complete_json(call.arguments)) {
      left_out = true;
      continue;
    }
    tool_calls.push_back({{"id", call.id},
                          {"type", "function"},
                          {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  if (cut_ && (left_out || tool_calls.empty())) {
    content_ += fmt::format(
        "\n[Sivo cut this output after {} characters: {}. Take a smaller step - write a shorter file, or "
        "edit the existing one with str_replace.]",
        total_, reason_text);
  }
  json message{{"role", "assistant"}, {"content", content_}};
  if (!reasoning_.empty()) message["reasoning_content"] = reasoning_;
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);

  const std::string finish = cut_ ? "runaway" : finish_reason_.value_or("stop");
  json body{
      {"choices", json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})}};
  if (usage_) body["usage"] = *usage_;
  if (cut_) body["runaway_cut"] = {{"chars", total_}, {"reason", reason_text}};
  return body;
}

Result<std::string> read_lane_stream_reply(HttpStream& stream, std::optional<uint64_t> allowance,
                                           const std::function<bool()>& chat_priority_requested) {
  LaneStreamAssembly assembly(allowance);
  for (;;) {
    auto event = stream.next();
    if (chat_priority_requested && chat_priority_requested()) {
      stream.cancel();
      return fail(std::string(kLaneStreamPaused));
    }
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
      if (!assembly.feed(chunk->bytes)) break;
      continue;
    }
    if (auto* error = std::get_if<HttpError>(&event)) {
      // A cancelled run wants no reply, however much of one has arrived.
      if (error->kind == HttpErrorKind::cancelled) return fail(error->message);
      if (!assembly.has_output()) {
        return fail(fmt::format("transport error while streaming the model's reply: {}", error->message));
      }
    }
    break;
  }
  // A cut drops the rest of the answer at once.
  if (assembly.cut()) stream.cancel();
  return dump_json(assembly.assemble());
}

}  // namespace sivo::operator_
