// The strict clean gate: a verify-only sibling of the exit gate for builders that repair on their
// own. It renders the page once, plays a game once, runs the behaviour verifier, asks the visual
// quality judge for advisory warnings and answers pass or fail; it never repairs and never writes
// the page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <variant>

#include "operator/builder/web_repair.h"
#include "operator/verify/gate_texts.h"

namespace sivo::operator_::builder {

// The play and behaviour step: what it verified and its warnings, or the failure text. A gameplay
// failure that only doubts liveness passes with a warning.
boost::asio::awaitable<std::variant<verify::GameplayStepOutcome, std::string>> run_gameplay_step(
    WebRepairPorts& ports, std::filesystem::path path, bool is_game);

struct StrictGateOutcome {
  bool passed = false;
  std::string text;
};
boost::asio::awaitable<StrictGateOutcome> run_strict_clean_gate(WebRepairPorts& ports,
                                                                std::filesystem::path path,
                                                                bool expect_canvas, bool is_game);

}  // namespace sivo::operator_::builder
