// The callables the run's steps and the roads above them hand each other, one type each: a sink
// of the run's events, one model call of the run, and a piece of blocking work that a port runs
// off the io threads, with the interface of a port that runs it there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace sivo::operator_::pipeline_steps {

// Takes one event of the run (for its panel, its notes or its log).
using EventSink = std::function<void(nlohmann::json event)>;

// One model call of the run: the request body in, the provider's JSON reply or the failure out.
using ModelCall = std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json body)>;

// Work that blocks (files, processes, SQLite), for a port to run where it runs such work.
using BlockingTask = std::function<void()>;

// Runs one blocking work off the loop's thread and resumes when it is done. The plain one runs it
// inline.
class BlockingWork {
 public:
  virtual ~BlockingWork() = default;
  virtual boost::asio::awaitable<void> run_blocking(BlockingTask work) {
    work();
    co_return;
  }
};

}  // namespace sivo::operator_::pipeline_steps
