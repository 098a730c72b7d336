#include "operator/gates/ship_gate.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace sivo::operator_::gates {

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

std::vector<std::string> missing_local_refs(std::string_view page_text, const fs::path& folder) {
  std::vector<std::string> missing;
  const std::string lower = text::ascii_lower(page_text);
  for (const std::string_view attribute : {"xlink:href=", "href=", "src="}) {
    for (size_t at = lower.find(attribute); at != std::string::npos; at = lower.find(attribute, at + 1)) {
      // "href=" inside "xlink:href=" is the same reference.
      if (attribute == "href=" && at >= 6 && lower.compare(at - 6, 6, "xlink:") == 0) continue;
      const size_t open = at + attribute.size();
      if (open >= page_text.size() || (page_text[open] != '"' && page_text[open] != '\'')) continue;
      const size_t close = page_text.find(page_text[open], open + 1);
      if (close == std::string_view::npos) continue;
      std::string value(text::trim(page_text.substr(open + 1, close - open - 1)));
      const std::string v = text::ascii_lower(value);
      static constexpr std::array<std::string_view, 8> kOutside = {
          "http:", "https:", "//", "data:", "mailto:", "tel:", "javascript:", "#"};
      if (value.empty() ||
          std::ranges::any_of(kOutside, [&](std::string_view p) { return v.starts_with(p); }))
        continue;
      value = value.substr(0, value.find_first_of("?#"));
      const std::string ext = text::ascii_lower(fs::path(value).extension().string());
      if (ext != ".css" && ext != ".js" && ext != ".mjs" && ext != ".html" && ext != ".htm") continue;
      const fs::path target = value.starts_with('/') ? folder / value.substr(1) : folder / value;
      if (!file_exists(target) && std::ranges::find(missing, value) == missing.end()) missing.push_back(value);
    }
  }
  return missing;
}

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
    return {.reason = "The page links to file(s) that were never created (" + list +
                      "); its own links would 404. Create the missing file(s) before this can ship as done.",
            .status = "partial"};
  }
  if (calls_local_api(page) &&
      std::ranges::none_of(kBackendEntries, [&](std::string_view name) { return file_exists(folder / name); }))
    return {.reason =
                "The page calls a local /api route but no backend server was created to answer it (the fetch "
                "will 404). Create the backend that serves that route before this can ship as done.",
            .status = "partial"};
  return {};
}

}  // namespace sivo::operator_::gates
