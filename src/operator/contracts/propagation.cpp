#include "operator/contracts/propagation.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/log.h"
#include "core/whole_file.h"
#include "operator/execute/no_call_checks.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool write_exact(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

void note_changed(std::vector<std::string>& files_changed, const std::string& path) {
  if (std::ranges::find(files_changed, path) == files_changed.end()) files_changed.push_back(path);
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

asio::awaitable<bool> propagate_rate_change(std::string request, std::optional<fs::path> work_dir,
                                            std::vector<std::string>& files_changed,
                                            PropagationDoors& doors) {
  const std::optional<RateChange> change = check_rate_change_contract(request);
  if (!change || !work_dir) co_return false;
  const std::vector<fs::path> files = walk_rate_files(*work_dir);
  std::vector<fs::path> stale;
  for (const fs::path& file : files)
    if (auto text = read_whole_file(file); text && find_old_rate_use(*text, *change)) stale.push_back(file);
  const std::string old_rate = format_rate_value(change->old_rate);
  const std::string new_rate = format_rate_value(change->new_rate);
  if (!stale.empty())
    doors.label(fmt::format(
        "Rate-change propagation incomplete: {} file(s) still use the old {}% rate. Re-driving the model to "
        "finish updating them to {}% (the model authors the edits).",
        stale.size(), old_rate, new_rate));
  for (const fs::path& file : stale) {
    if (doors.stopped()) co_return false;
    const std::optional<std::string> saved = read_whole_file(file);
    if (!saved) continue;
    const std::string name = file.filename().string();
    std::string instruction = fmt::format(
        "The tax rate has changed from {0}% to {1}%. The file `{2}` still reflects the OLD {0}% rate. Update "
        "`{2}` so no value reflecting the old {0}% rate remains - every rate it uses must be the new {1}%. "
        "Change ONLY the rate values; leave every unrelated number and all function names and structure "
        "exactly as they are.",
        old_rate, new_rate, name);
    auto redriving = doors.fix(file, std::move(instruction), kRateRedriveLimit);
    co_await std::move(redriving);
    const std::string now = read_whole_file(file).value_or(*saved);
    const bool old_gone = !find_old_rate_use(now, *change);
    auto checking = doors.compile(file);
    const std::string report = co_await std::move(checking);
    if (report.find("Syntax OK") != std::string::npos && old_gone && now != *saved) {
      note_changed(files_changed, file.string());
      doors.label(fmt::format(
          "Rate-change re-drive: the model updated {} to the new {}% rate (old rate no longer present; value "
          "correctness judged by the task's own checks).",
          name, new_rate));
    } else {
      (void)write_exact(file, *saved);
      doors.label(fmt::format("Rate-change re-drive did not complete {} - reverted byte-exact (honest fail).", name));
    }
  }
  if (doors.stopped()) co_return false;
  auto verifying = verify_rate_change(files, *change, doors);
  co_return co_await std::move(verifying);
}

std::pair<std::string, size_t> replace_whole_word(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = from.empty() ? std::string_view::npos : text.find(from, i);
    if (at == std::string_view::npos) break;
    const size_t end = at + from.size();
    const bool whole = (at == 0 || !word_char(text[at - 1])) && (end >= text.size() || !word_char(text[end]));
    out.append(text.substr(i, at - i));
    if (whole) {
      out.append(to);
      ++count;
    } else {
      out.append(from);
    }
    i = end;
  }
  out.append(text.substr(i));
  return {std::move(out), count};
}

asio::awaitable<bool> propagate_cross_file_rename(std::vector<std::string>& files_changed,
                                                  PropagationDoors& doors) {
  const auto first = std::ranges::find_if(files_changed, [](const std::string& f) {
    return f.ends_with(".py") && fs::path(f).has_parent_path();
  });
  if (first == files_changed.end()) co_return false;
  const fs::path work = fs::path(*first).parent_path();
  const std::vector<execute::CrossFileReference> stale =
      execute::find_cross_file_references(execute::collect_python_sources(work));
  bool changed = false;
  for (const execute::CrossFileReference& ref : stale) {
    if (doors.stopped()) break;
    const fs::path importer = work / (ref.file + ".py");
    std::error_code ec;
    if (!fs::exists(importer, ec)) continue;
    const std::optional<std::string> before = read_whole_file(importer);
    if (before && ref.candidates.size() == 1 && ref.candidates.front() != ref.name) {
      auto [replaced, count] = replace_whole_word(*before, ref.name, ref.candidates.front());
      if (count > 0 && write_exact(importer, replaced)) {
        note_changed(files_changed, importer.string());
        doors.label(fmt::format("Cross-file propagation: deterministically replaced `{}` with `{}` in {}.py",
                                ref.name, ref.candidates.front(), ref.file));
        changed = true;
        continue;
      }
    }
    std::string instruction = fmt::format(
        "In {0}.py, the reference `{1}` imported from {2}.py is now BROKEN or stale: {2}.py now "
        "defines/exports: {3}. Update {0}.py to use the correct replacement name for `{1}` in the import "
        "statement AND at every call site, keeping behaviour identical. Change nothing else.",
        ref.file, ref.name, ref.module, join_texts(ref.candidates, ", "));
    doors.label(
        fmt::format("Cross-file propagation: fixing {}.py (stale `{}` vs {}.py)", ref.file, ref.name, ref.module));
    auto fixing = doors.fix(importer, std::move(instruction), std::nullopt);
    co_await std::move(fixing);
    // The fix is judged by the file it leaves: a changed importer is this pass's change.
    if (read_whole_file(importer) != before) {
      note_changed(files_changed, importer.string());
      changed = true;
    }
  }
  co_return changed;
}

}  // namespace sivo::operator_::contracts
