// Behavioural promises a code request makes about the Python it asks for, read from its text and
// turned into small probe scripts: a predicate that must accept some quoted inputs and reject
// others, and a dataclass field that a serializer's dict must carry. Also the two deterministic
// mends of a dataclass module made before any probe runs (a misplaced field line re-indented,
// fields the serializer reads declared). Pure functions over texts; the phase that runs, repairs
// and reverts is behavioral_phase.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/contracts/spec_lookups.h"

namespace sivo::operator_::contracts {

// One executable check: a script that exits 0 when it holds, the stem of the module it tests
// (the file is the work folder's "{module}.py"), a short text for labels and the instruction the
// model gets when it does not hold.
struct BehavioralCheck {
  std::string probe;
  std::string module;
  std::string description;
  std::string repair_prompt;
};

struct PredicateCase {
  std::string input;
  bool accept = false;
  bool operator==(const PredicateCase&) const = default;
};

struct PredicateSpec {
  std::vector<std::string> names;  // candidate function names, first appearance first
  std::vector<PredicateCase> cases;
};

// The accept/reject examples and the predicate-like names of a request; none without at least
// one accept case, one reject case and one kept name.
std::optional<PredicateSpec> parse_predicate_spec(std::string_view request);

// The check of the first candidate name a module declares; none when no module declares one.
// `modules` are (stem, text) pairs.
std::optional<BehavioralCheck> predicate_check(const PredicateSpec& spec, const std::vector<SourceFile>& modules);

struct DataclassSpec {
  std::string field;
  std::string class_name;
  std::string function;
  bool operator==(const DataclassSpec&) const = default;
};

std::optional<DataclassSpec> parse_dataclass_spec(std::string_view request);

// The module text with the spec's field line moved to the class body's indentation; none when
// the text has no decorated class of that name, no such field line, or the line already begins
// with the body's indentation.
std::optional<std::string> reindent_dataclass_field(std::string_view text, const DataclassSpec& spec);

struct ModuleEdit {
  std::string module;  // stem
  std::string text;    // the new text
};

// The class module with the attributes the serializer reads from its first parameter declared as
// "name: str" fields right after the class line; none when nothing is missing or either module is
// not found.
std::optional<ModuleEdit> declare_fields_read_by_serializer(const std::vector<SourceFile>& modules,
                                                            const DataclassSpec& spec);

// The field check (when the class module is found) and the output-dict check (when the function
// module is found too), in that order.
std::vector<BehavioralCheck> dataclass_checks(const DataclassSpec& spec, const std::vector<SourceFile>& modules);

}  // namespace sivo::operator_::contracts
