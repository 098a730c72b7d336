// The domain oracle: when the same failure survives a real repair, the kernel asks the web for the
// canonical rule, formula or algorithm the failing check expects. One search, a fetch of its top
// result and one model call that extracts the pattern give one directive for the conversation.
// It carries no tables of its own; what the web said reaches the build model fenced as data.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sivo::operator_::kernel {

struct OracleFailure {
  std::string signature;
  std::vector<std::string> messages;
  std::optional<std::string> detail;
};

// What the oracle reaches: the web search and fetch tools, the run's model and its panel. The
// plain answers are a run without them: no search results (so nothing is fetched), no page text,
// no model reply, the panel not told.
class OraclePorts {
 public:
  virtual ~OraclePorts() = default;
  virtual boost::asio::awaitable<std::string> web_search(nlohmann::json args);
  virtual boost::asio::awaitable<std::string> web_fetch(nlohmann::json args);
  // One model call: the reply, none when it failed.
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> call_model(nlohmann::json body);
  virtual void emit(nlohmann::json event);

  bool enabled = false;     // SIVO_DOMAIN_ORACLE
  std::string fence_nonce;  // the run's fence for outside text
};

// The search query for a failure of the goal.
std::string domain_oracle_query(std::string_view goal, const OracleFailure& failure);

// The directive, none when the oracle is switched off.
boost::asio::awaitable<std::optional<std::string>> run_domain_oracle(OraclePorts& ports, std::string model,
                                                                     std::string goal, OracleFailure failure);

}  // namespace sivo::operator_::kernel
