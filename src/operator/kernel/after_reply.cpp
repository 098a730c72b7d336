#include "operator/kernel/after_reply.h"

#include <algorithm>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/kernel/expected_output.h"
#include "operator/kernel/kernel_text.h"
#include "operator/run/dispatch.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_::kernel {

std::optional<std::string> receipt_floor_note(std::string_view model_goal,
                                              const std::vector<std::string>& touched, std::string_view home,
                                              const RequestRead& read) {
  const std::string lower = text::ascii_lower(model_goal);
  if (lower.find("receipt") == std::string::npos && lower.find("private local note") == std::string::npos)
    return std::nullopt;
  const std::optional<std::string> marker = extract_marker_token(model_goal);
  if (!marker) return std::nullopt;
  const std::vector<std::string> files = requested_output_names(model_goal, read);
  if (files.size() != 1) return std::nullopt;
  const std::string target = expand_home_path(files[0], home);
  // The file as the run wrote it: a request may name it by a shorter form than the run's path.
  const auto written = std::ranges::find_if(touched, [&](const std::string& t) {
    return t == target || t == files[0] || t.ends_with(target) || target.ends_with(t);
  });
  if (written == touched.end()) return std::nullopt;
  const std::string& path = written->size() >= target.size() ? *written : target;
  const std::optional<std::string> body = read_whole_file(path);
  if (!body || body->find(*marker) == std::string::npos) return std::nullopt;
  if (lower.find("resumed_after_restart") != std::string::npos &&
      body->find("RESUMED_AFTER_RESTART") == std::string::npos)
    return std::nullopt;
  return "Verified requested local receipt " + path + " contains marker " + *marker +
         " (universal kernel deterministic completion floor).";
}

std::string vanished_artifact_message(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return "The file " + std::string(path) + " you just wrote is missing now. Write the COMPLETE " +
         std::string(name) + " again with write_file.";
}

std::string written_file_check_message(std::string_view file_name, std::string_view text,
                                       std::string_view conventions) {
  LineIterator lines(text);
  size_t count = 0;
  std::string first, last;
  while (const std::optional<std::string_view> line = next_filled_line(lines)) {
    if (count == 0) first = std::string(*line);
    last = std::string(*line);
    ++count;
  }
  return "WRITTEN-FILE CHECK for " + std::string(file_name) + ": " + std::to_string(count) +
         " non-empty line(s). FIRST line is exactly: " + quoted_phrase(first) +
         ". LAST line is exactly: " + quoted_phrase(last) +
         (conventions.empty() ? std::string(". ") : ".\nRequired conventions:\n" + std::string(conventions) + "\n") +
         "Compare these against EVERY required format/convention rule in the request. If anything "
         "mismatches, "
         "fix it now (write_file with the complete corrected file, or a small str_replace). If everything "
         "matches, call task_complete.";
}

}  // namespace sivo::operator_::kernel
