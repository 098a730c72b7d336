#include "operator/run/final_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/kernel_words.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/shapes.h"
#include "operator/verify/completion_checks.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPlaceholderScanLimit = 200000;
constexpr const char* kScannedExtensions[] = {"json", "txt", "md",  "csv",  "html", "js",
                                              "py",   "ts",  "css", "yaml", "yml",  "toml"};

std::string file_name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> placeholder_in_file(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return std::nullopt;
  ext = text::ascii_lower(ext.substr(1));
  bool scanned = false;
  for (const char* e : kScannedExtensions) scanned = scanned || ext == e;
  if (!scanned) return std::nullopt;
  const std::optional<std::string> text = read_utf8_file(path, kPlaceholderScanLimit);
  if (!text) return std::nullopt;
  return find_placeholder(*text);
}

bool has_ascii_digit(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined_names(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

std::string trimmed_end(std::string_view s) {
  while (!s.empty() && text::trim(s.substr(s.size() - 1)).empty()) s.remove_suffix(1);
  return std::string(s);
}

// A word of a summary that names a file: text, a ".", then 1 to 5 letters or digits, one a letter.
bool names_a_file(std::string_view word) {
  const size_t dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = word.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return false;
  bool letter = false;
  for (char c : ext) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9')) return false;
    letter = letter || is_ascii_letter(c);
  }
  return letter;
}

// The summary does not say what the sort did: it is generic, counts only some of the files, or
// names a file the sort did not cover.
bool sort_summary_disagrees(const std::string& lower, const std::vector<std::string>& expected,
                            bool& generic) {
  generic = lower.find("created/updated") != std::string::npos || text::trim(lower).size() < 24;
  std::vector<std::string> names;
  for (const auto& e : expected) names.push_back(text::ascii_lower(e));
  size_t named = 0;
  for (const auto& n : names) named += lower.find(n) != std::string::npos ? 1 : 0;
  const bool subset = has_ascii_digit(lower) && named != 0 && named != names.size();
  bool stray = false;
  std::string word;
  auto end_word = [&] {
    std::string_view w = word;
    while (!w.empty() && std::string_view("!'.:?").find(w.front()) != std::string_view::npos)
      w.remove_prefix(1);
    while (!w.empty() && std::string_view("!'.:?").find(w.back()) != std::string_view::npos)
      w.remove_suffix(1);
    if (names_a_file(w) && std::ranges::find(names, w) == names.end()) stray = true;
    word.clear();
  };
  for (char c : lower) {
    if (std::string_view(" \t\n\r\f\v\"(),;").find(c) != std::string_view::npos)
      end_word();
    else
      word += c;
  }
  end_word();
  return generic || subset || stray;
}

}  // namespace

std::string normalized_path_key(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  if (p.is_relative()) p = fs::current_path(ec) / p;
  std::string key = p.lexically_normal().string();
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return text::ascii_lower(key);
}

std::optional<std::string> file_measure(std::string_view path) {
  const std::optional<FileHandle> handle = build_file_handle(path);
  if (!handle) return std::nullopt;
  return fmt::format("{} bytes, sha256 {}", handle->size, handle->fingerprint);
}

std::vector<std::string> requested_paths_on_disk(const std::vector<std::string>& requested,
                                                 const fs::path& project_folder, const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& name : requested) {
    fs::path p;
    if (name.starts_with("~/") && !home.empty())
      p = home / name.substr(2);
    else if (fs::path(name).is_absolute())
      p = name;
    else if (!project_folder.empty())
      p = project_folder / name;
    else
      continue;
    out.push_back(p.lexically_normal().string());
  }
  return out;
}

std::map<std::string, std::string> measure_existing_files(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  for (const auto& p : paths) {
    if (std::optional<std::string> m = file_measure(p)) out.emplace(normalized_path_key(p), std::move(*m));
  }
  return out;
}

std::vector<std::string> list_files_of_kind(const fs::path& folder,
                                            const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  collect_files_with_extensions(folder, extensions, out, 0);
  std::ranges::sort(out);
  return out;
}

std::optional<std::string> find_placeholder(std::string_view content) {
  for (const char* marker : kPlaceholderMarkers) {
    if (content.find(marker) != std::string_view::npos) return std::string(marker);
  }
  for (size_t at = content.find('<'); at != std::string_view::npos; at = content.find('<', at + 1)) {
    size_t i = at + 1;
    size_t read = 0;
    bool space = false;
    while (i < content.size() && read < 80 && (is_ascii_letter(content[i]) || content[i] == ' ')) {
      space = space || content[i] == ' ';
      ++i;
      ++read;
    }
    if (i < content.size() && content[i] == '>' && space && read >= 6)
      return std::string(content.substr(at, i - at + 1));
  }
  return std::nullopt;
}

void append_expected_features_note(std::string_view core_request, const std::vector<std::string>& features,
                                   OperatorResult& result) {
  if (features.empty()) return;
  std::optional<std::string> page = first_html_target(core_request, result.files_changed);
  if (!page) return;
  // A page the request names by a bare name is the file of that name the run wrote, never one
  // beside the node's own working folder.
  if (!fs::path(*page).is_absolute()) {
    const std::string wanted = text::ascii_lower(file_name_of(*page));
    const auto written = std::ranges::find_if(result.files_changed, [&](const std::string& f) {
      return text::ascii_lower(file_name_of(f)) == wanted;
    });
    if (written == result.files_changed.end()) return;
    page = *written;
  }
  const std::optional<std::string> text = read_whole_file(*page);
  if (!text) return;
  const verify::PromisedItems split = verify::split_promised_items(features, *text);
  std::string note;
  if (!split.present.empty()) note += " It has " + joined_names(split.present, ", ") + ".";
  if (!split.missing.empty()) note += " Not yet: " + joined_names(split.missing, ", ") + ".";
  if (note.empty()) return;
  result.summary = trimmed_end(result.summary) + note;
  if (features.size() < 2 * split.missing.size() && result.status == "done") result.status = "partial";
  log::out(fmt::format("[Operator] expected features: {} present, {} missing ({})", split.present.size(),
                       split.missing.size(), joined_names(split.missing, ", ")));
}

bool finalize_run_status(const FinalStatusInputs& inputs, OperatorResult& result) {
  // Files: the first of entries that name the same file once normalised is kept; each is
  // measured again so the watch holds what is on disk now.
  std::vector<std::string> seen;
  std::vector<std::string> files;
  for (auto& path : result.files_changed) {
    if (remember_normalized_path(seen, path)) files.push_back(std::move(path));
  }
  result.files_changed = std::move(files);
  if (inputs.watch) {
    for (const auto& path : result.files_changed)
      record_file_handle(*inputs.watch, inputs.run_id, path, inputs.notes);
  }

  // "done" needs something the run left that can be checked again now.
  if (result.status == "done" && inputs.watch) {
    if (auto recheck = inputs.watch->recheck(inputs.run_id); recheck && !recheck->refusal.empty()) {
      log::out(fmt::format(
          "[Operator] finalize: run ended done with no handle the harness checked -> partial ({})",
          recheck->refusal));
      result.summary = fmt::format(
          "I cannot show that this is finished. Nothing in the run left anything I could check for myself - "
          "no file "
          "on disk, no command whose result I saw, no page that answered - so I am not going to tell you it "
          "is "
          "done. Say the word and I will do it for real.\n\n(What I had reported: {})",
          text::trim(result.summary));
      result.status = "partial";
      return true;
    }
  }

  // A written deliverable must not still hold a blank to fill.
  if (result.status == "done") {
    std::vector<std::string> hits;
    for (const auto& path : result.files_changed) {
      if (auto hit = placeholder_in_file(path)) hits.push_back(file_name_of(path) + ": " + *hit);
    }
    if (!hits.empty()) {
      std::string joined;
      for (const auto& h : hits) joined += (joined.empty() ? "" : "; ") + h;
      log::out(fmt::format("[Operator] finalize: a deliverable still holds placeholder text -> partial ({})",
                           joined));
      result.summary = fmt::format("not finished: a written file still has a blank to fill - {}\n{}", joined,
                                   text::trim(result.summary));
      result.status = "partial";
    }
  }

  // A request that sorts files: the summary says what is on disk, files left behind make the run
  // "partial", the files are the destination's files of the kind, and a count question gets its
  // number.
  std::optional<FileSortEffect> sort;
  if ((result.status == "done" || result.status == "partial") && inputs.read_file_sort)
    sort = inputs.read_file_sort->read(inputs.request.empty() ? inputs.core_request : inputs.request);
  if (sort) {
    const std::string source_name = file_name_of(sort->source);
    const std::string destination_name = file_name_of(sort->destination);
    if (result.status == "done") {
      bool generic = false;
      if (sort_summary_disagrees(text::ascii_lower(result.summary), sort->expected, generic) &&
          sort->missing.empty()) {
        if (!generic)
          log::out(fmt::format(
              "[Operator] finalize: summary disagreed with the disk effect - {} .{} files on disk, rewriting "
              "to the effect",
              sort->expected.size(), sort->kinds));
        result.summary =
            fmt::format("Copied {0} of {0} .{1} files from {2} into {3}: {4}.", sort->expected.size(),
                        sort->kinds, source_name, destination_name, joined_names(sort->expected, ", "));
      }
    }
    if (!sort->missing.empty()) {
      const size_t present =
          sort->expected.size() > sort->missing.size() ? sort->expected.size() - sort->missing.size() : 0;
      std::string quoted;
      for (const auto& m : sort->missing) quoted += (quoted.empty() ? "\"" : ", \"") + m + "\"";
      log::out(
          fmt::format("[Operator] finalize: effect check {}/{} .{} files from {} are in {}; missing [{}] -> "
                      "partial",
                      present, sort->expected.size(), sort->kinds, sort->source, sort->destination, quoted));
      result.status = "partial";
      result.summary = fmt::format("{} {}", sort->effect, text::trim(result.summary));
    }
    std::vector<std::string> kinds;
    for (const auto part : std::views::split(std::string_view(sort->kinds), '/'))
      if (!part.empty()) kinds.emplace_back(part.begin(), part.end());
    result.files_changed = list_files_of_kind(sort->destination, kinds);

    const std::string lower_core = text::ascii_lower(inputs.core_request);
    if ((lower_core.find("how many") != std::string::npos || lower_core.find("count") != std::string::npos) &&
        !has_ascii_digit(result.summary)) {
      std::vector<std::string> present;
      for (const auto& e : sort->expected)
        if (std::ranges::find(sort->missing, e) == sort->missing.end()) present.push_back(e);
      const std::string phrase = present.size() == 1
                                     ? fmt::format(".{} file is in {}", sort->kinds, destination_name)
                                     : fmt::format(".{} files are in {}", sort->kinds, destination_name);
      result.summary = fmt::format("{} {} {}: {}.", trimmed_end(result.summary), present.size(), phrase,
                                   joined_names(present, ", "));
    }
  }

  append_expected_features_note(inputs.core_request, inputs.expected_features, result);

  // A page asked for by bare name is given its location, unless the summary already says it.
  if (result.status == "done" || result.status == "partial") {
    bool placed_by_request = false;
    for (const auto& f : inputs.requested_files) {
      placed_by_request =
          placed_by_request || f.find('/') != std::string::npos || f.find('\\') != std::string::npos;
    }
    if (!placed_by_request) {
      for (const auto& path : result.files_changed) {
        const std::string lower = text::ascii_lower(path);
        if (!lower.ends_with(".html") && !lower.ends_with(".htm")) continue;
        std::string slashed = path;
        for (char& c : slashed) {
          if (c == '\\') c = '/';
        }
        if (result.summary.find(path) == std::string::npos &&
            result.summary.find(slashed) == std::string::npos) {
          result.summary = fmt::format("{} It is at {}.", trimmed_end(result.summary), path);
        }
        break;
      }
    }
  }

  if (inputs.read_only_look && result.status == "done") {
    result.files_changed.clear();
    return true;
  }
  return false;
}

}  // namespace sivo::operator_
