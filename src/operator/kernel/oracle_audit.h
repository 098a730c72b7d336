// The audit of a failing in-page self-test: when a page's own __sivoSelfTest fails, the expected
// value it asserts may be what is wrong rather than the page. An independent model call recomputes
// it from the request and from reference text found on the web (given to it fenced as outside
// data), and its verdict joins the feedback as advice: repair the self-test's oracle only when the
// recomputation is explicit and high-confidence, otherwise keep the expected value. Nothing the
// kernel accepts changes on the audit's word; the page is still checked from the outside.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "operator/run_gates/reply_text_helpers.h"

namespace sivo::operator_::kernel {

// The audit's switch, SIVO_DOMAIN_ORACLE, read where every reader of it reads it.
using run_gates::domain_oracle_enabled;

// The first `most` distinct words of the text (split at blanks, outer punctuation trimmed,
// lower-cased), without words under 3 characters and the filler words of failure reports.
std::string oracle_search_terms(std::string_view text, size_t most);

// The `url` of the first entry of a search result's non-empty `results` array.
std::optional<std::string> first_result_url(std::string_view search_result);

// The text as a JSON object, or the part from its first "{" to its last "}" as one.
std::optional<nlohmann::json> parse_json_object_lenient(std::string_view text);

// The part of the page around its self-test (from the function that holds it to the next
// window.__sivo hook), at most 7000 characters; the whole page, at most 5000, when it has none.
std::string self_test_excerpt(std::string_view page_source);

// The search query of the audit.
std::string oracle_query(std::string_view request, std::string_view failure);

struct OracleInputs {
  std::string model;
  std::string request;
  std::string artifact;  // "<unknown>" without one
  std::string failure;
  std::string excerpt;
  std::string search_results;
  std::string fetched;
  std::string fence_nonce;  // the run's fence for outside data
};
nlohmann::json oracle_request_body(const OracleInputs& in);

// The feedback text of the auditor's reply: the override advice for a high-confidence verdict that
// the expected value is wrong and the implementation right, else the inconclusive note; none for a
// reply with no JSON object.
std::optional<std::string> oracle_feedback(const nlohmann::json& reply);

}  // namespace sivo::operator_::kernel
