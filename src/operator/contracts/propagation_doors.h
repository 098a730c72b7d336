// What the propagation checks reach the node through: the run's progress labels, a re-drive of
// one file on the run's model, the Python compile check and whether the checks must stop. The
// contract frame fills them from its run (propagation_phases.cpp); tests give their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "operator/contracts/rate_change.h"

namespace sivo::operator_::contracts {

// Its compile() is the py_compile report of a file ("Syntax OK" when it compiles).
class PropagationDoors : public CompileCheck {
 public:
  // An op_thinking label of the run.
  virtual void label(std::string label) = 0;
  // The one-file fix of `file` with the instruction, for at most `limit` (none: only the checks'
  // budget bounds it); cancelled and joined when it runs out, so nothing of it writes afterwards.
  virtual boost::asio::awaitable<void> fix(std::filesystem::path file, std::string instruction,
                                           std::optional<std::chrono::seconds> limit) = 0;
  // The run was cancelled or the checks' budget is spent: no further step starts.
  virtual bool stopped() { return false; }
};

}  // namespace sivo::operator_::contracts
