#include "operator/execute/code_ship_gate.h"

#include <fmt/format.h>

#include "core/log.h"
#include "operator/run_gates/ship_gate_changes.h"

namespace sivo::operator_::execute {

namespace {

uint32_t saturating_add(uint32_t value) { return value == UINT32_MAX ? value : value + 1; }

// A refusal: a repeat when nothing changed since the last one.
void count_refusal(ShipGateMemory& memory, uint64_t hash, uint32_t& repeats) {
  if (memory.last_change_hash && *memory.last_change_hash == hash) repeats = saturating_add(repeats);
  memory.last_change_hash = hash;
  memory.refusals = saturating_add(memory.refusals);
}

std::string first_six(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 6; ++i) out += (i ? "\n  " : "") + names[i];
  return out;
}

bool spent(const ShipGateMemory& memory) { return memory.refusals > 5; }

}  // namespace

std::optional<std::string> ship_gate_undefined_names(const std::vector<std::string>& written,
                                                     const std::string& base,
                                                     const std::set<std::string>& edit_identifiers,
                                                     const UndefinedNames& undefined, ShipGateMemory& memory,
                                                     ShipGateFlags& flags) {
  if (spent(memory) || memory.undefined_name_repeats >= 2 || !undefined) return std::nullopt;
  std::vector<std::string> findings;
  for (const auto& file : written) {
    if (!file.ends_with(".py")) continue;
    const std::set<std::string> added = run_gates::added_line_identifiers(file, base);
    for (const auto& [name, line] : undefined(file))
      if (added.contains(name) || edit_identifiers.contains(name))
        findings.push_back(fmt::format("{}:{} references `{}`", file, line, name));
  }
  if (findings.empty()) return std::nullopt;
  count_refusal(memory, run_gates::change_hash(written), memory.undefined_name_repeats);
  flags.verified_after_mutation = false;
  std::string joined;
  for (const auto& f : findings) joined += (joined.empty() ? "" : "; ") + f;
  memory.incidents.push_back({"operator_ship_gate_undefined_name", "undef:" + findings.front(),
                              "operator tried to ship an edit-introduced NameError", joined});
  return "NOT DONE — your edit introduced a NameError that WILL crash at runtime (the file parses, so syntax "
         "checks miss it): " +
         joined +
         ". Each named symbol is never defined, imported, or received as a parameter in that scope. Fix it "
         "with edit_file (import the module, define the name, or use the correct in-scope variable), then "
         "finish.";
}

bool ship_gate_tests_apply(const std::optional<TestLines>& baseline, const ShipGateMemory& memory) {
  return baseline && !spent(memory) && memory.test_repeats < 2;
}

std::optional<std::string> ship_gate_tests(const std::string& runner, const TestLines& baseline,
                                           const std::optional<TestLines>& now,
                                           const std::vector<std::string>& written, const std::string& base,
                                           uint32_t iteration, ShipGateMemory& memory, ShipGateFlags& flags) {
  if (!now) return std::nullopt;
  std::vector<std::string> regressions, fixed, still_failing;
  for (const auto& name : baseline.passed)
    if (now->failed.contains(name)) regressions.push_back(name);
  for (const auto& name : baseline.failed) {
    if (now->passed.contains(name)) fixed.push_back(name);
    if (now->failed.contains(name)) still_failing.push_back(name);
  }
  log::out(fmt::format("[CodeTaskTestGate] iter={} attempt={} regressions={} progress={} still_failing={}\n",
                       iteration, memory.test_repeats, regressions.size(), fixed.size(), now->failed.size()));
  if (!regressions.empty()) {
    count_refusal(memory, run_gates::change_hash(written), memory.test_repeats);
    flags.verified_after_mutation = false;
    memory.incidents.push_back({"operator_ship_gate_test_regression", "regress:" + regressions.front(),
                                "operator change broke previously-passing tests",
                                fmt::format("{} regressions vs baseline", regressions.size())});
    return fmt::format(
        "NOT DONE — I ran {} and your change BROKE {} previously-passing test(s):\n  {}\nHere is YOUR "
        "cumulative change — assume the defect is in these lines and trace the failing tests through "
        "them:\n{}\nUndo or correct the part of your edit these tests exercise, then finish.",
        runner, regressions.size(), first_six(regressions), run_gates::cumulative_change_text(written, base));
  }
  if (!fixed.empty()) {
    flags.verified_after_mutation = true;
    flags.verification_unavailable = false;
    if (!still_failing.empty() && !memory.progress_noted) {
      memory.progress_noted = true;
      memory.last_change_hash = run_gates::change_hash(written);
      memory.refusals = saturating_add(memory.refusals);
      return fmt::format(
          "GOOD PROGRESS, NOT DONE YET — I ran {}: {} previously-failing test(s) now pass and nothing broke. "
          "But these still fail:\n  {}\nIf any of these relate to the issue you are fixing, keep going and "
          "fix them too. If they are unrelated environment failures, finish again and I will accept.",
          runner, fixed.size(), first_six(still_failing));
    }
    return std::nullopt;
  }
  if (!baseline.failed.empty()) {
    count_refusal(memory, run_gates::change_hash(written), memory.test_repeats);
    flags.verified_after_mutation = false;
    memory.incidents.push_back({"operator_ship_gate_no_progress", "noprog:" + *baseline.failed.begin(),
                                "operator change fixed none of the failing tests (wrong-place fix)",
                                fmt::format("baseline_fail={} none now passing", baseline.failed.size())});
    return fmt::format(
        "NOT DONE — I ran {}: your change does not make ANY of the failing tests pass, so the fix is "
        "probably "
        "not in the right place. Tests still failing:\n  {}\nHere is YOUR cumulative change so far — it does "
        "not address what these tests exercise:\n{}\nTheir names tell you the function under test — put the "
        "fix THERE, then finish.",
        runner, first_six(still_failing), run_gates::cumulative_change_text(written, base));
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::execute
