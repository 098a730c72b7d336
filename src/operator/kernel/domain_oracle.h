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

struct OraclePorts {
  bool enabled = false;  // SIVO_DOMAIN_ORACLE
  std::function<boost::asio::awaitable<std::string>(nlohmann::json args)> web_search;
  std::function<boost::asio::awaitable<std::string>(nlohmann::json args)> web_fetch;
  // One model call: the reply, none when it failed.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(nlohmann::json body)> call_model;
  std::function<void(nlohmann::json event)> emit;
  std::string fence_nonce;  // the run's fence for outside text
};

// The search query for a failure of the goal.
std::string domain_oracle_query(std::string_view goal, const OracleFailure& failure);

// The directive, none when the oracle is switched off.
boost::asio::awaitable<std::optional<std::string>> run_domain_oracle(const OraclePorts& ports,
                                                                     std::string model, std::string goal,
                                                                     OracleFailure failure);

}  // namespace sivo::operator_::kernel
