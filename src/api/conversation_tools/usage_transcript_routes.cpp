#include "api/conversation_tools/usage_transcript_routes.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/path_id.h"
#include "core/json.h"
#include "db/stores/transcripts.h"
#include "db/stores/usage_reports.h"
#include "http/query_params.h"

namespace sivo::api::conversation_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// The list shows this many transcripts, the most recently updated first.
constexpr int64_t kTranscriptListLimit = 50;

http::Response json_200(const json& body) { return http::Response::json(200, dump_json(body)); }

http::Response answer_or_error(const Result<json>& result) {
  return json_200(result ? *result : json{{"error", result.error().message}});
}

std::string session_param(const http::Request& request) {
  return std::string(request.param("session_id").value_or(""));
}

}  // namespace

awaitable<http::Response> get_conversation_usage(http::Request& request, const ConversationToolsDeps& deps) {
  auto id = common::conversation_path_id(request);
  if (auto* refusal = std::get_if<http::Response>(&id)) co_return std::move(*refusal);
  co_return answer_or_error(
      db::conversation_usage_totals(*deps.database, &request.context, std::get<int64_t>(id)));
}

awaitable<http::Response> get_usage_overview(http::Request& request, const ConversationToolsDeps& deps) {
  const int64_t days = db::usage_range_days(http::QueryParams(request.query).get("range").value_or("7d"));
  co_return answer_or_error(db::usage_overview(*deps.database, &request.context, days));
}

awaitable<http::Response> get_transcripts(http::Request& request, const ConversationToolsDeps& deps) {
  auto rows = db::list_transcripts(*deps.database, &request.context, kTranscriptListLimit);
  if (!rows) co_return json_200(json{{"error", rows.error().message}});
  co_return json_200(json{{"transcripts", std::move(*rows)}});
}

awaitable<http::Response> get_transcript(http::Request& request, const ConversationToolsDeps& deps) {
  const std::string session = session_param(request);
  auto found = db::read_transcript(*deps.database, &request.context, session);
  if (!found) co_return http::Response::error(404, "transcript not found");
  co_return json_200(
      json{{"messages", std::move(found->messages)}, {"model", found->model}, {"session_id", session}});
}

awaitable<http::Response> delete_transcript(http::Request& request, const ConversationToolsDeps& deps) {
  auto deleted = db::delete_transcript(*deps.database, &request.context, session_param(request));
  if (!deleted) co_return http::Response::text(500, deleted.error().message);
  co_return json_200(json{{"ok", true}});
}

}  // namespace sivo::api::conversation_tools
