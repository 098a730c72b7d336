// The environment table: every variable the program reads, with its type, default, range, truth
// words and meaning, in one list (env_table.cpp). Env::get refuses a name it does not list, the
// typed readers below take a variable's default and range from its row, and the full table of
// docs/environment.md (with the first rows of README.md) is printed from it by sivo_env_docs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::env {

// What a value is read as.
enum class Kind : uint8_t {
  flag,          // a switch, read with its truth words
  integer,       // a whole number (a count, a size, a port)
  seconds,       // a whole number of seconds
  milliseconds,  // a whole number of milliseconds
  number,        // a decimal number
  text,          // a word, an address or a list, read as it is
  path,          // a file or folder
};

// Which words switch a flag, and what any other value (or none) gives.
enum class Truth : uint8_t {
  none,        // not a flag
  on_words,    // on for "1", "true", "yes", "on" (trimmed, any case); off otherwise
  unless_off,  // off for "0", "false", "off", "no" (trimmed, any case); on otherwise
  only_one,    // on only for "1" (trimmed); off otherwise
  any_value,   // on when set at all, whatever its value
  own,         // the variable's own words, told in `words`
};

// Who the variable is for, which decides where the docs list it.
enum class Use : uint8_t {
  node,     // a setting of the node (and the desktop window, which runs one)
  desktop,  // read only by the desktop window (`sivora-desktop`)
  tests,    // shortens a wait or forces a failure so tests need not wait it out
  child,    // set by the node for a helper program it starts (a probe script, a check)
  system,   // the system's own (HOME, PATH): read, never ours to document
};

// A whole-number default with its range: an unset or unreadable value gives `value`, any other
// is clamped into [lo, hi].
struct Clamp {
  int64_t value;
  int64_t lo;
  int64_t hi;
};

struct Variable {
  std::string_view name;
  Kind kind = Kind::text;
  // The default as the docs tell it; for a flag, "on" or "off" unless a computed default is told.
  std::string_view fallback = "unset";
  // For a whole number read by `integer`, `seconds` or `milliseconds`: its default and range.
  std::optional<Clamp> clamp = std::nullopt;
  Truth truth = Truth::none;
  // The accepted words of a flag with its own rule, or of a word-valued setting.
  std::string_view words = "";
  std::string_view meaning = "";
  Use use = Use::node;
  // Among the handful README.md lists first.
  bool first = false;
};

// The command that prints the docs from the table again, named in every message that asks for it.
inline constexpr std::string_view kDocsCommand =
    "cmake --build --preset ci --target sivo_env_docs && "
    "build/ci/src/core/sivo_env_docs --write .";

// Every row, sorted by name.
std::span<const Variable> variables();
// The row of `name`, or nothing when the table does not list it.
const Variable* find_variable(std::string_view name);
// The row of `name`; a name the table does not list throws std::logic_error.
const Variable& variable(std::string_view name);

// Typed readers: the default, the range and the truth words come from the variable's row, so the
// docs and the code cannot tell two defaults. Reading a variable through a reader of another kind
// (a flag as a number, a row without its range as a number) throws std::logic_error.
bool on(const Env& e, std::string_view name);
int64_t integer(const Env& e, std::string_view name);
std::chrono::seconds seconds(const Env& e, std::string_view name);
std::chrono::milliseconds milliseconds(const Env& e, std::string_view name);
// The trimmed value when set and not blank.
std::optional<std::string> text(const Env& e, std::string_view name);
std::optional<std::filesystem::path> path(const Env& e, std::string_view name);

// The docs printed from the table: the full Markdown of docs/environment.md, and the first rows
// README.md keeps between its markers.
std::string full_table_markdown();
std::string first_rows_markdown();

// README.md's text with the first rows put between its two markers (kFirstRowsBegin and
// kFirstRowsEnd, each on a line of its own); nothing when the markers are missing or out of order.
inline constexpr std::string_view kFirstRowsBegin =
    "<!-- environment: first rows, printed from src/core/env_table.cpp -->";
inline constexpr std::string_view kFirstRowsEnd = "<!-- environment: end of first rows -->";
std::optional<std::string> readme_with_first_rows(std::string_view readme);

// The files under `root` the table prints that differ from what it prints now (paths relative to
// `root`), with `write` putting the printed text in place of each first.
std::vector<std::string> env_docs_differences(const std::filesystem::path& root, bool write);

}  // namespace sivo::env
