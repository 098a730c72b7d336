#include "self_extension/proof.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "core/private_temp.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "self_extension/tool_command.h"

namespace sivo::self_extension {
namespace fs = std::filesystem;
namespace {

enum class Gutted { Caught, Passed, Inconclusive };

const char* gutted_name(Gutted g) {
  switch (g) {
    case Gutted::Caught:
      return "CaughtTheBrokenTool";
    case Gutted::Passed:
      return "PassedTheBrokenTool";
    case Gutted::Inconclusive:
      return "Inconclusive";
  }
  return "Inconclusive";
}

bool kept_as_is(const std::string& name) {
  return name == "selftest.py" || name == "tool.json" || name == "SKILL.md" ||
         name.starts_with("previous_selftest");
}

// Copies the package with every program file emptied; false when nothing was emptied or a step failed.
bool copy_gutted(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return false;
  bool replaced = false;
  for (const auto& [rel, digest] : snapshot_package(from)) {
    const fs::path target = to / rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return false;
    const std::string name = fs::path(rel).filename().string();
    const auto gutted = kept_as_is(name) ? std::nullopt : gutted_program_text(file_extension(name));
    if (gutted) {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << *gutted;
      if (!out) return false;
      replaced = true;
    } else {
      fs::copy_file(from / rel, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return false;
    }
  }
  return replaced;
}

bool clean_pass(const SelftestOutcome& o) { return o.ran && o.exit_code == 0 && o.writes.empty(); }

}  // namespace

std::optional<std::string> gutted_program_text(std::string_view extension) {
  if (extension == "py") return "# emptied by the harness to see whether the check notices\npass\n";
  if (extension == "js" || extension == "mjs")
    return "// emptied by the harness to see whether the check notices\n";
  if (extension == "sh") return "# emptied by the harness to see whether the check notices\n:\n";
  if (extension == "ps1") return "# emptied by the harness to see whether the check notices\n";
  return std::nullopt;
}

std::string candidate_digest(const fs::path& folder) {
  std::string fed;
  for (const auto& [rel, digest] : snapshot_package(folder)) {
    fed += rel;
    fed.push_back('\0');
    fed += digest;
    fed.push_back('\n');
  }
  return sha256_hex(fed);
}

ProofRecord run_tool_proof(const BrokerHost& host, const fs::path& folder, const std::string& name,
                           const ToolManifest& manifest, const Clock& clock) {
  ProofRecord r;
  r.slug = name;
  r.candidate_sha256 = candidate_digest(folder);
  r.at = utc_rfc3339_with_fraction(clock.system_now());
  r.limitations = {
      "Activation is never awarded by the harness: self-extension is off and no approval policy exists yet."};
  if (std::holds_alternative<CommandRefused>(validate_tool_command(manifest.selftest, folder)) ||
      std::holds_alternative<CommandRefused>(validate_tool_command(manifest.run, folder))) {
    r.verdict = "PackageInvalid";
    return r;
  }
  r.reached = "PackageValid";
  const SelftestOutcome check = run_selftest(host, manifest.selftest, folder);
  r.containment = check.containment;
  r.cases.push_back({"check_passes", clean_pass(check), check.ended});
  if (!check.ran) {
    r.verdict = "InfrastructureFailed";
    r.limitations.push_back(check.ended);
    return r;
  }
  if (!check.writes.empty()) {
    r.verdict = "Rejected";
    r.limitations.insert(r.limitations.end(), check.writes.begin(), check.writes.end());
    return r;
  }
  if (check.exit_code != 0) {
    r.verdict = "HealthFailed";
    return r;
  }
  r.reached = "Executes";
  auto proof_dir = host.temp_root.empty()
                       ? Result<fs::path>(std::unexpected(Error{"no private temporary root"}))
                       : make_private_temp_dir(host.temp_root, "sivo-tool-proof-");
  if (!proof_dir) {
    r.verdict = "InfrastructureFailed";
    r.limitations.push_back("could not make a place to break the tool on purpose");
    return r;
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*proof_dir};
  const fs::path gutted_dir = *proof_dir / "gutted";
  Gutted gutted = Gutted::Inconclusive;
  if (copy_gutted(folder, gutted_dir)) {
    const SelftestOutcome broken = run_selftest(host, manifest.selftest, gutted_dir);
    gutted = !broken.ran ? Gutted::Inconclusive : clean_pass(broken) ? Gutted::Passed : Gutted::Caught;
  }
  r.cases.push_back({"check_catches_a_gutted_program", gutted == Gutted::Caught, gutted_name(gutted)});
  if (gutted == Gutted::Passed) {
    r.verdict = "NoTests";
    r.limitations.push_back(
        "The tool's check passes with its program emptied out, so its pass is not evidence of anything.");
    return r;
  }
  if (gutted == Gutted::Inconclusive) {
    r.verdict = "Partial";
    r.limitations.push_back(
        "There was no program file to break, so whether the check tests anything could not be established.");
    return r;
  }
  const SelftestOutcome started = run_selftest(host, manifest.run, folder);
  const bool starts = started.ran && started.exit_code.has_value() && started.writes.empty();
  r.cases.push_back({"run_command_starts", starts, started.ended});
  if (!starts) {
    r.verdict = "Partial";
    r.limitations.push_back("The tool's own run command did not start: " + started.ended);
    return r;
  }
  r.reached = "SolvesTheGap";
  r.verdict = "HealthPassed";
  r.limitations.push_back(
      "Correctness was not established: there are no independent cases for this gap, so the only evidence is "
      "that the "
      "tool runs and that its own check is a real check.");
  return r;
}

std::string describe_proof_verdict(const ProofRecord& r) {
  const std::string& s = r.slug;
  if (r.verdict == "PackageInvalid") return s + " is not a tool package";
  if (r.verdict == "HealthFailed") return s + "'s own check did not pass";
  if (r.verdict == "NoTests")
    return s +
           " was built and its check passed, but the check passes just as happily with the program emptied "
           "out, "
           "so it tests nothing";
  if (r.verdict == "Partial") return s + " was built, and part of the evidence did not hold";
  if (r.verdict == "HealthPassed")
    return s +
           " was built and runs, and its check does catch a broken version of it - but nothing here shows it "
           "does "
           "what was asked, because there are no independent cases for that gap";
  if (r.verdict == "CorrectnessPassed") {
    size_t passed = 0;
    for (const auto& c : r.cases) passed += c.passed ? 1 : 0;
    return fmt::format("{} was built and proved on {} independent cases", s, passed);
  }
  if (r.verdict == "Rejected")
    return s + " did something it had no business doing while it was being checked";
  if (r.verdict == "InfrastructureFailed")
    return s + " could not be checked on this device, so nothing is claimed either way";
  return "nothing is known about " + s;
}

}  // namespace sivo::self_extension
