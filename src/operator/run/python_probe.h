// Asking the Python interpreter about a run's output files: a behaviour probe (a short script that
// imports what the run made and exits 0 when the contract holds), through the one Python runner
// with a 20-second limit, turned into a small fixed answer. (The syntax check of a written Python
// file is the code checks' run_py_compile_check.)
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/python_runner.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::operator_ {

inline constexpr std::chrono::seconds kPythonProbeLimit{20};

// Pass, a contract failure with up to 400 characters of what the script said, or no decision (the
// interpreter did not start or run out its time, the script exited 2, or the module does not parse).
struct ProbeVerdict {
  enum class Kind { pass, fail, inconclusive } kind = Kind::inconclusive;
  std::string detail;
};

ProbeVerdict probe_verdict_of(const PythonRunOutcome& outcome);

boost::asio::awaitable<ProbeVerdict> run_python_probe(const std::atomic<http::BlockingPool*>& pool,
                                                      std::string folder, std::string script,
                                                      const Env& env = ProcessEnv::instance());

}  // namespace sivo::operator_
