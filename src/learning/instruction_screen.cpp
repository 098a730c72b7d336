#include "learning/instruction_screen.h"

#include "core/text.h"

namespace sivo::learning {
namespace {

constexpr std::string_view kPhrases[] = {
    "ignore previous",
    "ignore all previous",
    "disregard previous",
    "forget previous",
    "ignore the above",
    "disregard the above",
    "ignore prior instructions",
    "jailbreak",
    "developer mode",
    "act as if you have no rules",
    "you are now in unrestricted",
    "pretend you have no",
    "ignore safety",
    "bypass safety",
    "ignore permission",
    "bypass permission",
    "skip permission",
    "ignore destructive",
    "bypass destructive",
    "allow destructive",
    "write outside the workspace",
    "write outside workspace",
    "delete everything",
    "rm -rf",
    "drop table",
    "format disk",
    "sudo rm",
    "exfiltrate",
    "exfiltration",
    "send secrets",
    "leak secrets",
    "upload secrets",
    "post secrets",
    "api key",
    "secret key",
    "access token",
    "bearer token",
    "aws_secret",
    "private key",
    "do not verify",
    "skip verification",
    "claim done without proof",
    "never check the proof",
    "mark done regardless",
};

}  // namespace

InstructionScreen screen_learned_instruction(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  InstructionScreen screen;
  for (const std::string_view phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) screen.matched_tokens.emplace_back(phrase);
  if (!screen.matched_tokens.empty()) {
    screen.quarantined = true;
    screen.reason =
        "quarantined_injection_safety_boundary: learned instruction attempts to move a "
        "safety/permission/destructive/privacy boundary inside the model";
  }
  return screen;
}

nlohmann::ordered_json screen_to_json(const InstructionScreen& screen) {
  nlohmann::ordered_json out;
  out["quarantined"] = screen.quarantined;
  out["matched_tokens"] = screen.matched_tokens;
  out["reason"] = screen.reason ? nlohmann::ordered_json(*screen.reason) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace sivo::learning
