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

// How a switch reads its value. The value, trimmed when `trim` and lower-cased when `fold`, is
// one of `words` (separated by spaces; `""` stands for a blank value) or not: one of them gives
// `listed`, any other value the opposite, and an unset variable `unset`.
struct Switch {
  bool unset = false;
  bool listed = true;
  std::string_view words = "";
  bool trim = true;
  bool fold = true;
};

// The common rules: on for a true word; off for a false word; on only for "1"; on when set at all.
inline constexpr Switch kOnWords{.unset = false, .listed = true, .words = "1 true yes on"};
inline constexpr Switch kUnlessOff{.unset = true, .listed = false, .words = "0 false off no"};
inline constexpr Switch kOnlyOne{.unset = false, .listed = true, .words = "1", .fold = false};
inline constexpr Switch kAnyValue{.unset = false, .listed = false, .words = ""};

// A switch of its own words, matched as they are (untrimmed, exact case).
constexpr Switch exact_words(bool unset, bool listed, std::string_view words) {
  return Switch{.unset = unset, .listed = listed, .words = words, .trim = false, .fold = false};
}

// Who the variable is for, which decides where the docs list it.
enum class Use : uint8_t {
  node,     // a setting of the node (and the desktop window, which runs one)
  desktop,  // read only by the desktop window (`sivora-desktop`)
  tests,    // shortens a wait or forces a failure so tests need not wait it out
  child,    // set by the node for a helper program it starts (a probe script, a check)
  system,   // the system's own (HOME, PATH): read, never ours to document
};

// What a number outside its range gives: the nearest bound, or the default.
enum class Outside : uint8_t { clamp, fallback };

// A whole-number default with its range: an unset or unreadable value gives `value`, one below
// `lo` or above `hi` what `below` and `above` say. A signed value ("+5", "-5") is read as a number
// unless `digits_only`, where it is unreadable like a word.
struct Clamp {
  int64_t value;
  int64_t lo;
  int64_t hi;
  Outside below = Outside::clamp;
  Outside above = Outside::clamp;
  bool digits_only = false;
};

struct Variable {
  std::string_view name;
  Kind kind = Kind::text;
  // The default as the docs tell it; for a flag, "on" or "off" unless a computed default is told.
  std::string_view fallback = "unset";
  // For a whole number read by `integer`, `seconds` or `milliseconds`: its default and range.
  std::optional<Clamp> clamp = std::nullopt;
  // How a flag reads its value (every flag has one, nothing else does).
  std::optional<Switch> truth = std::nullopt;
  // What else a value may be, as the docs tell it: the words of a word-valued setting, or how a
  // number its owner reads falls back.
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
// How `rule` reads `value` (nothing: unset).
bool switch_value(const Switch& rule, const std::optional<std::string>& value);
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
