#include "chat/turn/local_stream_reader.h"

#include <nlohmann/json.hpp>

#include "chat/reply/node_texts.h"
#include "chat/turn/reply_streaming.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

ordered typed(std::string_view type) {
  ordered event;
  event["type"] = type;
  return event;
}

ordered with_content(std::string_view type, std::string_view content) {
  ordered event = typed(type);
  event["content"] = content;
  return event;
}

// The string at `pointer`, or nullptr when it is missing or not a string.
const std::string* string_at(const json& object, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!object.contains(ptr)) return nullptr;
  const json& value = object.at(ptr);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::string without_think_markers(std::string_view piece) {
  std::string out(piece);
  for (std::string_view marker : {"<think>", "</think>"})
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker))
      out.erase(at, marker.size());
  return out;
}

}  // namespace

std::vector<ordered> LocalStreamReader::on_line(std::string_view line) {
  const lanes::EngineStreamReader reader(call_.is_ollama ? lanes::EngineFraming::ndjson
                                                         : lanes::EngineFraming::either);
  if (std::optional<lanes::EngineStreamRecord> record = reader.read_line(line)) return on_record(*record);
  return {};
}

std::vector<ordered> LocalStreamReader::on_record(const lanes::EngineStreamRecord& record) {
  std::vector<ordered> out;
  if (done_) return out;
  if (record.end) {
    done_ = true;
    return out;
  }
  if (call_.is_ollama)
    on_ollama_record(record.record, out);
  else
    on_lane_record(record.record, out);
  return out;
}

std::vector<ordered> LocalStreamReader::on_end() {
  std::vector<ordered> out;
  if (std::optional<std::string> tail = flush_stream_filter(filter_)) {
    std::string text = call_.is_ollama ? tags_.feed(*tail) : std::move(*tail);
    if (!text.empty()) {
      if (call_.thinking_open) {
        out.push_back(typed("thinking_end"));
        call_.thinking_open = false;
      }
      show(std::move(text), out);
    }
  }
  if (after_note_) {
    show_after_note(after_note_->finish(), out);
  } else if (sent_ < call_.answer.size() && call_.answer.find(kNodeNoteMarkers[0]) == std::string::npos) {
    // A "<" that never became the tag is ordinary text; a tag stays held for the finish.
    out.push_back(with_content("token", call_.answer.substr(sent_)));
    sent_ = call_.answer.size();
  }
  if (call_.thinking_open) {
    out.push_back(typed("thinking_end"));
    call_.thinking_open = false;
  }
  return out;
}

void LocalStreamReader::on_lane_record(const json& chunk, std::vector<ordered>& out) {
  if (auto p = chunk.find("prompt_progress"); p != chunk.end() && p->is_object()) {
    if (const auto figures = prompt_progress_of(chunk))
      if (auto status = progress_.update(figures->first, figures->second))
        out.push_back(with_content("response_status", *status));
    return;
  }
  const json::json_pointer prompt_n("/timings/prompt_n");
  if (chunk.contains(prompt_n) && chunk.at(prompt_n).is_number_unsigned())
    call_.prompt_tokens = chunk.at(prompt_n).get<uint64_t>();
  if (const std::string* reasoning = string_at(chunk, "/choices/0/delta/reasoning_content");
      reasoning && !reasoning->empty()) {
    call_.reasoning += *reasoning;
    out.push_back(with_content("thinking_delta", *reasoning));
  }
  const json::json_pointer finish("/choices/0/finish_reason");
  if (chunk.contains(finish) && chunk.at(finish).is_string()) {
    call_.finished = true;
    call_.finish_was_length = chunk.at(finish) == "length";
  }
  if (const std::string* content = string_at(chunk, "/choices/0/delta/content"); content && !content->empty())
    on_content(*content, out);
}

void LocalStreamReader::on_ollama_record(const json& object, std::vector<ordered>& out) {
  if (auto d = object.find("done"); d != object.end() && d->is_boolean() && d->get<bool>()) {
    done_ = true;
    return;
  }
  const std::string* content = string_at(object, "/message/content");
  if (call_.thinking_allowed) {
    if (const std::string* thinking = string_at(object, "/message/thinking"); thinking && !thinking->empty())
      return;
    if (content != nullptr) {
      // A reasoning block written into the content is skipped whole, markers included.
      if (in_skipped_think_) {
        if (content->find("</think>") != std::string::npos) in_skipped_think_ = false;
        return;
      }
      if (content->find("<think>") != std::string::npos) {
        in_skipped_think_ = content->find("</think>") == std::string::npos;
        return;
      }
    }
  }
  if (content != nullptr && !content->empty()) on_content(*content, out);
}

void LocalStreamReader::on_content(std::string_view piece, std::vector<ordered>& out) {
  std::optional<std::string> visible = filter_stream_chunk(filter_, piece);
  if (!visible || visible->empty()) {
    // The markers themselves are not reasoning: what is left of the piece without them is shown.
    const std::string thought = without_think_markers(piece);
    if (filter_.in_think && !is_blank(thought)) {
      if (!call_.thinking_open) {
        out.push_back(typed("thinking_start"));
        call_.thinking_open = true;
      }
      ordered delta = with_content("thinking_delta", thought);
      delta["text"] = thought;
      out.push_back(std::move(delta));
    }
    return;
  }
  if (call_.thinking_open) {
    out.push_back(typed("thinking_end"));
    call_.thinking_open = false;
  }
  std::string text = call_.is_ollama ? tags_.feed(*visible) : std::move(*visible);
  if (!text.empty()) show(std::move(text), out);
}

void LocalStreamReader::show(std::string text, std::vector<ordered>& out) {
  call_.answer += text;
  if (after_note_) {
    show_after_note(after_note_->feed(text), out);
    return;
  }
  const size_t boundary = marker_boundary(call_.answer, kNodeNoteMarkers);
  if (boundary > sent_) {
    out.push_back(with_content("token", call_.answer.substr(sent_, boundary - sent_)));
    sent_ = boundary;
  }
  screen_after_note(out);
}

void LocalStreamReader::screen_after_note(std::vector<ordered>& out) {
  if (request_ == nullptr || call_.answer.find(kNodeNoteMarkers[0], sent_) == std::string::npos) return;
  const size_t close = call_.answer.find(kReminderClose, sent_);
  if (close == std::string::npos) return;
  after_note_.emplace(nlohmann::json(*request_));
  const std::string_view after = std::string_view(call_.answer).substr(close + kReminderClose.size());
  show_after_note(after_note_->feed(after), out);
}

void LocalStreamReader::show_after_note(std::string clean, std::vector<ordered>& out) {
  if (clean.empty()) return;
  // The check gives what follows the note without the white space it opens with: words shown
  // before the note keep a space between them and it.
  if (!shown_after_note_ && sent_ > 0 && !is_blank(call_.answer.substr(sent_ - 1, 1))) clean.insert(0, " ");
  shown_after_note_ = true;
  out.push_back(with_content("token", clean));
}

}  // namespace sivo::chat
