#include "operator/run_gates/page_ship_gate.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 10> kBackendEntries = {
    "package.json", "server.js", "app.js",  "index.js", "main.js",
    "server.py",    "app.py",    "main.py", "wsgi.py",  "api.py"};

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

bool calls_local_api(std::string_view page_text) {
  const std::string lower = text::ascii_lower(page_text);
  for (const char quote : {'\'', '"', '`'}) {
    if (lower.find(std::string("fetch(") + quote + "/api") != std::string::npos) return true;
    if (lower.find(std::string(1, quote) + "/api/") != std::string::npos) return true;
  }
  return false;
}

ShipGateOutcome run_structural_ship_gate(const std::optional<fs::path>& artifact) {
  if (!artifact) return {};
  const std::string ext = text::ascii_lower(artifact->extension().string());
  if (ext != ".html" && ext != ".htm") return {};
  std::ifstream in(*artifact, std::ios::binary);
  if (!in) return {};
  std::ostringstream read;
  read << in.rdbuf();
  const std::string page = read.str();
  const fs::path folder = artifact->parent_path();
  if (const std::vector<std::string> missing = missing_local_refs(page, folder); !missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    std::string reason =
        "The page links to file(s) that were never created (" + list +
        "); its own links would 404. Create the missing file(s) before this can ship as done.";
    return {.reason = reason, .status = "partial", .fault = reason};
  }
  if (calls_local_api(page) && std::ranges::none_of(kBackendEntries, [&](std::string_view name) {
        return file_exists(folder / name);
      })) {
    const std::string reason =
        "The page calls a local /api route but no backend server was created to answer it (the fetch "
        "will 404). Create the backend that serves that route before this can ship as done.";
    return {.reason = reason, .status = "partial", .fault = reason};
  }
  return {};
}

}  // namespace sivo::operator_::run_gates
