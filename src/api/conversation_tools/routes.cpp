#include "api/conversation_tools/routes.h"

#include "api/common/route_deps.h"
#include "api/conversation_tools/chat_commands_routes.h"
#include "api/conversation_tools/chat_projects.h"
#include "api/conversation_tools/context_plan_route.h"
#include "api/conversation_tools/fork_export_routes.h"
#include "api/conversation_tools/rating_route.h"
#include "api/conversation_tools/usage_transcript_routes.h"

namespace sivo::api::conversation_tools {

server::RouteTable routes(ConversationToolsDeps deps) {
  const auto shared = std::make_shared<const ConversationToolsDeps>(std::move(deps));
  // Every row runs its SQLite statements on the blocking pool.
  auto row = [&](const char* method, const char* path, common::DepsHandler<ConversationToolsDeps> handler) {
    return server::RouteRow{.method = method,
                            .path = path,
                            .handler = common::with_deps(shared, handler),
                            .runs = server::RouteRuns::blocking};
  };
  server::RouteTable table = {
      row("POST", "/chat/conversations/{id}/fork", post_chat_fork),
      row("POST", "/api/conversations/{id}/fork", post_api_fork),
      row("GET", "/api/conversations/{id}/export", get_api_export),
      row("GET", "/chat/conversations/{id}/export", get_chat_export),
      row("GET", "/api/conversations/{id}/usage", get_conversation_usage),
      row("GET", "/api/usage", get_usage_overview),
      row("GET", "/api/transcripts", get_transcripts),
      row("GET", "/api/transcripts/{session_id}", get_transcript),
      row("DELETE", "/api/transcripts/{session_id}", delete_transcript),
      row("POST", "/api/ratings", post_rating),
      row("GET", "/chat/projects", get_chat_projects),
      row("POST", "/chat/projects", post_chat_project),
      row("GET", "/api/projects", get_api_chat_projects),
      row("POST", "/api/projects", post_chat_project),
      row("PATCH", "/chat/projects/{id}", patch_chat_project),
      row("DELETE", "/chat/projects/{id}", delete_chat_project),
      row("GET", "/chat/commands", get_chat_commands),
  };
  // The mail exchange waits on the network: the handler stays on its io thread and hands the
  // exchange to a blocking worker.
  table.push_back(
      {.method = "POST", .path = "/chat/test-email", .handler = common::with_deps(shared, post_test_email)});
  // The plan reads the lanes and the turn caches: its handler hands that reading to a blocking
  // worker itself. It names every account's slot owners, so only the owner reads it.
  table.push_back({.method = "GET",
                   .path = "/api/context/plan",
                   .handler = common::with_deps(shared, get_context_plan),
                   .access = server::RouteAccess::owner});
  return table;
}

}  // namespace sivo::api::conversation_tools
