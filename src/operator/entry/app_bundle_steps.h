// The fast path's app-bundle steps: the fixed notes, study-timer, contact-site and FastAPI
// bundles, tried in that order, each only when its request matched. Each step says what it tries,
// writes its bundle as blocking work and checks the written scripts with node; the first that
// succeeds ends the chain, a failing one writes its line and the next is tried. Files a failed
// step wrote stay on disk and are counted by the steps after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/node_reach.h"

namespace sivo {
class Env;
}

namespace sivo::operator_ {

struct AppBundleWanted {
  bool notes = false, timer = false, contact = false, fastapi = false;
};

struct AppBundleDone {
  std::string label;  // the step's label, the run's route label
  std::string message;
  std::vector<std::string> written;
};

// `paths` are the requested files, resolved against the run's folder; `thinking` sends a step's
// label to the person. The bundles are written on the blocking pool of the node `node` reaches.
boost::asio::awaitable<std::optional<AppBundleDone>> try_app_bundles(
    const NodeReach& node, const Env& env, AppBundleWanted wanted, std::string task,
    std::vector<std::string> paths, std::function<void(std::string)> thinking);

}  // namespace sivo::operator_
