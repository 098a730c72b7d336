#include "operator/kernel/protected_inputs.h"

#include "core/text.h"
#include "operator/text/requested_files.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

std::string_view alnum_trimmed(std::string_view w) {
  while (!w.empty() && std::isalnum(static_cast<unsigned char>(w.front())) == 0) w.remove_prefix(1);
  while (!w.empty() && std::isalnum(static_cast<unsigned char>(w.back())) == 0) w.remove_suffix(1);
  return w;
}

constexpr std::string_view kWritingVerbs[] = {
    "fix",     "edit",     "modify",  "update", "rewrite", "change", "clean",    "repair",
    "convert", "refactor", "patch",   "write",  "save",    "create", "build",    "generate",
    "make",    "output",   "produce", "put",    "store",   "export", "overwrite",
    // Edits by other words: a request to tidy or improve a file asks to change it.
    "improve", "tidy"};

}  // namespace

bool request_names_file_to_write(std::string_view request, std::string_view file_name) {
  if (file_name.empty()) return false;
  const size_t at = request.find(file_name);
  const std::string_view before = at == std::string_view::npos ? request : request.substr(0, at);
  size_t last_blank = std::string_view::npos;
  for (size_t i = before.size(); i > 0; --i)
    if (std::isspace(static_cast<unsigned char>(before[i - 1])) != 0) {
      last_blank = i - 1;
      break;
    }
  const std::string_view cut =
      last_blank == std::string_view::npos ? std::string_view() : before.substr(0, last_blank);
  const std::vector<std::string_view> cut_words = blank_separated_words(cut);
  const std::string_view last = cut_words.empty() ? std::string_view() : text::trim(cut_words.back());
  for (std::string_view preposition : {"to", "at", "into", "as", "under", "inside"})
    if (last == preposition) return true;
  if (last == "in") {
    const size_t from = cut_words.size() > 6 ? cut_words.size() - 6 : 0;
    for (size_t i = from; i < cut_words.size(); ++i)
      for (std::string_view verb : kWritingVerbs)
        if (alnum_trimmed(cut_words[i]) == verb) return true;
  }
  for (std::string_view verb : kWritingVerbs) {
    const std::string spaced = std::string(verb) + " ";
    for (std::string_view part : {before, cut})
      if (part.ends_with(spaced) || part.find(spaced + "the ") != std::string_view::npos ||
          part.find(spaced + "this ") != std::string_view::npos)
        return true;
    if (request.find(spaced + std::string(file_name)) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<fs::path> protected_inputs(std::string_view goal, const std::optional<fs::path>& folder,
                                       const std::optional<fs::path>& primary) {
  std::vector<fs::path> out;
  const std::string lower_goal = text::ascii_lower(goal);
  const std::optional<fs::path> deliverable =
      primary ? std::optional<fs::path>(fs::absolute(*primary).lexically_normal()) : std::nullopt;
  // Every file the goal names is a candidate, whatever the run's read says of file changes: a task
  // read as changing no files still must not rewrite the files it reads.
  for (const auto& file : requested_files_excluding_libraries(goal)) {
    const fs::path named(file);
    fs::path path;
    if (named.is_absolute())
      path = named;
    else if (folder)
      path = *folder / named;
    else
      continue;
    path = fs::absolute(path).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || (deliverable && path == *deliverable)) continue;
    if (request_names_file_to_write(lower_goal, text::ascii_lower(named.filename().string()))) continue;
    if (std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

std::string protected_input_refusal(std::string_view path, const std::vector<fs::path>& inputs,
                                    const std::optional<std::string>& deliverable) {
  const std::string head = "Refused: " + std::string(path) +
                           " is an INPUT you were asked to read, not a file to rewrite. It is unchanged.";
  if (!deliverable)
    return head +
           " Write your result to the deliverable the task names, or use str_replace if the task really asks "
           "to change "
           "this file.";
  std::string list;
  for (const auto& p : inputs) list += (list.empty() ? "" : ", ") + p.string();
  return head + " The inputs are read-only: " + list + ". Write your result to " + *deliverable +
         " with write_file now.";
}

}  // namespace sivo::operator_::kernel
