// The starter breakdown: before the work begins, the run's model is asked in one short call to
// restate the task and say how it will go about it; the answer is shown to the person
// (op_starter_breakdown) and, for a request that makes a deliverable, its expected features, plan
// and pages are kept per request for the build steps that read them. A key the person typed is
// masked before the call and in the echo.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_cache.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::operator_ {

struct StarterBreakdown {
  std::string understood;
  std::vector<std::string> plan;
  std::vector<std::string> expected_features;
  std::vector<std::string> pages;
};

// The breakdown read from the reply's content; none when nothing usable is in it.
std::optional<StarterBreakdown> read_starter_breakdown(std::string_view content);
// The request body of the call for the starter text.
nlohmann::json starter_breakdown_body(const std::string& model, std::string_view starter_text);

// What a run said at its start about a request that makes a deliverable, kept for its account
// under the request key (starter_request_key) for the build steps that read them. The operator's
// run records in the application state hold the lists (`OperatorRuns::starter`), at most
// kStarterRequestsKept requests per account.
struct StarterLists {
  std::vector<std::string> expected_features;
  std::vector<std::string> plan;
  std::vector<std::string> pages;
};
inline constexpr size_t kStarterRequestsKept = 64;
using StarterStores = PerAccountCache<StarterLists>;
// The key of a request: its core request trimmed and lower-cased.
std::string starter_request_key(std::string_view core_request);

struct StarterInputs {
  std::string starter_text;
  std::string core_request;
  std::string model;
  bool makes_deliverable = false;
  // Where the lists of a deliverable's request are kept, for the run's account; none: not kept.
  StarterStores* stores = nullptr;
  int64_t account_id = kOwnerAccountId;
};
// What the breakdown reaches of the run: its model and its panel.
class StarterPorts {
 public:
  virtual ~StarterPorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  virtual void emit(nlohmann::json event) = 0;
};

// The call, the event and the stores; every failure is silent (none).
boost::asio::awaitable<std::optional<StarterBreakdown>> run_starter_breakdown(StarterInputs in,
                                                                              StarterPorts& ports);

}  // namespace sivo::operator_
