#include "operator/run/run_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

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

}  // namespace sivo::operator_
