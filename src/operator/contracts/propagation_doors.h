// What the after-run propagation phases reach the node through: the run's progress labels, the
// one-file fix on the run's model, the Python compile check and the run's cancel flag. The node
// fills them from the run (contracts/node_propagation.cpp); tests give their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "operator/contracts/rate_change.h"
#include "operator/run/single_file_fixer.h"

namespace sivo::operator_::contracts {

struct PropagationDoors {
  // An op_thinking label of the run.
  std::function<void(std::string label)> label;
  // The one-file fix of `path` with the instruction.
  std::function<boost::asio::awaitable<SingleFileFixOutcome>(std::string path, std::string instruction)> fix;
  // The py_compile report of a file ("Syntax OK" when it compiles).
  CompileCheck compile;
  // The run was cancelled: the phase stops before its next step.
  std::function<bool()> cancelled = [] { return false; };
  // How long one rate re-drive may take before it is cancelled and joined.
  std::chrono::milliseconds redrive_limit{std::chrono::seconds(120)};
};

}  // namespace sivo::operator_::contracts
