#include "self_extension/tool_command.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace sivo::self_extension {
namespace {

constexpr std::string_view kShellCharacters = "\n\r$&;<>`|";

bool blank(std::string_view word) { return text::trim(word).empty(); }

std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return text::ascii_lower(name.substr(dot + 1));
}

}  // namespace

std::string interpreter_key(std::string_view word) {
  std::string key = text::ascii_lower(word);
  if (key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

CommandCheck validate_tool_command(const std::vector<std::string>& words,
                                   const std::filesystem::path& folder) {
  if (words.empty()) return CommandRefused{"the command is empty"};
  if (words.size() > kMaxCommandWords) return CommandRefused{"the command is too long to be a tool"};
  for (const std::string& word : words) {
    if (blank(word)) return CommandRefused{"the command has an empty word in it"};
    if (word.find("..") != std::string::npos)
      return CommandRefused{"the command tries to leave the tool folder"};
    if (word.find_first_of(kShellCharacters) != std::string::npos)
      return CommandRefused{"the command has shell characters in it"};
  }
  const std::string key = interpreter_key(words[0]);
  if (std::ranges::find(kToolInterpreters, key) == kToolInterpreters.end())
    return CommandRefused{
        fmt::format("the command starts \"{}\", which is not one of the interpreters a generated tool may be "
                    "started with ({})",
                    words[0], fmt::join(kToolInterpreters, ", "))};
  if (words.size() == 1)
    return CommandRefused{fmt::format(
        "\"{}\" was given nothing to run, so the command never names a file that is part of the tool",
        words[0])};
  const std::string& script = words[1];
  if (script.starts_with('-'))
    return CommandRefused{
        fmt::format("\"{}\" is a flag, not a file: an interpreter flag can carry a whole program, so the "
                    "command never names a "
                    "file that is part of the tool",
                    script)};
  if (script.starts_with('/') || script.starts_with('\\') || script.find(':') != std::string::npos)
    return CommandRefused{
        fmt::format("\"{}\" is an absolute path, and a tool is started from inside its own folder", script)};
  std::string relative = script;
  std::ranges::replace(relative, '\\', '/');
  const std::filesystem::path joined = folder / relative;
  std::error_code ec;
  // symlink_status: a link is not a file of the package (the broker refuses to copy one).
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(joined, ec)))
    return CommandRefused{
        fmt::format("the command never names a file that is part of the tool, so it does not actually run it "
                    "(\"{}\" is not "
                    "in the package)",
                    script)};
  if (std::ranges::find(kScriptExtensions, extension_of(joined)) == kScriptExtensions.end())
    return CommandRefused{
        fmt::format("\"{}\" is not a kind of file an interpreter may be pointed at", script)};
  for (size_t i = 2; i < words.size(); ++i)
    if (words[i].find_first_of("/\\:") != std::string::npos)
      return CommandRefused{
          fmt::format("\"{}\" names a path, and a tool is given its own switches and values, not somewhere "
                      "else on the disk",
                      words[i])};
  return relative;
}

std::string check_tool_command(const std::vector<std::string>& words, const std::filesystem::path& folder,
                               std::string_view label) {
  if (words.size() > kMaxCommandWords) return fmt::format("the {} command is too long to be a tool", label);
  const CommandCheck checked = validate_tool_command(words, folder);
  if (const auto* refused = std::get_if<CommandRefused>(&checked))
    return fmt::format("the {} command: {}", label, refused->reason);
  return "";
}

}  // namespace sivo::self_extension
