// Small word readers and utilities of the kernel and its prompt blocks: the subject word of an app
// request, the separators of route tokens and model ids, the lesson snippets among recalled
// memories, the line of commands that passed before, a word normaliser, a bounded search for files
// by extension, and the notes for a file that arrived under another name than the one asked for.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// 3 to 14 bytes of ASCII letters, and none of the generic words of app requests ("web", "api",
// "crud", "simple", ...).
bool is_app_name_word(std::string_view word);
// The words of a lower-cased text split at white space, each cut to the run from its first to
// its last ASCII letter or digit (empty for a piece without either).
std::vector<std::string> app_name_words(std::string_view lowered);
// True unless the character is an ASCII letter or digit, ":", "_", "-" or "/".
bool is_route_token_separator(char c);
// True unless the character is an ASCII letter or digit, "-", "." or "_".
bool is_model_id_separator(char c);
// The first 220 characters of each entry whose "area" is "lessons" and whose "value" is a text,
// at most `count` of them, in order.
std::vector<std::string> recalled_lesson_snippets(const std::vector<nlohmann::json>& entries, size_t count);

// The prompt line naming the commands that completed green in an earlier attempt; empty for none.
std::string format_green_commands_line(const std::vector<std::string>& commands);
// ASCII lower case; letters, digits, "'" and "-" kept; every other character a separator, a run
// of them one blank; no blank at either end.
std::string normalize_words(std::string_view text);
// Appends the files under `folder` (seven levels at most) whose extension is one of `extensions`
// (any case), skipping every entry whose normalised, lower-cased path begins with
// `excluded_prefix`; `level` is 0 for the caller.
void walk_files_by_extension(const std::filesystem::path& folder, const std::vector<std::string>& extensions,
                             std::string_view excluded_prefix, std::vector<std::filesystem::path>& out,
                             int level = 0);
// "asked -> actual (a file with that name was already there)" for each written path (paired with
// the asked-for name by position) whose file name differs from the name asked for.
std::vector<std::string> output_name_change_notes(const std::vector<std::string>& written,
                                                  const std::vector<std::string>& asked);

}  // namespace sivo::operator_
