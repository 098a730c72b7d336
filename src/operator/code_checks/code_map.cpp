#include "operator/code_checks/code_map.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>

#include "core/text.h"
#include "core/time.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_checks/file_readers.h"
#include "screens/protected_paths.h"

namespace sivo::operator_::code_checks {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 14> kSkippedDirs = {
    ".git",        "target", "node_modules", "dist", "build",       ".next",  ".cache",
    "__pycache__", ".venv",  "venv",         "tmp",  "screenshots", "models", "ComfyUI"};
constexpr std::array<std::string_view, 23> kExtensions = {
    "rs",  "js",  "ts", "jsx",  "tsx", "py",    "html", "css", "md",  "toml", "json", "yaml",
    "yml", "sql", "sh", "java", "kt",  "swift", "go",   "c",   "cpp", "h",    "hpp"};
constexpr std::string_view kCredentialWords[] = {"password", "secret", "api_key", "apikey", "token"};
constexpr size_t kMaxFiles = 4000;
constexpr uintmax_t kMaxFileBytes = 8'000'000;

bool one_of(std::string_view value, auto&& options) {
  return std::ranges::find(options, value) != std::end(options);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct Prefix {
  std::string_view text;
  std::string_view kind;
};

std::vector<json> symbols_of(std::string_view ext, std::string_view text) {
  static constexpr Prefix kRust[] = {
      {"pub async fn ", "function"}, {"async fn ", "function"}, {"pub fn ", "function"}, {"fn ", "function"},
      {"pub struct ", "struct"},     {"struct ", "struct"},     {"pub enum ", "enum"},   {"enum ", "enum"},
      {"pub trait ", "trait"},       {"trait ", "trait"},       {"impl ", "impl"}};
  static constexpr Prefix kScript[] = {{"export async function ", "function"},
                                       {"export function ", "function"},
                                       {"async function ", "function"},
                                       {"function ", "function"},
                                       {"export class ", "class"},
                                       {"class ", "class"},
                                       {"const ", "binding"},
                                       {"let ", "binding"}};
  static constexpr Prefix kPython[] = {{"def ", "function"}, {"async def ", "function"}, {"class ", "class"}};
  std::span<const Prefix> prefixes;
  if (ext == "rs")
    prefixes = kRust;
  else if (one_of(ext, std::array<std::string_view, 4>{"js", "ts", "jsx", "tsx"}))
    prefixes = kScript;
  else if (ext == "py")
    prefixes = kPython;
  std::vector<json> out;
  if (prefixes.empty()) return out;
  size_t number = 0;
  for (const auto raw : text::split_lines(text)) {
    ++number;
    if (out.size() >= 80) break;
    const auto line = text::trim(raw);
    for (const auto& prefix : prefixes) {
      if (!line.starts_with(prefix.text)) continue;
      auto rest = line.substr(prefix.text.size());
      const size_t end = rest.find_first_of("(:;<={ \t");
      auto name = rest.substr(0, end);
      while (!name.empty() && !is_name_char(name.front())) name.remove_prefix(1);
      while (!name.empty() && !is_name_char(name.back())) name.remove_suffix(1);
      if (!name.empty() && name.size() <= 80)
        out.push_back({{"name", std::string(name)}, {"kind", std::string(prefix.kind)}, {"line", number}});
      break;
    }
  }
  return out;
}

std::string trim_chars(std::string_view s, std::string_view chars) {
  const size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(chars) - begin + 1));
}

// An import text that could carry a credential (a word of the credential rule, or an address with
// a user part) is left out: the map names where secrets may be, never what they are.
bool may_carry_credential(std::string_view import) {
  const std::string lowered = text::ascii_lower(import);
  for (const auto word : kCredentialWords)
    if (lowered.find(word) != std::string::npos) return true;
  const size_t scheme = lowered.find("://");
  return scheme != std::string::npos && lowered.find('@', scheme) != std::string::npos;
}

std::vector<std::string> imports_of(std::string_view ext, std::string_view text) {
  std::vector<std::string> out;
  const bool script = one_of(ext, std::array<std::string_view, 4>{"js", "ts", "jsx", "tsx"});
  for (const auto raw : text::split_lines(text)) {
    if (out.size() >= 40) break;
    const auto line = text::trim(raw);
    std::string found;
    if (ext == "rs") {
      if (line.starts_with("mod ")) {
        const auto rest = line.substr(4);
        found = std::string(rest.substr(0, rest.find(';')));
      } else if (line.starts_with("use crate::")) {
        const auto rest = line.substr(11);
        found = std::string(rest.substr(0, rest.find_first_of(":;{")));
      }
    } else if (script) {
      if (line.starts_with("import ") && line.find(" from ") != std::string_view::npos) {
        found = trim_chars(line.substr(line.find(" from ") + 6), " \"';");
      } else if (const size_t at = line.find("require("); at != std::string_view::npos) {
        const auto rest = line.substr(at + 8);
        found = trim_chars(rest.substr(0, rest.find(')')), " \"'");
      }
    } else if (ext == "py") {
      if (line.starts_with("from ")) {
        const auto rest = text::trim(line.substr(5));
        found = std::string(rest.substr(0, rest.find_first_of(" \t")));
      } else if (line.starts_with("import ")) {
        const auto rest = line.substr(7);
        found = std::string(rest.substr(0, rest.find_first_of(" ,")));
      }
    }
    found = std::string(text::trim(found));
    if (!found.empty() && found.size() <= 120 && !may_carry_credential(found))
      out.push_back(std::move(found));
  }
  return out;
}

// The risk labels in rule order; the credential rule also gives the lines where its words stand.
json risks_of(std::string_view text, std::vector<uint64_t>& credential_lines) {
  const std::string lowered = text::ascii_lower(text);
  json risks = json::array();
  bool credential = false;
  for (const auto word : kCredentialWords) credential = credential || lowered.find(word) != std::string::npos;
  if (credential) {
    risks.push_back("credential-looking text");
    uint64_t number = 0;
    for (const auto line : text::split_lines(lowered)) {
      ++number;
      for (const auto word : kCredentialWords) {
        if (line.find(word) != std::string_view::npos) {
          if (credential_lines.size() < 20) credential_lines.push_back(number);
          break;
        }
      }
    }
  }
  if (lowered.find(".unwrap()") != std::string::npos || lowered.find(".expect(") != std::string::npos)
    risks.push_back("panic risk");
  if (lowered.find("todo") != std::string::npos || lowered.find("fixme") != std::string::npos)
    risks.push_back("follow-up marker");
  return risks;
}

std::string import_stem(std::string_view import) {
  std::string_view s = import;
  while (!s.empty() && (s.back() == '.' || s.back() == '/' || s.back() == ':')) s.remove_suffix(1);
  const size_t cut = s.find_last_of("./:");
  return text::ascii_lower(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

}  // namespace

std::variant<json, std::string> scan_project_code_map(const fs::path& path,
                                                      const std::vector<fs::path>& roots) {
  std::error_code ec;
  fs::path root = fs::canonical(path, ec);
  if (ec) return "Could not read that folder: " + ec.message();
  if (!fs::is_directory(root, ec)) {
    if (!root.has_parent_path() || root.parent_path() == root)
      return std::string("Could not find the parent folder for that file.");
    root = root.parent_path();
  }
  bool inside = false;
  for (const auto& allowed : roots) inside = inside || path_is_within(root, allowed);
  if (!inside) return std::string("That folder is outside the workspace, so I did not scan it.");
  if (screens::classify_sensitive_path(root.string()))
    return std::string("That path looks sensitive, so I did not scan it.");

  json nodes = json::array(), edges = json::array(), hotspots = json::array();
  std::set<std::string> layers, folders;
  std::vector<std::pair<std::string, std::string>> stems;  // (stem, relative path) in scan order
  size_t files = 0, symbols_total = 0, lines_total = 0, risks_total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(status)) {
      if (one_of(name, kSkippedDirs)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    if (files >= kMaxFiles) break;
    const std::string ext = lowered_extension(it->path());
    if (!one_of(ext, kExtensions) || screens::classify_sensitive_path(it->path().string())) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (size_ec || size > kMaxFileBytes) continue;
    std::string read_error;
    const auto bytes = read_check_file(it->path(), read_error);
    if (!bytes || !text::is_valid_utf8(*bytes)) continue;
    ++files;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "root" : rel.substr(0, slash);
    const std::string layer = rel.substr(0, rel.find('/'));
    layers.insert(layer);
    if (folders.insert(folder).second) {
      nodes.push_back({{"id", "dir:" + folder},
                       {"type", "directory"},
                       {"name", folder == "root" ? "root" : folder.substr(folder.rfind('/') + 1)},
                       {"path", folder},
                       {"layer", layer},
                       {"summary", "Folder grouping from the scan."}});
    }
    const auto symbols = symbols_of(ext, *bytes);
    const auto imports = imports_of(ext, *bytes);
    std::vector<uint64_t> credential_lines;
    const json risks = risks_of(*bytes, credential_lines);
    const size_t lines = text::split_lines(*bytes).size();
    symbols_total += symbols.size();
    lines_total += lines;
    risks_total += risks.size();
    const std::string file_id = "file:" + rel;
    edges.push_back({{"from", "dir:" + folder}, {"to", file_id}, {"kind", "contains"}});
    for (size_t i = 0; i < symbols.size() && i < 18; ++i) {
      const std::string symbol_id = "sym:" + rel + ":" + symbols[i]["name"].get<std::string>();
      edges.push_back({{"from", file_id}, {"to", symbol_id}, {"kind", "defines"}});
      nodes.push_back({{"id", symbol_id},
                       {"type", "symbol"},
                       {"name", symbols[i]["name"]},
                       {"path", rel},
                       {"kind", symbols[i].value("kind", "symbol")},
                       {"line", symbols[i].value("line", 0)},
                       {"layer", layer},
                       {"summary", "Named symbol extracted from source text."}});
    }
    if (symbols.size() > 35 || lines > 650 || !risks.empty()) {
      json hotspot = {{"path", rel}, {"lines", lines}, {"symbol_count", symbols.size()}, {"risks", risks}};
      if (!credential_lines.empty()) hotspot["credential_lines"] = credential_lines;
      hotspots.push_back(std::move(hotspot));
    }
    json file = {{"id", file_id},
                 {"type", "file"},
                 {"name", it->path().filename().string()},
                 {"path", rel},
                 {"ext", ext},
                 {"layer", layer},
                 {"lines", lines},
                 {"symbol_count", symbols.size()},
                 {"imports", imports},
                 {"symbols", symbols},
                 {"risks", risks},
                 {"summary", "Source file scanned locally by Sivo."}};
    if (!credential_lines.empty()) file["credential_lines"] = credential_lines;
    nodes.push_back(std::move(file));
    const std::string stem = text::ascii_lower(it->path().stem().string());
    stems.emplace_back(stem, rel);
  }
  for (const auto& node : nodes) {
    if (node.value("type", "") != "file") continue;
    const auto& imports = node["imports"];
    for (size_t i = 0; i < imports.size() && i < 12; ++i) {
      const std::string stem = import_stem(imports[i].get<std::string>());
      if (stem.size() <= 1) continue;
      const auto target = std::ranges::find_if(stems, [&](const auto& s) { return s.first == stem; });
      if (target != stems.end() && target->second != node["path"].get<std::string>())
        edges.push_back({{"from", node["id"]}, {"to", "file:" + target->second}, {"kind", "imports"}});
    }
  }
  std::vector<json> ranked(hotspots.begin(), hotspots.end());
  std::ranges::stable_sort(ranked, std::greater<>{}, [](const json& h) {
    return h["lines"].get<uint64_t>() + 20 * h["symbol_count"].get<uint64_t>();
  });
  if (ranked.size() > 16) ranked.resize(16);
  json document = {{"schema", "sivo-understand-anything-v1"},
                   {"root", root.string()},
                   {"stats",
                    {{"files", files},
                     {"symbols", symbols_total},
                     {"lines", lines_total},
                     {"risk_flags", risks_total},
                     {"nodes", nodes.size()},
                     {"edges", edges.size()}}},
                   {"layers", json(std::vector<std::string>(layers.begin(), layers.end()))},
                   {"nodes", std::move(nodes)},
                   {"edges", std::move(edges)},
                   {"hotspots", json(ranked)},
                   {"generated_at", utc_now_rfc3339(std::chrono::system_clock::now())}};
  return document;
}

std::vector<std::string> hotspot_report_lines(const json& hotspots) {
  std::vector<std::string> out;
  if (!hotspots.is_array()) return out;
  auto number = [](const json& h, const char* key) {
    return h.contains(key) && h[key].is_number_unsigned() ? h[key].get<uint64_t>() : uint64_t{0};
  };
  for (const auto& h : hotspots) {
    if (!h.is_object() || !h.contains("path") || !h["path"].is_string()) continue;
    out.push_back("- `" + h["path"].get<std::string>() + "` — " + std::to_string(number(h, "lines")) +
                  " lines, " + std::to_string(number(h, "symbol_count")) + " symbols");
  }
  return out;
}

}  // namespace sivo::operator_::code_checks
