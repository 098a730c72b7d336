#include "operator/kernel/contract_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/kernel/kernel_settings.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string normalized(std::string p) {
  std::ranges::replace(p, '\\', '/');
  while (p.starts_with("./")) p.erase(0, 2);
  while (p.size() > 1 && p.ends_with("/")) p.pop_back();
  return p;
}

std::string collapse(std::string_view t) { return text::collapse_white_space(t); }

// Exit status 0 in the output, or the output read as a JSON success.
bool output_says_success(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  for (std::string_view mark : {"exit code: 0", "exit code 0", "exit status: 0", "exit status 0"}) {
    const size_t at = lower.find(mark);
    if (at != std::string::npos && (at + mark.size() >= lower.size() ||
                                    !std::isdigit(static_cast<unsigned char>(lower[at + mark.size()]))))
      return true;
  }
  auto parsed = parse_json(text::trim(output));
  if (!parsed || !parsed->is_object()) return false;
  for (const char* key : {"ok", "success"})
    if (parsed->contains(key) && (*parsed)[key] == json(true)) return true;
  return false;
}

}  // namespace

std::vector<std::string> verifier_commands_of(std::string_view request) {
  std::set<std::string> out;
  for (auto raw : text::split_lines(request)) {
    const std::string line(text::trim(raw));
    const std::string lower = text::ascii_lower(line);
    if (lower.find("required check") == std::string::npos && lower.find("verifier") == std::string::npos &&
        lower.find("must pass") == std::string::npos && lower.find("required test") == std::string::npos)
      continue;
    for (size_t open = line.find('`'); open != std::string::npos;) {
      const size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string piece(text::trim(line.substr(open + 1, close - open - 1)));
      if (!piece.empty()) out.insert(piece);
      open = line.find('`', close + 1);
    }
    for (std::string_view known : {"npm test", "cargo test", "pytest", "python -m pytest"})
      if (lower.find(known) != std::string::npos) out.insert(std::string(known));
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> acceptance_criteria_of(std::string_view request) {
  constexpr size_t kMostCriteria = 8;
  constexpr std::string_view kMarker = "Acceptance:";
  std::vector<std::string> out;
  for (auto raw : text::split_lines(request)) {
    if (out.size() == kMostCriteria) break;
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (const size_t at = line.find(kMarker); at != std::string_view::npos) {
      out.emplace_back(text::trim(line.substr(at + kMarker.size())));
      continue;
    }
    const std::string lower = text::ascii_lower(line);
    if (lower.find("acceptance criteria") != std::string::npos || lower.find("must ") != std::string::npos)
      out.emplace_back(line);
  }
  return out;
}

ContractLedger build_contract_ledger(const Env& env, std::string_view goal,
                                     const std::vector<std::string>& named_files,
                                     const std::optional<fs::path>& base) {
  ContractLedger ledger;
  ledger.env = &env;
  const bool v2 = contract_ledger_v2_enabled(env);
  if (!strict_artifact_gate(env) && !v2) return ledger;
  std::set<std::string> paths;
  for (const auto& name : named_files) {
    const fs::path p(name);
    paths.insert((p.is_absolute() || !base ? p : *base / p).lexically_normal().string());
  }
  for (const auto& p : paths) ledger.artifacts.push_back({.path = p});
  if (v2) {
    ledger.acceptance_criteria = acceptance_criteria_of(goal);
    ledger.verifier_commands = verifier_commands_of(goal);
    for (const auto& c : ledger.verifier_commands)
      ledger.required_checks.push_back({.name = c, .command = c});
  }
  refresh_contract_ledger(ledger);
  // Told only of the strict form (the required artifacts), not of the second ledger's lists.
  if (strict_artifact_gate(env) && !ledger.artifacts.empty())
    log::out(fmt::format("[agent_kernel] strict contract ledger active with {} required artifact(s)",
                         ledger.artifacts.size()));
  return ledger;
}

bool contract_ledger_active(const ContractLedger& ledger) {
  if (!ledger.env) return false;
  if (strict_artifact_gate(*ledger.env) && !ledger.artifacts.empty()) return true;
  return contract_ledger_v2_enabled(*ledger.env) &&
         (!ledger.acceptance_criteria.empty() || !ledger.required_checks.empty() ||
          !ledger.verifier_commands.empty());
}

void refresh_contract_ledger(ContractLedger& ledger) {
  if (!contract_ledger_active(ledger)) return;
  ledger.blockers.clear();
  for (auto& a : ledger.artifacts) {
    using Kind = verify::FileEvidence::Kind;
    a.current = verify::read_file_evidence(a.path);
    a.exists = a.current.kind != Kind::missing && a.current.kind != Kind::not_a_file;
    a.non_empty = a.exists && a.current.kind != Kind::empty;
    a.read_since_change = a.read && verify::same_evidence(a.current, *a.read);
    if (!a.exists)
      ledger.blockers.push_back("missing required artifact: " + a.path);
    else if (!a.non_empty)
      ledger.blockers.push_back("required artifact is empty: " + a.path);
    else if (!a.read_since_change)
      ledger.blockers.push_back("required artifact not read since latest change: " + a.path);
  }
  if (!contract_ledger_v2_enabled(*ledger.env)) return;
  for (const auto& c : ledger.required_checks) {
    if (c.satisfied) continue;
    ledger.blockers.push_back(c.command
                                  ? "required check not satisfied: " + c.name + " (run `" + *c.command + "`)"
                                  : "required check not satisfied: " + c.name);
  }
}

void note_tool_result(ContractLedger& ledger, std::string_view tool, const json& args,
                      std::string_view output, ToolOutcomeKind outcome) {
  if (!contract_ledger_active(ledger)) return;
  if (tool == "read_file" && outcome != ToolOutcomeKind::failure && args.contains("path") &&
      args["path"].is_string()) {
    std::string given(text::trim(args["path"].get<std::string>()));
    if (given.starts_with("~/"))
      if (auto home = ledger.env->get("HOME")) given = *home + given.substr(1);
    given = normalized(given);
    for (auto& a : ledger.artifacts) {
      const std::string mine = normalized(a.path);
      if (mine == given || mine.ends_with("/" + given) || given.ends_with("/" + mine))
        a.read = verify::read_file_evidence(a.path);
    }
  }
  if (contract_ledger_v2_enabled(*ledger.env) &&
      (tool == "bash" || tool == "run_command" || tool == "shell" || tool == "terminal")) {
    const char* key = args.contains("command") ? "command" : "cmd";
    if (args.contains(key) && args[key].is_string()) {
      const std::string ran = collapse(args[key].get<std::string>());
      for (auto& c : ledger.required_checks) {
        if (c.satisfied || !c.command) continue;
        const std::string wanted = collapse(*c.command);
        if (ran != wanted && !ran.ends_with("&& " + wanted)) continue;
        // An undecided outcome needs the run's own word for it: exit status 0 or a JSON
        // success, never a stray "ok" somewhere in the output.
        if (outcome == ToolOutcomeKind::success ||
            (outcome == ToolOutcomeKind::legacy_unknown && output_says_success(output)))
          c.satisfied = true;
      }
    }
  }
  refresh_contract_ledger(ledger);
}

std::optional<CompletionBlocker> first_completion_blocker(const ContractLedger& ledger) {
  if (!contract_ledger_active(ledger)) return std::nullopt;
  for (const auto& a : ledger.artifacts) {
    if (!a.exists) return CompletionBlocker{a.path, BlockerKind::missing};
    if (!a.non_empty) return CompletionBlocker{a.path, BlockerKind::empty};
    if (!a.read_since_change) return CompletionBlocker{a.path, BlockerKind::unverified};
  }
  if (contract_ledger_v2_enabled(*ledger.env))
    for (const auto& c : ledger.required_checks)
      if (!c.satisfied) return CompletionBlocker{c.name, BlockerKind::unsatisfied_check};
  return std::nullopt;
}

std::string contract_state_block(const ContractLedger& ledger) {
  if (!contract_ledger_active(ledger)) return {};
  const bool v2 = contract_ledger_v2_enabled(*ledger.env);
  std::string b = v2 ? "CONTRACT STATE (SIVO_STRICT_ARTIFACT_GATE + SIVO_CONTRACT_LEDGER_V2)\n"
                     : "CONTRACT STATE (SIVO_STRICT_ARTIFACT_GATE)\n";
  b += "Required artifacts:\n";
  auto flag = [](bool v) { return v ? "true" : "false"; };
  for (const auto& a : ledger.artifacts) {
    const char* status = !a.exists             ? "missing"
                         : !a.non_empty        ? "empty"
                         : a.read_since_change ? "ok"
                                               : "unverified";
    b += fmt::format("- [{}] {} required=true exists={} non_empty={} read_since_change={}\n", status, a.path,
                     flag(a.exists), flag(a.non_empty), flag(a.read_since_change));
  }
  b += "Blocking completion:\n";
  if (ledger.blockers.empty()) b += "- none\n";
  for (const auto& x : ledger.blockers) b += "- " + x + "\n";
  b += "Allowed next actions:\n";
  const auto blocker = first_completion_blocker(ledger);
  if (!blocker) {
    b += "- task_complete allowed by contract ledger; still obey other verification gates\n";
  } else {
    switch (blocker->kind) {
      case BlockerKind::missing:
        b += "- write_file path=\"" + blocker->name + "\" (create missing required artifact)\n";
        break;
      case BlockerKind::empty:
        b += "- write_file path=\"" + blocker->name + "\" (replace empty artifact with real content)\n";
        break;
      case BlockerKind::unverified:
        b += "- read_file path=\"" + blocker->name + "\" (verify latest disk content before completion)\n";
        break;
      case BlockerKind::unsatisfied_check:
        for (const auto& c : ledger.required_checks)
          if (c.name == blocker->name)
            b += c.command
                     ? "- bash command=\"" + *c.command + "\" (satisfy required check: " + c.name + ")\n"
                     : "- satisfy named check: " + c.name + "\n";
        break;
    }
    b += "- task_complete is blocked until every required artifact/check is ok\n";
  }
  if (!ledger.acceptance_criteria.empty()) {
    b += "Acceptance criteria:\n";
    for (const auto& c : ledger.acceptance_criteria) b += "- " + c + "\n";
  }
  if (!ledger.required_checks.empty()) {
    b += "Required checks:\n";
    for (const auto& c : ledger.required_checks)
      b += "- [" + std::string(c.satisfied ? "ok" : "unsatisfied") + "] " + c.name +
           (c.command ? " command=`" + *c.command + "`" : "") + "\n";
  }
  if (!ledger.verifier_commands.empty()) {
    b += "Verifier commands:\n";
    for (const auto& c : ledger.verifier_commands) b += "- `" + c + "`\n";
  }
  return b;
}

std::optional<std::pair<std::string, BlockerKind>> ledger_completion_step(ContractLedger& ledger,
                                                                          uint32_t iteration) {
  if (!contract_ledger_active(ledger)) return std::nullopt;
  refresh_contract_ledger(ledger);
  for (auto& a : ledger.artifacts) {
    if (!a.exists || !a.non_empty || a.read_since_change) continue;
    // Reading the file back is taking its evidence: every byte up to the hash limit is read.
    a.read = verify::read_file_evidence(a.path);
    a.read_since_change = verify::same_evidence(a.current, *a.read);
    if (a.read_since_change)
      log::out(fmt::format("[agent_kernel] iter={} verified by reading it myself: {}", iteration, a.path));
  }
  const auto blocker = first_completion_blocker(ledger);
  if (!blocker) return std::nullopt;
  std::string verdict;
  switch (blocker->kind) {
    case BlockerKind::missing:
      verdict = "Completion rejected. Missing required artifact: " + blocker->name +
                ". Create it next with write_file.";
      break;
    case BlockerKind::empty:
      verdict = "Completion rejected. Required artifact is empty: " + blocker->name +
                ". Write real non-empty content next.";
      break;
    case BlockerKind::unverified:
      verdict =
          "Completion rejected. Required artifact is unverified after its latest change: " + blocker->name +
          ". Read it next with read_file, then fix mismatches or complete.";
      break;
    case BlockerKind::unsatisfied_check:
      verdict = "Completion rejected. Required check is not satisfied: " + blocker->name +
                ". Run the named verifier command and only complete after it passes.";
      break;
  }
  return std::pair{verdict + "\n" + contract_state_block(ledger), blocker->kind};
}

std::optional<json> contract_ledger_summary(ContractLedger& ledger) {
  if (!contract_ledger_active(ledger)) return std::nullopt;
  refresh_contract_ledger(ledger);
  json artifacts = json::array();
  for (const auto& a : ledger.artifacts)
    artifacts.push_back({{"path", a.path},
                         {"exists", a.exists},
                         {"verified", a.exists && a.non_empty && a.read_since_change}});
  if (!contract_ledger_v2_enabled(*ledger.env)) return artifacts;
  json checks = json::array();
  for (const auto& c : ledger.required_checks)
    checks.push_back({{"name", c.name},
                      {"command", c.command ? json(*c.command) : json(nullptr)},
                      {"satisfied", c.satisfied}});
  return json{{"artifacts", artifacts},
              {"acceptance_criteria", ledger.acceptance_criteria},
              {"required_checks", checks},
              {"verifier_commands", ledger.verifier_commands}};
}

}  // namespace sivo::operator_::kernel
