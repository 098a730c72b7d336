#include "operator/run/final_status.h"

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPlaceholderScanLimit = 200000;
constexpr const char* kScannedExtensions[] = {"json", "txt", "md",  "csv",  "html", "js",
                                              "py",   "ts",  "css", "yaml", "yml",  "toml"};

std::string normalized_key(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  if (p.is_relative()) p = fs::current_path(ec) / p;
  std::string key = p.lexically_normal().string();
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return text::ascii_lower(key);
}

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
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kPlaceholderScanLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return find_placeholder(text);
}

}  // namespace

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

void finalize_run_status(const FinalStatusInputs& inputs, OperatorResult& result) {
  // Files: the first of entries that name the same file once normalised is kept; each is
  // measured again so the watch holds what is on disk now.
  std::set<std::string> seen;
  std::vector<std::string> files;
  for (auto& path : result.files_changed) {
    if (seen.insert(normalized_key(path)).second) files.push_back(std::move(path));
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
      return;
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
          std::string_view head = result.summary;
          while (!head.empty() && text::trim(head.substr(head.size() - 1)).empty()) head.remove_suffix(1);
          result.summary = fmt::format("{} It is at {}.", head, path);
        }
        break;
      }
    }
  }

  if (inputs.read_only_look && result.status == "done") result.files_changed.clear();
}

}  // namespace sivo::operator_
