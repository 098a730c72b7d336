#include "operator/kernel/domain_oracle.h"

#include <fmt/format.h>

#include "core/text.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kSystem =
    "You are a domain-agnostic software correctness oracle. Extract only canonical rules, formulas, or "
    "algorithms supported by the supplied web/reference text. Do not invent domain-specific tables. Return "
    "JSON only.";

}  // namespace

std::string domain_oracle_query(std::string_view goal, const OracleFailure& failure) {
  std::string joined;
  for (const auto& m : failure.messages) joined += (joined.empty() ? "" : " ") + m;
  std::string keywords;
  for (const std::string& group :
       {run_gates::pick_query_keywords(goal, 10),
        failure.detail ? run_gates::pick_query_keywords(*failure.detail, 6) : std::string(),
        run_gates::pick_query_keywords(joined, 10), run_gates::pick_query_keywords(failure.signature, 14)})
    if (!group.empty()) keywords += (keywords.empty() ? "" : " ") + group;
  if (keywords.empty()) keywords = "programming logic expected actual failing assertion";
  return "canonical algorithm formula rule implementation " + keywords;
}

asio::awaitable<std::string> OraclePorts::web_search(json) { co_return std::string(); }
asio::awaitable<std::string> OraclePorts::web_fetch(json) { co_return std::string(); }
asio::awaitable<std::optional<json>> OraclePorts::call_model(json) { co_return std::nullopt; }
void OraclePorts::emit(json) {}

asio::awaitable<std::optional<std::string>> run_domain_oracle(OraclePorts& ports, std::string model,
                                                              std::string goal, OracleFailure failure) {
  if (!ports.enabled) co_return std::nullopt;
  auto emit = [&ports](std::string label) {
    ports.emit(json{{"type", "op_thinking"}, {"label", std::move(label)}});
  };
  const std::string query = domain_oracle_query(goal, failure);
  emit("Domain oracle lookup: " + query);
  auto searching = ports.web_search(json{{"query", query}, {"limit", 5}});
  const std::string search_output = co_await std::move(searching);
  std::string fetched;
  if (const std::optional<std::string> url = run_gates::first_search_result_url(search_output); url) {
    emit("Domain oracle fetching top result: " + *url);
    auto fetching = ports.web_fetch(json{{"url", *url}});
    fetched = co_await std::move(fetching);
  }
  // The web's words go to the extraction model as data, inside the run's fence.
  const std::string user = fmt::format(
      "Search query:\n{}\n\nGoal:\n{}\n\nFailing verifier signature:\n{}\n\nSearch results JSON:\n{}\n\n"
      "Fetched top-result text:\n{}\n\nExtract the authoritative implementation pattern/formula relevant to "
      "the "
      "failure. Return JSON with keys: source_url, authority_summary, canonical_pattern, "
      "implementation_directive, confidence (0..1). If the fetched text is not relevant, confidence must be "
      "below 0.7.",
      query, goal, failure.signature,
      fence_untrusted("web_search", providers::truncate_feedback_middle(search_output, 2500),
                      ports.fence_nonce),
      fence_untrusted("web_fetch", providers::truncate_feedback_middle(fetched, 9000), ports.fence_nonce));
  std::optional<json> extraction;
  {
    json body = run_gates::tool_free_request(model, kSystem, user, 0, 900);
    auto asking = ports.call_model(std::move(body));
    const std::optional<json> reply = co_await std::move(asking);
    if (reply) {
      const std::string said = run_gates::chat_reply_text(*reply);
      extraction = run_gates::parse_json_leniently(said);
      if (!extraction) extraction = json{{"raw", said}};
    }
  }
  std::string evidence;
  bool confident = false;
  if (extraction && extraction->is_object()) {
    const auto it = extraction->find("confidence");
    confident = it != extraction->end() && it->is_number() && it->get<double>() >= 0.65;
  }
  if (confident)
    evidence = extraction->dump(2);
  else
    evidence = fmt::format("Search query: {}\n\nSearch results:\n{}\n\nFetched top-result text:\n{}", query,
                           providers::truncate_feedback_middle(search_output, 1800),
                           providers::truncate_feedback_middle(fetched, 3000));
  co_return fmt::format(
      "PLATEAU_V2 AUTHORITATIVE DOMAIN ORACLE (SIVO_DOMAIN_ORACLE=on). This is not a suggestion; use it as "
      "ground truth for the implicated subsystem. Implement the referenced canonical pattern/formula exactly "
      "where it applies. Keep the task genre-agnostic: do not add a one-off special case for this test, "
      "recompute from the stated rule for arbitrary inputs.\n\nFailure signature:\n{}\n\nOracle evidence and "
      "extracted pattern:\n{}",
      failure.signature, fence_untrusted("domain_oracle", evidence, ports.fence_nonce));
}

}  // namespace sivo::operator_::kernel
