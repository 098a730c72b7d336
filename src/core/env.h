// Environment access. Code reads variables through an Env so tests can replace the process
// environment, and only variables listed in the environment table (core/env_table.cpp, with each
// one's type, default, range, truth words and meaning) may be read by name: the typed readers
// (core/env_table.h) take a variable's default and range from its row. The truth rule of `flag`:
// true is "1", "true", "yes", "on"; false is "0", "false", "off", "no" (trimmed, ASCII
// case-insensitive). Variables with their own rule use the other helpers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sivo {

class Env {
 public:
  virtual ~Env() = default;
  // The raw value of a variable of the environment table, or nothing when unset. A value that is
  // not valid UTF-8 counts as unset. A name the table does not list is a fault: see `unlisted`.
  std::optional<std::string> get(std::string_view name) const;
  // A variable the person named in their own configuration (an MCP server's "${NAME}", the
  // variable a connection keeps its credential in): theirs, not one of ours, so in no table.
  std::optional<std::string> get_named_by_user(std::string_view name) const { return read(name); }

 protected:
  virtual std::optional<std::string> read(std::string_view name) const = 0;
  // A read of a name the table does not list. The process environment writes an error line and
  // reads it anyway, so a forgotten row never stops a node; a test's environment throws.
  virtual void unlisted(std::string_view name) const;
};

// The real process environment.
class ProcessEnv final : public Env {
 public:
  static const ProcessEnv& instance();

 protected:
  std::optional<std::string> read(std::string_view name) const override;
};

// A fixed table of variables, for tests. Reading a name the environment table does not list
// throws std::logic_error, so a test of new code fails until the variable has its row.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { values_.erase(name); }

 protected:
  std::optional<std::string> read(std::string_view name) const override;
  void unlisted(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

namespace env {

// Trimmed value, or nothing when unset.
std::optional<std::string> trimmed(const Env& e, std::string_view name);
// Trimmed value when set and not blank.
std::optional<std::string> non_blank(const Env& e, std::string_view name);

// Parses a switch word with the truth rule; nothing for any other word.
std::optional<bool> parse_bool(std::string_view value);
// The truth rule: true only for a true word; unset or any other value gives `fallback`.
bool flag(const Env& e, std::string_view name, bool fallback = false);
// True only when the trimmed value is exactly "1".
bool only_one(const Env& e, std::string_view name);
// True when the variable is set at all, whatever its value.
bool present(const Env& e, std::string_view name);
// On unless the value is an off-word ("0", "false", "off", and "no").
bool on_unless_off(const Env& e, std::string_view name);

// The trimmed value read as an unsigned decimal; nothing when unset, blank, or not one (a sign, a
// fraction, a word, a number too large for 64 bits), so each caller applies its own default and
// range.
std::optional<uint64_t> whole_number(const Env& e, std::string_view name);
// A whole number clamped to [lo, hi]; unset or unparsable gives `fallback`.
int64_t clamped_int(const Env& e, std::string_view name, int64_t fallback, int64_t lo, int64_t hi);
// A decimal number clamped to [lo, hi]; unset, unparsable or non-finite gives `fallback`.
double clamped_double(const Env& e, std::string_view name, double fallback, double lo, double hi);

}  // namespace env
}  // namespace sivo
