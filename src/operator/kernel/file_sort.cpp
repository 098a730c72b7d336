#include "operator/kernel/file_sort.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/kernel_words.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"
#include "operator/text/word_text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDepth = 7;

struct Kind {
  std::string_view name;
  std::vector<std::string_view> triggers;
  std::vector<std::string> extensions;
};

const std::vector<Kind>& kinds_table() {
  static const std::vector<Kind> table = {
      {"video", {"video", "movie", "clip"}, {"mp4", "mov", "mkv", "avi", "webm", "m4v"}},
      {"photo", {"photo", "picture", "image"}, {"jpg", "jpeg", "png", "gif", "heic", "webp"}},
      {"document", {"document", " docs"}, {"pdf", "docx", "doc", "txt", "md"}},
      {"music file", {"music", "song", "audio"}, {"mp3", "wav", "flac", "m4a", "aac"}},
  };
  return table;
}

constexpr std::array<std::string_view, 21> kNamedExtensions = {
    "pdf", "jpg",  "png", "mp4", "gif", "webp", "heic", "mov",  "mkv", "avi", "webm",
    "m4v", "docx", "doc", "txt", "md",  "mp3",  "wav",  "flac", "m4a", "aac"};

// The punctuation a word may carry around a folder name, the wide and CJK forms included.
std::string_view trim_punctuation(std::string_view word) {
  static constexpr std::array<std::string_view, 30> kMarks = {
      ".",  "\"", "'",  "`", "«", "»", "‘", "’", "“", "”", "‹", "›", "「", "」", "『",
      "』", "＂", "＇", ",", ";", ":", "?", "!", "(", ")", "[", "]", "、", "。", "，"};
  static constexpr std::array<std::string_view, 4> kMoreMarks = {"：", "；", "？", "！"};
  bool changed = true;
  while (changed && !word.empty()) {
    changed = false;
    auto strip = [&](std::string_view mark) {
      if (word.starts_with(mark)) word.remove_prefix(mark.size()), changed = true;
      if (word.ends_with(mark)) word.remove_suffix(mark.size()), changed = true;
    };
    for (auto m : kMarks) strip(m);
    for (auto m : kMoreMarks) strip(m);
  }
  return word;
}

// The request's path-free words name a way of sorting files: copy, collect, gather, move, or put
// them / all / every.
bool names_sort_verb(std::string_view words) {
  static constexpr std::array<std::string_view, 7> kVerbs = {"copy",     "collect", "gather",   "move",
                                                             "put them", "put all", "put every"};
  return std::ranges::any_of(kVerbs, [&](std::string_view v) { return contains(words, v); });
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The existing folders the request names, as written (case kept), without repeats.
std::vector<std::string> named_folders(std::string_view core) {
  std::vector<std::string> out, seen;
  for (const auto word : text::split_whitespace(core)) {
    const std::string_view w = trim_punctuation(word);
    if (w.size() < 4 || w.find_first_of("/\\") == std::string_view::npos || !is_dir(fs::path(w))) continue;
    std::string folder = normalize_absolute_path(w);
    std::string lower = text::ascii_lower(folder);
    if (std::ranges::find(seen, lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.push_back(std::move(folder));
  }
  return out;
}

struct SortFolders {
  fs::path source;       // an existing folder
  fs::path destination;  // may not exist yet
};

std::string lower_normal(const fs::path& p) { return text::ascii_lower(normalize_absolute_path(p.string())); }

void collect(const fs::path& folder, const std::vector<std::string>& extensions,
             const std::string& lower_dest, size_t depth, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  for (const auto& entry : entries) {
    if (lower_normal(entry.path()).starts_with(lower_dest)) continue;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec)) continue;  // a link is not followed out of the folder
    if (entry.is_directory(type_ec)) {
      if (depth < kMaxDepth) collect(entry.path(), extensions, lower_dest, depth + 1, out);
      continue;
    }
    if (!entry.is_regular_file(type_ec)) continue;
    std::string ext = entry.path().extension().string();
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (std::ranges::any_of(extensions, [&](const std::string& e) { return text::ascii_iequals(e, ext); }))
      out.push_back(entry.path());
  }
}

}  // namespace

std::string path_free_words(std::string_view text) { return request_word_text(text); }

std::optional<std::string> folder_candidate(std::string_view word, std::string_view lower_source) {
  const std::string_view w = trim_punctuation(word);
  if (w.size() <= 3 || w.find_first_of("/\\") == std::string_view::npos) return std::nullopt;
  std::string path = normalize_absolute_path(w);
  if (text::ascii_lower(path) == lower_source) return std::nullopt;
  // A name ending in a short extension is a file, not a folder.
  const size_t slash = path.find_last_of('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = last.substr(dot + 1);
    if (!ext.empty() && ext.size() <= 5 &&
        std::ranges::all_of(ext, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      return std::nullopt;
  }
  return path;
}

namespace {

// The kind the direct sort names its files by: a category word first, else a named extension.
std::optional<std::pair<std::string, std::vector<std::string>>> sort_kind(std::string_view words,
                                                                           std::string_view lower) {
  for (const auto& kind : kinds_table())
    if (std::ranges::any_of(kind.triggers, [&](std::string_view t) { return contains(words, t); }))
      return std::pair{std::string(kind.name), kind.extensions};
  for (const auto ext : kNamedExtensions) {
    const std::string dotted = "." + std::string(ext);
    for (size_t at = lower.find(dotted); at != std::string::npos; at = lower.find(dotted, at + 1)) {
      const size_t after = at + dotted.size();
      if (after == lower.size() || std::isalnum(static_cast<unsigned char>(lower[after])) == 0)
        return std::pair{std::string(ext), std::vector<std::string>{std::string(ext)}};
    }
  }
  return std::nullopt;
}

// The source and destination a request names: the first existing folder it names is the source;
// the destination is the folder after "into", "to" and the like, a line that is itself a path, a
// folder under the source named by the request (or for the kind, as "videos"), or the last named
// folder. `kind` names that default folder.
std::optional<SortFolders> read_sort_folders(std::string_view core, const std::string& kind) {
  const std::string lower = text::ascii_lower(core);
  const std::vector<std::string> folders = named_folders(core);
  if (folders.empty()) return std::nullopt;
  const fs::path source = folders.front();
  const std::string lower_source = text::ascii_lower(folders.front());

  std::optional<std::string> destination;
  const std::vector<std::string_view> core_words = text::split_whitespace(core);
  static constexpr std::array<std::string_view, 5> kInto = {"into", "to", "in", "under", "inside"};
  for (size_t i = 0; !destination && i + 1 < core_words.size(); ++i)
    if (std::ranges::find(kInto, text::ascii_lower(core_words[i])) != kInto.end())
      destination = folder_candidate(core_words[i + 1], lower_source);
  if (!destination) {
    const std::string_view before = std::string_view(core).substr(0, core.find("[Desktop context]"));
    std::vector<std::string> lines;
    // Only a line that is itself a path: a sentence that mentions one names no folder.
    auto rooted = [](std::string_view l) {
      return l.starts_with('/') || l.starts_with("~/") ||
             (l.size() > 2 && std::isalpha(static_cast<unsigned char>(l[0])) != 0 && l[1] == ':' &&
              (l[2] == '/' || l[2] == '\\'));
    };
    for (const auto line : text::split_lines(before)) {
      const std::string_view l = text::trim(line);
      if (!rooted(l)) continue;
      if (auto c = folder_candidate(l, lower_source); c && std::ranges::find(lines, *c) == lines.end())
        lines.push_back(*c);
    }
    if (lines.size() == 1) destination = lines.front();
  }
  if (!destination && folders.size() == 1) {
    static constexpr std::array<std::string_view, 8> kStop = {"a",    "the",  "new",  "into",
                                                              "that", "this", "same", "one"};
    const std::vector<std::string_view> lower_words = text::split_whitespace(lower);
    std::string name;
    for (size_t i = 1; i < lower_words.size() && name.empty(); ++i) {
      if (lower_words[i] != "folder" && lower_words[i] != "directory" && lower_words[i] != "subfolder")
        continue;
      std::string_view prev = lower_words[i - 1];
      while (!prev.empty() && std::isalnum(static_cast<unsigned char>(prev.front())) == 0)
        prev.remove_prefix(1);
      while (!prev.empty() && std::isalnum(static_cast<unsigned char>(prev.back())) == 0)
        prev.remove_suffix(1);
      if (!prev.empty() && std::ranges::find(kStop, prev) == kStop.end()) name = std::string(prev);
    }
    if (name.empty()) name = kind + "s";
    std::error_code ec;
    std::vector<fs::path> subfolders;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      if (std::error_code t; it->is_directory(t)) subfolders.push_back(it->path());
    std::ranges::sort(subfolders);
    for (const auto& sub : subfolders)
      if (contains(text::ascii_lower(sub.filename().string()), name)) {
        destination = sub.string();
        break;
      }
    if (!destination) destination = (source / name).string();
  }
  if (!destination) destination = folders.back();
  return SortFolders{source, *destination};
}


}  // namespace

std::optional<FileSortPlan> plan_file_sort_effect(std::string_view goal) {
  const std::string_view core = goal;
  const std::string lower = text::ascii_lower(core);
  const std::string words = path_free_words(lower);
  if (!names_sort_verb(words)) return std::nullopt;
  auto kind = sort_kind(words, lower);
  if (!kind) return std::nullopt;
  FileSortPlan plan;
  plan.kind = std::move(kind->first);
  plan.extensions = std::move(kind->second);
  plan.move = contains(words, "move ") || contains(words, "put them") || contains(words, "put all") ||
              contains(words, "put every");
  std::optional<SortFolders> folders = read_sort_folders(core, plan.kind);
  if (!folders) return std::nullopt;
  plan.source = std::move(folders->source);
  plan.destination = std::move(folders->destination);
  return plan;
}

std::optional<FileSortResult> run_direct_file_sort(const FileSortPlan& plan) {
  std::vector<fs::path> files;
  collect(plan.source, plan.extensions, lower_normal(plan.destination), 0, files);
  if (files.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(plan.destination, ec);
  if (ec || !is_dir(plan.destination)) return std::nullopt;

  FileSortResult result;
  std::vector<std::string> former;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    fs::path target = plan.destination / name;
    for (int n = 2; fs::exists(target, ec); ++n)
      target = plan.destination /
               (file.stem().string() + " (" + std::to_string(n) + ")" + file.extension().string());
    bool placed = false;
    if (plan.move) {
      fs::rename(file, target, ec);
      placed = !ec;
      if (!placed) {
        std::error_code copy_ec, remove_ec;
        placed = fs::copy_file(file, target, copy_ec) && !copy_ec && fs::remove(file, remove_ec);
      }
    } else {
      std::error_code copy_ec;
      placed = fs::copy_file(file, target, copy_ec) && !copy_ec;
    }
    if (!placed) {
      log::out("[Operator] effect: could not place " + file.string() + " -> " + target.string());
      return std::nullopt;
    }
    std::error_code time_ec;
    fs::last_write_time(target, fs::file_time_type::clock::now(), time_ec);
    result.placed.push_back(normalize_absolute_path(target.string()));
    former.push_back(name);
  }
  const std::vector<std::string> renamed = output_name_change_notes(result.placed, former);
  const std::string verb = plan.move ? "moved" : "copied";
  const fs::path real = fs::canonical(plan.destination, ec);
  std::string where = strip_verbatim_path_prefix(ec ? plan.destination.string() : real.string());
  std::ranges::replace(where, '\\', '/');
  std::string names;
  for (const auto& n : former) names += (names.empty() ? "" : ", ") + n;
  result.summary =
      verb + " " + std::to_string(former.size()) + " " + plan.kind + " into " + where + ": " + names;
  if (!renamed.empty()) {
    std::string lines;
    for (const auto& l : renamed) lines += (lines.empty() ? "" : "; ") + l;
    result.summary += "\nrenamed on arrival: " + lines;
  }
  log::out("[Operator] effect done directly: " + verb + " " + std::to_string(former.size()) +
           " file(s) into " + where);
  return result;
}

namespace {

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::any_of(names, [&](const std::string& n) { return text::ascii_iequals(n, name); });
}

std::string last_component(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? path : name;
}

// The files of the kinds in the folder and up to six levels of sub-folders.
std::vector<fs::path> kind_files(const fs::path& folder, const std::vector<std::string>& kinds) {
  std::vector<fs::path> out;
  collect(folder, kinds, "\x01", 1, out);  // no path begins with the control character
  return out;
}

}  // namespace

std::optional<FileSortCheck> parse_file_sort_request(std::string_view goal) {
  // Only the person's request is read: the folders and words of a brief above its heading are not.
  const std::string request = strip_operator_request_heading(goal);
  const std::string_view core = request;
  const std::string lower = text::ascii_lower(core);
  const std::string words = path_free_words(lower);
  if (!names_sort_verb(words)) return std::nullopt;
  std::vector<std::string> kinds;
  for (const std::string_view ext :
       {".jpg", ".jpeg", ".png", ".gif", ".pdf", ".csv", ".txt", ".md", ".mp3", ".mp4", ".json"}) {
    if (!contains(lower, ext)) continue;
    kinds = ext == ".jpg" || ext == ".jpeg" ? std::vector<std::string>{"jpg", "jpeg"}
                                            : std::vector<std::string>{std::string(ext.substr(1))};
    break;
  }
  if (kinds.empty())
    for (const auto& kind : kinds_table())
      if (std::ranges::any_of(kind.triggers, [&](std::string_view t) { return contains(words, t); })) {
        kinds = kind.extensions;
        break;
      }
  if (kinds.empty()) return std::nullopt;
  const bool move = contains(words, "move ") || contains(words, "move all") || contains(words, "put them") ||
                    contains(words, "put all");

  std::vector<std::string> folders;
  for (const auto word : text::split_whitespace(core)) {
    const std::string_view w = text::strip_chars(word, "\"'(),.:;`");
    if (w.size() <= 3 || w.find_first_of("/\\") == std::string_view::npos) continue;
    std::string folder = normalize_absolute_path(w);
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  }
  // With one folder named, the folders the direct sort itself reads from the request (a named
  // folder under the source, or a line that is a path) are the ones to check, for any kind this
  // check looks for: a kind the direct sort does not place (.csv, .json) is still checked.
  if (folders.size() < 2) {
    const auto sort = sort_kind(words, lower);
    const std::optional<SortFolders> read = read_sort_folders(core, sort ? sort->first : kinds.front());
    if (!read) return std::nullopt;
    folders = {normalize_absolute_path(read->source.string()),
               normalize_absolute_path(read->destination.string())};
  }
  if (!is_dir(fs::path(folders.front()))) return std::nullopt;
  FileSortCheck check{.source = folders.front(), .destination = folders.back()};
  for (const auto& k : kinds) check.kinds += (check.kinds.empty() ? "" : "/") + k;

  const std::vector<fs::path> in_source = kind_files(check.source, kinds);
  if (in_source.empty()) return std::nullopt;
  for (const auto& p : kind_files(check.destination, kinds))
    check.in_destination.push_back(p.filename().string());
  const std::string lower_dest = text::ascii_lower(normalize_absolute_path(check.destination));
  std::vector<std::string> outside;
  for (const auto& p : in_source)
    if (!lower_normal(p).starts_with(lower_dest)) outside.push_back(p.filename().string());
  for (const auto& name : outside)
    if (!has_name(check.expected, name)) check.expected.push_back(name);
  for (const auto& name : check.expected)
    if (!has_name(check.in_destination, name)) check.missing.push_back(name);
  if (move)
    for (const auto& name : outside)
      if (has_name(check.in_destination, name) && !has_name(check.missing, name) &&
          !has_name(check.missing, name + " (still in the source too)"))
        check.missing.push_back(name + " (still in the source too)");
  return check;
}

std::string file_sort_progress_text(std::string_view goal, const FileSortCheck& check) {
  const std::string lower = text::ascii_lower(goal);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return contains(lower, w); });
  };
  const std::string kind = any({"photo", "picture", "image"}) ? "photos"
                           : any({"video", "movie", "clip"})  ? "videos"
                           : any({"document", " docs"})       ? "documents"
                           : any({"music", "song", "audio"})  ? "music files"
                                                              : "." + check.kinds + " files";
  constexpr std::string_view kBoth = " (still in the source too)";
  std::vector<std::string> only_source, both;
  for (const auto& item : check.missing)
    if (item.ends_with(kBoth))
      both.push_back(item.substr(0, item.size() - kBoth.size()));
    else
      only_source.push_back(item);
  const size_t total = check.expected.size();
  const size_t moved = total > check.missing.size() ? total - check.missing.size() : 0;
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  std::string out = "in " + last_component(check.destination) + ": " + std::to_string(moved) + " of " +
                    std::to_string(total) + " " + kind;
  if (!only_source.empty())
    out += "\nstill only in " + last_component(check.source) + ": " + joined(only_source);
  if (!both.empty())
    out += "\nin both " + last_component(check.destination) + " and " + last_component(check.source) + ": " +
           joined(both);
  return out;
}

// A request read as a file sort, with the sentence of how far it is, for the run's final status.
// The reader is handed the whole request: its heading comes off once here, for both readings.
std::optional<FileSortEffect> file_sort_effect(std::string_view request) {
  const std::string goal = strip_operator_request_heading(request);
  std::optional<FileSortCheck> check = parse_file_sort_request(goal);
  if (!check) return std::nullopt;
  std::string effect = file_sort_progress_text(goal, *check);
  return FileSortEffect{.source = std::move(check->source),
                        .destination = std::move(check->destination),
                        .kinds = std::move(check->kinds),
                        .expected = std::move(check->expected),
                        .missing = std::move(check->missing),
                        .effect = std::move(effect)};
}

namespace {

class NodeFileSortReader final : public FileSortReader {
 public:
  std::optional<FileSortEffect> read(std::string_view request) const override {
    return file_sort_effect(request);
  }
};

}  // namespace

const FileSortReader& file_sort_reader() {
  static const NodeFileSortReader reader;
  return reader;
}

}  // namespace sivo::operator_::kernel
