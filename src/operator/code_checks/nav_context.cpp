#include "operator/code_checks/nav_context.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/env_table.h"
#include "core/json.h"
#include "core/text.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_checks/lsp_symbols.h"
#include "operator/code_checks/source_symbols.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDefs = 12;

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> nav_language(std::string_view ext) {
  const std::string e = text::ascii_lower(ext);
  if (e == "jsx") return "js";
  if (e == "tsx") return "ts";
  return language_of_extension(e);
}

// Parts of an identifier: split at characters other than letters and digits and at a change from
// lower to upper case; lower-cased, longer than two bytes.
std::vector<std::string> request_identifier_parts(std::string_view word) {
  std::vector<std::string> parts;
  std::string current;
  const auto flush = [&] {
    if (current.size() > 2) parts.push_back(text::ascii_lower(current));
    current.clear();
  };
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (!alnum(c) && static_cast<unsigned char>(c) < 0x80) {
      flush();
      continue;
    }
    if (i > 0 && c >= 'A' && c <= 'Z' && word[i - 1] >= 'a' && word[i - 1] <= 'z') flush();
    current += c;
  }
  flush();
  return parts;
}

void merge_def(NavFile& file, NavDef def) {
  for (auto& existing : file.defs) {
    if (existing.name == def.name) {
      existing.signature = std::move(def.signature);
      existing.line = def.line;
      existing.source = std::move(def.source);
      return;
    }
  }
  if (file.defs.size() < kMaxDefs) file.defs.push_back(std::move(def));
}

void add_name(NavFile& file, const std::string& name) {
  if (std::find(file.names.begin(), file.names.end(), name) == file.names.end()) file.names.push_back(name);
}

// A sidecar path: relative, no backslash, no "..", no root; "./" prefixes dropped; an existing
// regular file that stays inside the project.
std::optional<std::string> sidecar_path(const fs::path& project, std::string_view raw) {
  if (text::trim(raw).empty() || raw.starts_with('/') || raw.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view p = raw;
  while (p.starts_with("./")) p.remove_prefix(2);
  const fs::path rel(p);
  if (rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  const fs::path full = project / rel;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  const fs::path canonical_root = fs::weakly_canonical(project, ec);
  const fs::path canonical = fs::weakly_canonical(full, ec);
  if (ec || !canonical.string().starts_with(canonical_root.string() + "/")) return std::nullopt;
  return std::string(p);
}

std::map<std::string, NavFile> read_sidecar(const Env& env, const fs::path& project) {
  std::map<std::string, NavFile> files;
  const fs::path sidecar =
      env::non_blank(env, "SIVO_LSP_NAV_JSON").value_or((project / ".sivora" / "lsp_nav.json").string());
  std::string error;
  const auto bytes = read_check_file(sidecar, error);
  if (!bytes) return files;
  const auto parsed = parse_json(*bytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("symbols") || !(*parsed)["symbols"].is_array()) {
    return files;
  }
  const auto& symbols = (*parsed)["symbols"];
  for (size_t i = 0; i < symbols.size() && i < 240; ++i) {
    const auto& element = symbols[i];
    if (!element.is_object() || !element.contains("path") || !element["path"].is_string() ||
        !element.contains("name") || !element["name"].is_string()) {
      continue;
    }
    const auto path = sidecar_path(project, element["path"].get<std::string>());
    const auto name = leading_identifier(element["name"].get<std::string>());
    if (!path || !name) continue;
    uint64_t line = 1;
    if (element.contains("line") && element["line"].is_number_unsigned()) {
      line = std::clamp<uint64_t>(element["line"].get<uint64_t>(), 1, 200000);
    }
    std::string signature = *name;
    if (element.contains("signature") && element["signature"].is_string()) {
      signature = text::utf8_prefix_chars(text::trim(element["signature"].get<std::string>()), 180);
    }
    std::string lang =
        element.contains("lang") && element["lang"].is_string() ? element["lang"].get<std::string>() : "";
    static const std::set<std::string, std::less<>> kLanguages = {"py", "rs", "js",  "ts", "go",  "java",
                                                                  "rb", "c",  "cpp", "cs", "php", "swift"};
    if (!kLanguages.contains(lang)) {
      lang = nav_language(lowered_extension(*path)).value_or("txt");
    }
    auto [it, inserted] = files.try_emplace(*path, NavFile{*path, lang, {}, {}});
    add_name(it->second, *name);
    merge_def(it->second, NavDef{*name, signature, "lsp", line});
  }
  return files;
}

std::vector<NavFile> static_nav_files(const fs::path& root) {
  std::vector<NavFile> files;
  for (auto& scanned : extract_source_symbols(root)) {
    NavFile file{scanned.path, scanned.lang, scanned.names, {}};
    for (auto& s : scanned.symbols) file.defs.push_back({s.name, s.signature, "static", s.line});
    if (const auto lang = nav_language(lowered_extension(scanned.path))) file.lang = *lang;
    files.push_back(std::move(file));
  }
  return files;
}

std::string lowered_head(const fs::path& path, size_t chars) {
  std::string error;
  const auto bytes = read_check_file(path, error);
  if (!bytes) return "";
  return text::ascii_lower(text::utf8_prefix_chars(text::lossy_utf8(*bytes), chars));
}

size_t path_parts(std::string_view path) {
  size_t parts = 0;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::shared_ptr<const std::vector<NavFile>> NavScanCache::scan(const fs::path& canonical_root) {
  const auto now = clock_.steady_now();
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock())
    return std::make_shared<const std::vector<NavFile>>(static_nav_files(canonical_root));
  if (auto it = entries_.find(canonical_root);
      it != entries_.end() && now - it->second.at < std::chrono::seconds(120)) {
    return it->second.files;
  }
  lock.unlock();
  auto files = std::make_shared<const std::vector<NavFile>>(static_nav_files(canonical_root));
  lock.lock();
  entries_[canonical_root] = Entry{now, files};
  if (entries_.size() > 16) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  return files;
}

bool mentions_word(std::string_view haystack, std::string_view needle) {
  if (needle.size() < 2) return false;
  const std::string hay = text::ascii_lower(haystack);
  const std::string word = text::ascii_lower(needle);
  for (size_t at = hay.find(word); at != std::string::npos; at = hay.find(word, at + 1)) {
    const bool before = at > 0 && word_byte(hay[at - 1]);
    const bool after = at + word.size() < hay.size() && word_byte(hay[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

std::vector<std::string> request_terms(std::string_view request) {
  std::vector<std::string> terms;
  const auto add = [&terms](const std::string& term) {
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  };
  size_t i = 0;
  const auto word_char = [](char c) {
    return alnum(c) || c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < request.size()) {
    if (!word_char(request[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < request.size() && word_char(request[end])) ++end;
    std::string_view word = request.substr(i, end - i);
    i = end;
    while (!word.empty() && word.front() == '.') word.remove_prefix(1);
    while (!word.empty() && word.back() == '.') word.remove_suffix(1);
    if (word.size() <= 2) continue;
    const std::string lowered = text::ascii_lower(word);
    add(lowered);
    // The parts of the lower-cased word, split at what is not a letter or digit ("." and "_").
    std::string part;
    for (size_t k = 0; k <= lowered.size(); ++k) {
      if (k < lowered.size() && (alnum(lowered[k]) || static_cast<unsigned char>(lowered[k]) >= 0x80)) {
        part += lowered[k];
        continue;
      }
      if (text::char_count(part) >= 3) add(part);
      part.clear();
    }
  }
  return terms;
}

namespace {

// The project's code files: the static scan (cached) with what a language server's sidecar, or the
// symbols it is asked for, add to each.
std::vector<NavFile> merged_nav_files(const Env& env, NavScanCache& cache, const fs::path& project) {
  std::error_code ec;
  auto sidecar = read_sidecar(env, project);
  if (sidecar.empty()) {
    if (env::on(env, "SIVO_LSP_AUTOGEN")) {
      for (auto& scanned : collect_lsp_symbols(env, cache.clock(), project).files) {
        NavFile file{scanned.path, "rs", scanned.names, {}};
        for (auto& s : scanned.symbols) file.defs.push_back({s.name, s.signature, "lsp", s.line});
        sidecar.emplace(file.path, std::move(file));
      }
    }
  }
  fs::path canonical = fs::canonical(project, ec);
  if (ec) canonical = project;
  const auto scanned = cache.scan(canonical);
  std::vector<NavFile> merged = *scanned;
  for (auto& [path, side] : sidecar) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const NavFile& f) { return f.path == path; });
    if (it == merged.end()) {
      merged.push_back(side);
      continue;
    }
    for (const auto& name : side.names) {
      if (it->names.size() <= 11) add_name(*it, name);
    }
    for (const auto& def : side.defs) merge_def(*it, def);
  }
  return merged;
}

// The ranked project map of the files for the request, token-budgeted; empty when no file makes it.
std::string project_map_block(const fs::path& project, std::string_view request,
                              const std::vector<NavFile>& merged, const std::vector<std::string>& terms) {
  const std::string lowered_request = text::ascii_lower(request);
  std::vector<std::string> named;
  for (const auto& file : merged) {
    for (const auto& def : file.defs) {
      if (mentions_word(request, def.name) &&
          std::find(named.begin(), named.end(), def.name) == named.end()) {
        named.push_back(def.name);
      }
    }
  }

  struct Ranked {
    const NavFile* file;
    int64_t rank;
    std::string reasons;
  };
  std::vector<Ranked> ranked;
  for (const auto& file : merged) {
    int64_t points = 0;
    std::set<std::string> reasons;
    const std::string lowered_path = text::ascii_lower(file.path);
    if (lowered_request.find(lowered_path) != std::string::npos ||
        lowered_request.find(text::ascii_lower(file_name_of(file.path))) != std::string::npos) {
      points += 80;
      reasons.insert("named-path");
    }
    if (std::any_of(file.defs.begin(), file.defs.end(),
                    [&](const NavDef& d) { return mentions_word(request, d.name); })) {
      points += 60;
      reasons.insert("named-symbol");
    }
    if (!named.empty()) {
      const std::string head = lowered_head(project / file.path, 60000);
      if (std::any_of(named.begin(), named.end(),
                      [&](const std::string& n) { return mentions_word(head, n); })) {
        points += 24;
        reasons.insert("references-named-symbol");
      }
    }
    std::set<std::string> own_parts;
    for (const auto& part : request_identifier_parts(file.path)) own_parts.insert(part);
    for (const auto& name : file.names) {
      for (const auto& part : request_identifier_parts(name)) own_parts.insert(part);
    }
    for (const auto& term : terms) {
      if (lowered_path.find(term) != std::string::npos) {
        points += 8;
        reasons.insert("path-term");
      }
      if (std::any_of(file.names.begin(), file.names.end(), [&](const std::string& n) {
            return text::ascii_lower(n).find(term) != std::string::npos;
          })) {
        points += 10;
        reasons.insert("symbol-term");
      }
      if (own_parts.contains(term)) {
        points += 7;
        reasons.insert("identifier-term");
      }
    }
    const int64_t rank = points + (file.names.empty() ? 0 : 2) - static_cast<int64_t>(path_parts(file.path));
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : "+") + r;
    ranked.push_back({&file, rank, joined.empty() ? "repo-shape" : joined});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.file->path < b.file->path;
  });
  std::string lines;
  size_t written = 0;
  for (const auto& r : ranked) {
    if (written >= 40 || lines.size() > 2099) break;
    std::string line = "- " + r.file->path + " [rank=" + std::to_string(r.rank) + ", " + r.reasons + "]";
    if (!r.file->names.empty()) {
      line += " — ";
      for (size_t i = 0; i < r.file->names.size(); ++i) line += (i ? ", " : "") + r.file->names[i];
    }
    line += "\n";
    if (written > 0 && lines.size() + line.size() > 2100) break;
    lines += line;
    ++written;
  }
  if (written == 0) return "";
  return "PROJECT MAP — " + std::to_string(merged.size()) +
         " code file(s), ranked and token-budgeted for this task. Use these EXACT "
         "paths and symbol names; prefer "
         "high-rank files first; import from real modules listed here; do NOT invent "
         "files or functions that aren't "
         "here.\n" +
         lines;
}

// The definitions the request's words point at and their references, within the limit; empty when
// none scores.
std::string definitions_block(const fs::path& project, std::string_view request,
                              const std::vector<NavFile>& merged, const std::vector<std::string>& terms,
                              size_t limit) {
  struct Scored {
    const NavFile* file;
    const NavDef* def;
    int64_t score;
  };
  std::vector<Scored> scored;
  for (const auto& file : merged) {
    const std::string lowered_path = text::ascii_lower(file.path);
    for (const auto& def : file.defs) {
      int64_t score = mentions_word(request, def.name) ? 20 : 0;
      const std::string lowered_name = text::ascii_lower(def.name);
      for (const auto& term : terms) {
        if (lowered_name.find(term) != std::string::npos || term.find(lowered_name) != std::string::npos)
          score += 8;
        if (lowered_path.find(term) != std::string::npos) score += 3;
      }
      if (def.source == "lsp") score += 5;
      score -= static_cast<int64_t>(path_parts(file.path));
      if (score > 0) scored.push_back({&file, &def, score});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.file->path != b.file->path) return a.file->path < b.file->path;
    return a.def->line < b.def->line;
  });
  scored.erase(std::unique(scored.begin(), scored.end(),
                           [](const Scored& a, const Scored& b) {
                             return a.file->path == b.file->path && a.def->name == b.def->name;
                           }),
               scored.end());
  std::string nav;
  if (!scored.empty()) {
    nav =
        "SEMANTIC NAV CONTEXT (LSP-backed when sidecar data exists; static fallback otherwise): definitions "
        "and "
        "references are anchors, not file dumps. Use read_file only for the exact ranges you "
        "need.\nDefinitions:\n";
    std::vector<std::string> listed;
    for (const auto& s : scored) {
      if (listed.size() >= 8) break;
      const std::string line = "- " + s.def->name + " @ " + s.file->path + ":" + std::to_string(s.def->line) +
                               " [" + s.file->lang + "/" + s.def->source + "] — " + s.def->signature + "\n";
      if (nav.size() + line.size() > limit) break;
      nav += line;
      listed.push_back(s.def->name);
    }
    if (listed.empty()) {
      nav.clear();
    } else {
      nav += "References (capped):\n";
      std::set<std::string> seen;
      bool full = false;
      for (size_t n = 0; n < listed.size() && n < 4 && !full; ++n) {
        const std::string lowered_name = text::ascii_lower(listed[n]);
        std::vector<std::string> refs;
        for (const auto& file : merged) {
          if (refs.size() >= 8) break;
          std::string error;
          const auto bytes = read_check_file(project / file.path, error);
          if (!bytes) continue;
          const std::string body = text::lossy_utf8(*bytes);
          uint64_t number = 0;
          for (const auto raw : text::split_lines(body)) {
            if (++number > 2000 || refs.size() >= 8) break;
            const auto trimmed = text::trim(raw);
            if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) continue;
            if (mentions_word(text::ascii_lower(raw), lowered_name)) {
              refs.push_back(file.path + ":" + std::to_string(number) + " — " +
                             text::utf8_prefix_chars(trimmed, 120));
            }
          }
        }
        for (const auto& ref : refs) {
          if (!seen.insert(ref).second) continue;
          const std::string line = "- " + listed[n] + ": " + ref + "\n";
          if (nav.size() + line.size() > limit) {
            full = true;
            break;
          }
          nav += line;
        }
      }
    }
  }
  return nav;
}

}  // namespace

std::string build_semantic_nav_context(const Env& env, NavScanCache& cache, const fs::path& project,
                                       std::string_view request) {
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return "";
  const std::vector<NavFile> merged = merged_nav_files(env, cache, project);
  if (merged.empty()) return "";
  const auto terms = request_terms(request);
  const std::string map_block = project_map_block(project, request, merged, terms);
  if (map_block.empty()) return "";
  const size_t limit = std::min<size_t>(2200, map_block.size() >= 4800 ? 0 : 4800 - map_block.size());
  const std::string nav = definitions_block(project, request, merged, terms, limit);
  return nav.empty() ? map_block : map_block + "\n\n" + nav;
}

}  // namespace sivo::operator_::code_checks
