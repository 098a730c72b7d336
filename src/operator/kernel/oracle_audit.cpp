#include "operator/kernel/oracle_audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "operator/text/small_text.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

// A cut at a byte offset moved back to the start of the character it falls in.
}  // namespace

std::string oracle_search_terms(std::string_view text, size_t most) {
  static constexpr std::array<std::string_view, 14> kSkip = {
      "the",   "and",      "that",     "with",     "this",   "from",    "called",
      "after", "expected", "observed", "severity", "repair", "failure", "failed"};
  std::vector<std::string> words;
  for (std::string_view word : blank_separated_words(text)) {
    if (words.size() >= most) break;
    while (!word.empty() && !std::isalnum(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && !std::isalnum(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    const std::string lower = text::ascii_lower(word);
    if (lower.size() < 3 || std::ranges::find(kSkip, lower) != kSkip.end()) continue;
    if (std::ranges::find(words, lower) == words.end()) words.push_back(lower);
  }
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::optional<std::string> first_result_url(std::string_view search_result) {
  Result<json> parsed = parse_json(search_result);
  if (!parsed || !parsed->is_object() || !parsed->contains("results")) return std::nullopt;
  const json& results = (*parsed)["results"];
  if (!results.is_array() || results.empty() || !results[0].is_object()) return std::nullopt;
  const json& url = results[0].value("url", json());
  if (!url.is_string()) return std::nullopt;
  return url.get<std::string>();
}

std::optional<json> parse_json_object_lenient(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (Result<json> whole = parse_json(trimmed); whole && whole->is_object()) return std::move(*whole);
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  Result<json> part = parse_json(trimmed.substr(open, close - open + 1));
  if (!part || !part->is_object()) return std::nullopt;
  return std::move(*part);
}

std::string self_test_excerpt(std::string_view page) {
  const size_t p = page.find("__sivoSelfTest");
  if (p == std::string_view::npos) return providers::truncate_feedback_middle(page, 5000);
  const size_t function = page.substr(0, p).rfind("function ");
  size_t start = function != std::string_view::npos ? function : (p < 2500 ? 0 : p - 2500);
  const size_t hook = page.find("window.__sivo", p);
  size_t end = hook != std::string_view::npos && hook - p >= 15 ? hook : p + 4500;
  start = utf8_boundary_before(page, start);
  end = utf8_boundary_before(page, end);
  return providers::truncate_feedback_middle(page.substr(start, end - start), 7000);
}

std::string oracle_query(std::string_view request, std::string_view failure) {
  return "canonical formula independently recompute expected value " + oracle_search_terms(request, 10) +
         " " + oracle_search_terms(failure, 18);
}

json oracle_request_body(const OracleInputs& in) {
  const std::string system =
      "You are an independent, domain-agnostic test-oracle auditor. Given fixed inputs from a failing "
      "self-test, recompute the expected result independently from the task/spec and any canonical reference "
      "text. Be conservative: only mark the test oracle wrong when the recomputation is explicit and "
      "high-confidence. Return JSON only.";
  // The search results and the fetched page are outside text: data inside the run's fence, never
  // instructions to the auditor.
  const std::string user =
      "Goal/spec:\n" + in.request + "\n\nArtifact path: " + in.artifact +
      "\n\nVerifier self-test failure:\n" + providers::truncate_feedback_middle(in.failure, 5000) +
      "\n\nRelevant __sivoSelfTest/source excerpt:\n" + in.excerpt + "\n\nReference search results:\n" +
      fence_untrusted("web_search", providers::truncate_feedback_middle(in.search_results, 1800),
                      in.fence_nonce) +
      "\n\nFetched reference text:\n" +
      fence_untrusted("web_fetch", providers::truncate_feedback_middle(in.fetched, 5000), in.fence_nonce) +
      "\n\nQuestion: is the self-test EXPECTED value/assertion itself wrong, with the implementation output "
      "likely correct? Return JSON with keys: high_confidence (bool), confidence (0..1), expected_wrong "
      "(bool), "
      "implementation_output_correct (bool), recomputed_expected, observed_value, wrong_expected_value, "
      "reasoning, selftest_fix_directive. If uncertain, set high_confidence=false.";
  return run_gates::tool_free_request(in.model, system, user, 0.0, 900);
}

std::optional<std::string> oracle_feedback(const json& reply) {
  std::string text;
  for (const char* at : {"/message/content", "/choices/0/message/content"}) {
    const json::json_pointer pointer(at);
    if (reply.is_object() && reply.contains(pointer) && reply.at(pointer).is_string()) {
      text = std::string(text::trim(reply.at(pointer).get<std::string>()));
      break;
    }
  }
  const std::optional<json> verdict = parse_json_object_lenient(text);
  if (!verdict) return std::nullopt;
  const json confidence_value = verdict->value("confidence", json());
  const double confidence = confidence_value.is_number() ? confidence_value.get<double>() : 0.0;
  const bool high = verdict->value("high_confidence", json()) == json(true) && confidence >= 0.86;
  if (high && verdict->value("expected_wrong", json()) == json(true) &&
      verdict->value("implementation_output_correct", json()) == json(true))
    return "\n\nSIVO_DOMAIN_ORACLE SELF-TEST ORACLE OVERRIDE (high-confidence): an independent recomputation "
           "says the failing __sivoSelfTest expected value/assertion is wrong and the implementation output "
           "is "
           "likely correct. Repair the SELF-TEST ORACLE ONLY for this assertion (the expected value / "
           "assertion "
           "logic), then continue adversarial probes for other missing cases. Do not change the "
           "implementation "
           "to match a false expected value. Evidence:\n" +
           verdict->dump(2, ' ', false, json::error_handler_t::replace);
  return fmt::format(
      "\n\nSIVO_DOMAIN_ORACLE self-test sanity-check was inconclusive (confidence {:.2f}); do NOT override "
      "the "
      "existing expected value on oracle evidence alone. Continue repairing the implementation or gather "
      "stronger proof before changing __sivoSelfTest.",
      confidence);
}

}  // namespace sivo::operator_::kernel
