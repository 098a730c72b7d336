#include "memory/librarian_services.h"

#include "core/json.h"
#include "lanes/engine_client.h"

namespace sivo::memory {

using nlohmann::json;

std::string LaneCompletion::content() const {
  if (!body.is_object()) return {};
  auto it = body.find("content");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<LaneCompletion> post_lane_completion(const LibrarianServices& s, uint16_t port,
                                                   const json& request, std::chrono::milliseconds limit) {
  if (s.http == nullptr || port == 0) return std::nullopt;
  HttpRequest r =
      lanes::lane_post_request(s.keys, port, lanes::kEngineCompletionPath,
                               request.dump(-1, ' ', false, json::error_handler_t::replace), limit);
  auto answer = s.http->fetch(std::move(r));
  if (!answer) return std::nullopt;
  auto doc = parse_json(answer->body);
  if (!doc) return std::nullopt;
  return LaneCompletion{answer->head.status, std::move(*doc)};
}

std::optional<std::string> ask_main_lane(const LibrarianServices& s, const std::string& prompt,
                                         uint32_t max_tokens, std::chrono::milliseconds limit) {
  if (s.http == nullptr || s.main_port == 0 || !s.admission) return std::nullopt;
  const context::MessageList messages{{{"role", "user"}, {"content", prompt}}};
  auto reply = s.admission->schedule_background_call(*s.http, messages, 0.0, max_tokens, s.main_port, limit);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::vector<json> scan_json_objects(std::string_view text) {
  std::vector<json> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (text[i] == '}') {
      if (depth >= 2) {
        --depth;
      } else if (depth == 1) {
        depth = 0;
        auto doc = parse_json(text.substr(start, i - start + 1));
        if (doc && doc->is_object()) out.push_back(std::move(*doc));
      }
    }
  }
  return out;
}

}  // namespace sivo::memory
