#include "api/files/inspect_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "api/files/route_kit.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "files/local/file_ops.h"
#include "files/paths/path_rule.h"
#include "files/text/quick_lint.h"
#include "http/query_params.h"
#include "server/blocking_work.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
namespace sf = sivo::files;
using nlohmann::json;

constexpr uint64_t kTextLimit = 10ull * 1024 * 1024;

// Reads the sheet and turns it into the table markup, in the system's Python with its openpyxl or
// xlrd; the two arguments are the path and the row limit.
constexpr const char* kXlsxScript = R"PY(import html, json, sys
import openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
rows = []
for i, row in enumerate(book.active.iter_rows(values_only=True)):
    if i >= int(sys.argv[2]):
        break
    rows.append(row)
out = ['<table style="border-collapse:collapse;width:100%">']
for i, row in enumerate(rows):
    tag = 'th' if i == 0 else 'td'
    cells = ''.join('<%s style="border:1px solid #333;padding:4px 8px">%s</%s>' % (tag, html.escape('' if v is None else str(v), quote=True), tag) for v in row)
    out.append('<tr>' + cells + '</tr>')
out.append('</table>')
print(json.dumps({'html': ''.join(out), 'rows': len(rows)}))
)PY";
constexpr const char* kXlsScript = R"PY(import html, json, sys
import xlrd
sheet = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)
count = min(sheet.nrows, int(sys.argv[2]))
out = ['<table style="border-collapse:collapse;width:100%">']
for i in range(count):
    tag = 'th' if i == 0 else 'td'
    cells = ''.join('<%s style="border:1px solid #333;padding:4px 8px">%s</%s>' % (tag, html.escape(str(v), quote=True), tag) for v in sheet.row_values(i))
    out.append('<tr>' + cells + '</tr>')
out.append('</table>')
print(json.dumps({'html': ''.join(out), 'rows': count}))
)PY";

http::Response lint(const json& body, const http::Request&, const FilesDeps& deps) {
  const std::string path = body.is_object() && body.contains("path") && body["path"].is_string()
                               ? body["path"].get<std::string>()
                               : "";
  if (path.empty()) return answer({{"error", "path is required"}, {"issues", json::array()}});
  auto allowed = sf::resolve_workspace_path(path, WorkspaceAccess::read, rule_of(deps));
  if (!allowed) return answer({{"error", allowed.error().message}, {"issues", json::array()}});
  std::error_code ec;
  if (!fs::exists(allowed->path(), ec))
    return answer({{"error", "file not found"}, {"issues", json::array()}});
  // A device, a pipe or a folder gives no text and so no issues.
  auto bytes = sf::read_regular_file(allowed->path(), kTextLimit);
  std::vector<std::string> issues;
  if (bytes && text::is_valid_utf8(*bytes)) {
    // The language is the extension of the path as sent, not of the file a link leads to.
    const std::string ext = fs::path(path).extension().string();
    issues = sf::quick_lint(*bytes, path, ext.empty() ? "" : ext.substr(1));
  }
  return answer({{"path", path}, {"issue_count", issues.size()}, {"issues", issues}});
}

http::Response read_sheet(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  auto allowed =
      sf::resolve_workspace_path(query.get("path").value_or(""), WorkspaceAccess::read, rule_of(deps));
  if (!allowed) return answer({{"detail", allowed.error().message}});
  const auto asked = http::parse_int64(query.get("max_rows").value_or(""));
  const uint64_t max_rows = asked && *asked >= 0 ? static_cast<uint64_t>(*asked) : 500;
  const std::string ext = text::ascii_lower(allowed->path().extension().string());
  const std::string format = ext.empty() ? "" : ext.substr(1);
  if (format != "csv" && format != "xlsx" && format != "xls")
    return answer({{"detail", "Supported: .xlsx, .xls, .csv"}});
  if (format == "csv") {
    auto bytes = sf::read_regular_file(allowed->path(), kTextLimit);
    if (!bytes) return answer({{"detail", bytes.error().message}});
    if (!text::is_valid_utf8(*bytes)) return answer({{"detail", "the file is not UTF-8 text"}});
    const sf::SheetTable table = sf::csv_table(*bytes, max_rows);
    return answer({{"html", table.html}, {"format", format}, {"rows", table.rows}});
  }
  if (deps.document_tools.python3.empty())
    return answer({{"detail",
                    "Spreadsheet conversion needs a bundled converter on this device; Python is not part of "
                    "the mobile runtime."}});
  ProcessSpec spec;
  spec.program = deps.document_tools.python3;
  spec.args = {"-c", format == "xlsx" ? kXlsxScript : kXlsScript, allowed->text(), std::to_string(max_rows)};
  spec.allow_listed_env = true;
  spec.time_limit = deps.document_tools.limit;
  spec.stdout_cap = 32 * 1024 * 1024;
  auto ran = run_process(spec);
  if (!ran) return answer({{"detail", "python3 unavailable: " + ran.error().message}});
  if (ran->timed_out) return answer({{"detail", "python3 unavailable: python timed out"}});
  if (ran->exit_code != 0)
    return answer({{"detail", sf::conversion_failure_detail(ran->err)}});
  auto parsed = parse_json(ran->out);
  const json out = parsed && parsed->is_object() ? *parsed : json::object();
  return answer({{"html", out.contains("html") && out["html"].is_string() ? out["html"] : json("")},
                 {"format", format},
                 {"rows", out.contains("rows") && out["rows"].is_number_unsigned() ? out["rows"] : json(0)}});
}

// The project folder a context request names (else the device's `project_dir` setting), through
// the path rule for `access`; it must be an existing folder. The refusal text otherwise.
Result<sf::AllowedPath> project_folder(std::string given, WorkspaceAccess access, const FilesDeps& deps) {
  given = std::string(text::trim(given));
  if (given.empty() && deps.db)
    given = std::string(text::trim(db::read_setting_row(*deps.db, 1, "project_dir").value_or("")));
  if (given.empty()) return fail("missing project_dir");
  auto allowed = sf::resolve_workspace_path(given, access, rule_of(deps));
  if (!allowed) return allowed;
  std::error_code ec;
  (void)fs::canonical(allowed->path(), ec);
  if (ec) return fail("project_dir does not exist or is not accessible: " + ec.message());
  if (!fs::is_directory(allowed->path(), ec)) return fail("project_dir must be a directory");
  return allowed;
}

http::Response context(const http::Request& request, const FilesDeps& deps) {
  const http::QueryParams query(request.query);
  auto allowed = project_folder(query.get("project_dir").value_or(""), WorkspaceAccess::read, deps);
  if (!allowed) return answer({{"ok", false}, {"error", allowed.error().message}});
  std::error_code ec;
  const fs::path file = allowed->path() / "SIVO.md";
  auto bytes = sf::read_regular_file(file, 1024 * 1024);
  const std::string content = bytes && text::is_valid_utf8(*bytes) ? *bytes : "";
  return answer({{"ok", true},
                 {"project_dir", allowed->text()},
                 {"path", file.string()},
                 {"exists", fs::exists(file, ec)},
                 {"content", content}});
}

http::Response write_context(const json& body, const http::Request&, const FilesDeps& deps) {
  auto text_of = [&body](const char* key) {
    return common::string_member(body, key).value_or("");
  };
  auto allowed = project_folder(text_of("project_dir"), WorkspaceAccess::write, deps);
  if (!allowed) return answer({{"ok", false}, {"error", allowed.error().message}});
  const std::string content = text_of("content");
  if (text::char_count(content) > 64000)
    return answer({{"ok", false}, {"error", "SIVO.md content is too large (max 64000 chars)"}});
  const fs::path file = allowed->path() / "SIVO.md";
  if (auto written = sf::write_file_atomic(file, content); !written)
    return answer({{"ok", false}, {"error", written.error().message}});
  return answer(
      {{"ok", true}, {"project_dir", allowed->text()}, {"path", file.string()}, {"bytes", content.size()}});
}

}  // namespace

server::RouteTable inspect_routes(const std::shared_ptr<const FilesDeps>& deps) {
  using common::with_deps;
  const auto access = server::RouteAccess::owner_sign_in;
  const common::PlainRow rows[] = {
      {"POST", "/api/lint", with_deps(deps, on_pool_with_body<lint>)},
      {"GET", "/files/read-sheet", with_deps(deps, on_pool<read_sheet>)},
      {"GET", "/api/project/context", with_deps(deps, on_pool<context>)},
      {"PUT", "/api/project/context", with_deps(deps, on_pool_with_body<write_context>)},
  };
  return common::rows_with_access(access, rows);
}

}  // namespace sivo::api::files
