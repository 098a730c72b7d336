// The door through which a run hands one named source file to the node's one-file fix: the file
// is rewritten against its own checks and tests in bounded attempts without the tool loop. The
// builder folder fills it (builder/single_file_fix.h); a node without it has no such fix.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_ {

struct OperatorServices;

struct SingleFileFixRequest {
  std::shared_ptr<RunContext> run;
  std::string instruction;
  std::string path;
  std::string model;  // the run's model; empty: the operator's choice
  uint16_t model_port = 0;
  uint16_t server_port = 0;
};

// Success with the summary for the person, or failure with the reason; `changed` holds the paths
// the fix left changed (none after a failure: the file is put back as it was).
struct SingleFileFixOutcome {
  bool ok = false;
  std::string message;
  std::vector<std::string> changed;
};

// The fix is asked with the services table of the run it works for, whose model, tools and node
// it uses.
class SingleFileFixer {
 public:
  virtual ~SingleFileFixer() = default;
  virtual boost::asio::awaitable<SingleFileFixOutcome> fix_single_file(
      std::shared_ptr<OperatorServices> services, SingleFileFixRequest request) = 0;
};

}  // namespace sivo::operator_
