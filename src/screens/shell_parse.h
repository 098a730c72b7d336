// The shell-command tokenizer of the operator's shell screens: a command is split the way a POSIX
// shell would into simple commands (segments) of words (tokens), with quotes removed, escapes
// resolved, here-document bodies skipped and the scripts handed to an inline shell with "-c"
// followed (to a nesting depth of 4). It never runs anything and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::screens {

struct ShellToken {
  std::string text;
  bool is_operator = false;  // a redirection operator; the word it applies to follows it
};

struct ShellSegment {
  std::string raw;  // the command text the segment spans, trimmed
  std::vector<ShellToken> tokens;
};

std::vector<ShellSegment> split_shell_segments(std::string_view command);

// The program a segment runs as a lower-cased base name: assignments, keywords and up to four
// wrappers (nohup, env, timeout, ...) with their options are skipped.
std::optional<std::string> segment_program(const std::vector<ShellToken>& tokens);
// The same with a trailing ".exe" removed (what the screens compare).
std::optional<std::string> segment_program_name(const std::vector<ShellToken>& tokens);
// The plain words after the segment's command word (wrappers are not removed here).
std::vector<std::string> segment_args(const std::vector<ShellToken>& tokens);

std::string command_basename(std::string_view word);
bool is_env_assignment(std::string_view word);
bool is_shell_keyword(std::string_view base_name);
bool has_option(const std::vector<std::string>& args, std::initializer_list<std::string_view> options);
// Backslashes to slashes, lower-cased, trailing slashes removed; empty becomes "/".
std::string normalize_root_path(std::string_view path);

// The paths the output redirections of a segment write.
std::vector<std::string> redirection_paths(const std::vector<ShellToken>& tokens);
// The values given to either option ("-o x" or "-o=x").
std::vector<std::string> option_values(const std::vector<std::string>& args, std::string_view a,
                                       std::string_view b);

// The paths a command writes as the write-target guard sees them (redirections, tee, cp/mv
// targets, dd of=, in-place edits, download outputs), trimmed, each once, in first-seen order.
std::vector<std::string> guarded_write_paths(std::string_view command);
// The refusal of a command that writes a persistence place, a credential folder or the node's
// database, or that names a secret file or credential folder; nothing when it may run. A named
// path is tested as the shell would expand it too: "~", $HOME and ${HOME} become `home`, a
// variable the command assigns its value (any other one a single folder name of any spelling, at
// the word's start one at the root), braces their alternatives, and a pattern with * ? [ rooted at "/" or the
// home the existing paths it matches. It is a second line behind the sandbox, which hides those places
// anyway.
std::optional<std::string> check_shell_write_paths(std::string_view command, std::string_view home = {});

// The spellings the shell could make of one word of `command` (the word itself first): the
// expansions above, at most 64 of them.
std::vector<std::string> expanded_path_forms(std::string_view word, std::string_view command,
                                             std::string_view home);

// The runs of a command text between spaces, tabs, line feeds and carriage returns, quotes left as
// they stand: the rough split the screens read a command's first words with.
std::vector<std::string_view> rough_command_words(std::string_view s);

}  // namespace sivo::screens
