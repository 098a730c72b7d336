#include "operator/run/run_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json.h"
#include "core/text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

std::string run_notes_file_name(int64_t account_id, std::string_view task_hash) {
  std::string stem;
  for (char c : task_hash) {
    if (stem.size() == 64) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    stem.push_back(keep ? c : '_');
  }
  if (stem.find_first_not_of('_') == std::string::npos) stem = "run";
  return std::to_string(account_id) + "-" + stem + ".jsonl";
}

fs::path run_notes_path(const fs::path& data_dir, int64_t account_id, std::string_view task_hash) {
  return data_dir / kRunNotesFolder / run_notes_file_name(account_id, task_hash);
}

namespace {

std::string note_text(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  const bool cut = text::char_count(trimmed) > kRunNoteTextChars;
  std::string out = cut ? text::utf8_prefix_chars(trimmed, kRunNoteTextChars) : std::string(trimmed);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (cut) out += " ...";
  return out;
}

bool ends_unfinished_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

bool append_run_note(const fs::path& path, std::string_view kind, std::string_view text) {
  const std::string clean = note_text(text);
  if (clean.empty()) return false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t at = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  nlohmann::ordered_json note;
  note["at"] = at;
  note["kind"] = kind;
  note["text"] = clean;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string line = ends_unfinished_line(fd) ? "\n" : "";
  line += note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::vector<std::pair<fs::path, fs::file_time_type>> list_other_run_logs(const fs::path& folder,
                                                                         const fs::path& current_log) {
  std::vector<std::pair<fs::path, fs::file_time_type>> logs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (text::ascii_lower(path.extension().string()) != ".jsonl") continue;
    if (!current_log.empty() && same_file(path, current_log)) continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(path, time_ec);
    if (!time_ec) logs.emplace_back(path, time);
  }
  return logs;
}

void prune_run_notes_folder(const fs::path& folder, const fs::path& current_log) {
  constexpr size_t kKept = 99;
  constexpr std::streamoff kTail = 8192;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (auto& [path, time] : list_other_run_logs(folder, current_log))
    files.emplace_back(time, std::move(path));
  if (files.size() <= kKept) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = kKept; i < files.size(); ++i) {
    const fs::path& path = files[i].second;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) continue;
    if (size == 0) {
      in.close();
      fs::remove(path, ec);
      continue;
    }
    const std::streamoff start = size > kTail ? size - kTail : 0;
    in.seekg(start);
    std::string tail(static_cast<size_t>(size - start), '\0');
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) continue;
    in.close();
    std::string last_kind;
    size_t begin = 0;
    bool first = true;
    while (begin < tail.size()) {
      size_t end = tail.find('\n', begin);
      if (end == std::string::npos) end = tail.size();
      const bool cut_line = first && start > 0;  // the first line of a tail may be cut
      first = false;
      if (!cut_line) {
        auto note = parse_json(std::string_view(tail).substr(begin, end - begin));
        if (note && note->is_object() && note->contains("kind") && (*note)["kind"].is_string())
          last_kind = (*note)["kind"].get<std::string>();
      }
      begin = end + 1;
    }
    if (last_kind == "finished") fs::remove(path, ec);
  }
}

}  // namespace sivo::operator_
