#include "api/files/workspace_record_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/text.h"
#include "db/statement.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

http::Response list(int64_t account, const FilesDeps& deps) {
  json out = json::array();
  if (deps.db) {
    auto reader = deps.db->lock_read_connection();
    auto stmt = db::Statement::prepare_cached(
        reader,
        "SELECT w.id, w.name, w.name_is_known, w.home_dir, w.status, w.summary, w.created_at, w.updated_at, "
        "(SELECT COUNT(*) FROM workspace_items i WHERE i.workspace_id = w.id AND i.kind = 'run'), "
        "(SELECT COUNT(*) FROM workspace_items i WHERE i.workspace_id = w.id AND i.kind = 'file') "
        "FROM workspaces w WHERE w.user_id = ?1 ORDER BY w.updated_at DESC, w.id DESC LIMIT 100");
    if (stmt) {
      stmt->bind(1, account);
      while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        out.push_back({{"id", stmt->column_int64(0)},
                       {"name", stmt->column_text(1)},
                       {"name_is_known", stmt->column_int64(2) != 0},
                       {"folder", stmt->column_text(3)},
                       {"status", stmt->column_text(4)},
                       {"summary", stmt->column_text(5)},
                       {"started", stmt->column_text(6)},
                       {"last_touched", stmt->column_text(7)},
                       {"runs", stmt->column_int64(8)},
                       {"files", stmt->column_int64(9)}});
      }
    }
  }
  return common::json_answer({{"workspaces", std::move(out)}});
}

http::Response detail(int64_t account, int64_t id, const FilesDeps& deps) {
  const json missing{{"error", "No workspace with that id."}};
  if (!deps.db) return common::json_answer(missing);
  auto reader = deps.db->lock_read_connection();
  auto head = db::Statement::prepare_cached(
      reader,
      "SELECT name, name_is_known, home_dir, status, summary, created_at, updated_at FROM workspaces "
      "WHERE id = ?1 AND user_id = ?2");
  if (!head) return common::json_answer(missing);
  head->bind(1, id).bind(2, account);
  auto found = head->step();
  if (!found || !*found) return common::json_answer(missing);
  const std::string home = head->column_text(2);
  json out{{"id", id},
           {"name", head->column_text(0)},
           {"name_is_known", head->column_int64(1) != 0},
           {"folder", home},
           {"record_file", text::trim(home).empty() ? std::string() : home + "/what-happened-here.md"},
           {"status", head->column_text(3)},
           {"summary", head->column_text(4)},
           {"started", head->column_text(5)},
           {"last_touched", head->column_text(6)}};
  json runs = json::array(), files = json::array(), checks = json::array(), folders = json::array(),
       chats = json::array();
  auto items = db::Statement::prepare_cached(
      reader,
      "SELECT kind, ref, display, note, ok, updated_at FROM workspace_items WHERE workspace_id = ?1 "
      "ORDER BY kind, created_at");
  if (items) {
    items->bind(1, id);
    while (true) {
      auto row = items->step();
      if (!row || !*row) break;
      const std::string kind = items->column_text(0);
      const std::string ref = items->column_text(1);
      const std::string display = items->column_text(2);
      const std::string note = items->column_text(3);
      if (kind == "run") {
        runs.push_back(
            {{"session_id", ref}, {"title", display}, {"status", note}, {"when", items->column_text(5)}});
      } else if (kind == "file") {
        std::error_code ec;
        files.push_back({{"path", display}, {"note", note}, {"still_there", fs::exists(display, ec)}});
      } else if (kind == "check") {
        checks.push_back({{"label", display}, {"detail", note}, {"passed", items->column_int64(4) != 0}});
      } else if (kind == "folder") {
        folders.push_back(display);
      } else if (kind == "chat") {
        chats.push_back({{"conversation_id", http::parse_int64(ref).value_or(0)}, {"title", display}});
      }
    }
  }
  out["runs"] = std::move(runs);
  out["files"] = std::move(files);
  out["checks"] = std::move(checks);
  out["folders"] = std::move(folders);
  out["chats"] = std::move(chats);
  return common::json_answer(out);
}

boost::asio::awaitable<http::Response> get_list(http::Request& request, const FilesDeps& deps) {
  const int64_t account = std::max<int64_t>(request.context.account_id, 1);
  auto work = [account, &deps] { return list(account, deps); };
  co_return co_await server::run_blocking_work(*deps.blocking_pool, work);
}

boost::asio::awaitable<http::Response> get_one(http::Request& request, const FilesDeps& deps) {
  const auto id = http::parse_int64(request.param("id").value_or(""));
  if (!id) co_return http::Response::text(400, "Invalid workspace id");
  const int64_t account = std::max<int64_t>(request.context.account_id, 1);
  auto work = [account, id = *id, &deps] { return detail(account, id, deps); };
  co_return co_await server::run_blocking_work(*deps.blocking_pool, work);
}

}  // namespace

server::RouteTable workspace_record_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  return {
      {.method = "GET", .path = "/api/workspaces", .handler = with_deps(deps, get_list)},
      {.method = "GET", .path = "/api/workspaces/{id}", .handler = with_deps(deps, get_one)},
  };
}

}  // namespace sivo::api::files
