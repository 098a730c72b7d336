#include "api/files/hashline_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "files/local/file_ops.h"
#include "files/paths/path_rule.h"
#include "files/text/hashline.h"
#include "server/auth/audit_log.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace sf = sivo::files;
using nlohmann::json;
using Awaitable = boost::asio::awaitable<http::Response>;

constexpr uint64_t kFileLimit = 10ull * 1024 * 1024;

http::Response error(const std::string& text) {
  return http::Response::json(200, dump_json(json{{"error", text}}));
}

// The file's text: a regular file of at most 10 MiB in valid UTF-8.
Result<std::string> read_limited(const sf::AllowedPath& path) {
  auto bytes = sf::read_regular_file(path.path(), kFileLimit + 1);
  if (!bytes) return fail("Failed to read " + path.text() + ": " + bytes.error().message);
  if (bytes->size() > kFileLimit)
    return fail("Failed to read " + path.text() + ": file is larger than " + std::to_string(kFileLimit) +
                " bytes");
  if (!text::is_valid_utf8(*bytes))
    return fail("Failed to read " + path.text() + ": stream did not contain valid UTF-8");
  return bytes;
}

http::Response read(const json& body, const http::Request&, const FilesDeps& deps) {
  const auto raw = common::string_member(body, "path");
  if (!raw) return error("path is required");
  auto path = sf::resolve_workspace_path(*raw, WorkspaceAccess::read, rule_of(deps));
  if (!path) return error(path.error().message);
  auto content = read_limited(*path);
  if (!content) return error(content.error().message);
  return answer({{"ok", true},
                 {"path", path->text()},
                 {"content", sf::hashline_text(*content)},
                 {"lines", sf::text_lines(*content).size()}});
}

http::Response edit(const json& body, const http::Request& request, const FilesDeps& deps) {
  const int64_t account = request.context.account_id;
  const auto raw = common::string_member(body, "path");
  if (!raw) return error("path is required");
  auto path = sf::resolve_workspace_path(*raw, WorkspaceAccess::write, rule_of(deps));
  if (!path) return error(path.error().message);
  if (!body.contains("line") || !body["line"].is_number_integer() || body["line"].get<int64_t>() < 0)
    return error("line number is required");
  const auto line = body["line"].get<uint64_t>();
  const auto tag = common::string_member(body, "hash");
  if (!tag) return error("hash is required");
  const auto replacement = common::string_member(body, "new_content");
  if (!replacement) return error("new_content is required");
  if (replacement->size() > kFileLimit)
    return error("new_content is too large: " + std::to_string(replacement->size()) + " bytes (max " +
                 std::to_string(kFileLimit) + ")");
  auto content = read_limited(*path);
  if (!content) return error(content.error().message);
  auto changed = sf::hashline_replace(*content, line, *tag, *replacement);
  // A refused edit changes nothing, so it leaves no undo step behind.
  if (!changed) return error(changed.error().message);
  const int64_t now = unix_seconds(deps.clock->system_now());
  const auto roots = operator_::account_undo_roots(account, deps.owner_roots, deps.run_roots, deps.home);
  if (deps.undo) deps.undo->snapshot_paths(account, {path->text()}, roots, now);
  if (auto written = sf::write_file_atomic(path->path(), *changed); !written)
    return error("Failed to write " + path->text() + ": " + written.error().message);
  // The file the step may restore over is the one written here (a new file, renamed into place).
  if (deps.undo) deps.undo->note_written(account, {path->text()}, roots);
  if (deps.db)
    server::auth::record_route_audit_entry(deps.db, deps.route_audit, "operator", "hashline_edit",
                                           path->text() + ":" + std::to_string(line), now);
  return answer({{"ok", true}, {"path", path->text()}, {"line", line}});
}

}  // namespace

server::RouteTable hashline_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"POST", "/api/hashline/read", with_deps(deps, on_pool_with_body<read>)},
      {"POST", "/api/hashline/edit", with_deps(deps, on_pool_with_body<edit>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
