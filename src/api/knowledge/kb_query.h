// Answers from the knowledge base by rule: the wiki search with its cited summary
// (`query_structured_brain`), the document-list term score (`score_kb_document`), the re-ranking
// of memory hits (`related_fact_score`), and the composed answers of the two query routes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sivo::api::knowledge {

// The memory store's ranked search for a text, for the current account: its hits, or an error
// (which counts as no hits).
using SearchMemory = std::function<nlohmann::json(const std::string& text)>;

// {"answer", "citations", "results"} over the wiki of `brain`; `limit` at least 1.
nlohmann::json query_structured_brain(const std::filesystem::path& brain, std::string_view question,
                                      size_t limit);
nlohmann::json structured_brain_results(const std::filesystem::path& brain, std::string_view question,
                                        size_t limit);

// The share of the question's terms found in the document's text (0 without terms).
double score_kb_document(const nlohmann::json& document, std::string_view question);

double related_fact_score(std::string_view text, const nlohmann::json& hit);
// The hits of `search` ordered by `related_fact_score` (stable), at most `limit`.
nlohmann::json related_memory_facts(const SearchMemory& search, std::string_view text, size_t limit);

// The whole answer of POST /kb/query for a parsed body.
nlohmann::json answer_kb_query(const std::filesystem::path& brain, const nlohmann::json& documents,
                               const nlohmann::json& body);
// The whole answer of POST /api/knowledge/query for a parsed body.
nlohmann::json answer_knowledge_query(const std::filesystem::path& brain, const SearchMemory& search,
                                      const nlohmann::json& body);

// The request's question: `question` when text, else `query` when text, trimmed; else empty.
std::string query_question(const nlohmann::json& body);
// An unsigned `top_k` clamped to 1..max; 5 when missing or not an unsigned integer.
size_t clamped_top_k(const nlohmann::json& body, size_t max);

}  // namespace sivo::api::knowledge
