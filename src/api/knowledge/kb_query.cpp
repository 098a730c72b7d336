#include "api/knowledge/kb_query.h"

#include <algorithm>
#include <set>

#include "api/knowledge/brain_store.h"
#include "api/knowledge/kb_text.h"
#include "core/json_member.h"
#include "core/match_snippet.h"
#include "core/text.h"
#include "files/text/text_scans.h"

namespace sivo::api::knowledge {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json value_or(const json& object, const char* key, json fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  return fallback;
}

std::vector<std::string> long_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (auto& term : tokenize_terms(text)) {
    if (term.size() >= 3) terms.push_back(std::move(term));
  }
  return terms;
}

json citation_of(const json& page) {
  return json{{"title", value_or(page, "title", "Untitled")},
              {"path", value_or(page, "path", nullptr)},
              {"kind", value_or(page, "kind", nullptr)}};
}

}  // namespace

json query_structured_brain(const fs::path& brain, std::string_view question, size_t limit) {
  const json not_found = {{"answer", "I could not find that in the structured brain yet."},
                          {"citations", json::array()},
                          {"results", json::array()}};
  std::vector<std::string> terms;
  {
    std::set<std::string> seen;
    for (auto& term : long_terms(question)) {
      if (seen.insert(term).second) terms.push_back(std::move(term));
    }
  }
  if (terms.empty()) return not_found;
  const json listing = list_wiki_pages(brain);
  struct Ranked {
    json page;
    std::string text;
    size_t score;
  };
  std::vector<Ranked> ranked;
  for (const auto& page : listing["pages"]) {
    std::string text = read_brain_text(brain, "wiki/" + page.value("path", "")).value_or("");
    const std::string haystack = text::ascii_lower(page.value("title", "") + " " + text);
    const size_t score = count_terms_found(terms, haystack);
    if (score == 0) continue;
    ranked.push_back({page, std::move(text), score});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  if (ranked.size() > std::max<size_t>(limit, 1)) ranked.resize(std::max<size_t>(limit, 1));
  if (ranked.empty()) return not_found;

  std::vector<std::string> snippets;
  json citations = json::array();
  for (const auto& entry : ranked) {
    for (std::string_view raw_line : text::split_lines(entry.text)) {
      std::string_view line = text::trim(raw_line);
      if (!line.starts_with("- ")) continue;
      line.remove_prefix(2);
      const bool skip = line.find("[[") != std::string_view::npos || line.starts_with("Raw file:") ||
                        std::find(snippets.begin(), snippets.end(), line) != snippets.end();
      if (!skip) snippets.emplace_back(line);
      if (snippets.size() >= 4) break;
    }
    if (entry.page.value("kind", "") == "sources") citations.push_back(citation_of(entry.page));
    if (citations.size() == 3) break;
  }
  if (citations.empty()) citations.push_back(citation_of(ranked.front().page));
  std::string summary;
  if (snippets.empty()) {
    summary = text_member_or(ranked.front().page, "summary");
  } else {
    for (size_t i = 0; i < snippets.size() && i < 4; ++i) {
      if (i > 0) summary += " ";
      summary += snippets[i];
    }
  }
  while (!summary.empty() && summary.back() == '.') summary.pop_back();
  std::string links;
  for (const std::string& link : files::wiki_links_from_titles(citations)) links += (links.empty() ? "" : ", ") + link;
  json results = json::array();
  for (auto& entry : ranked) {
    json page = entry.page;
    page["score"] = entry.score;
    results.push_back(std::move(page));
  }
  return json{
      {"answer", summary + ". Sources: " + links + "."}, {"citations", citations}, {"results", results}};
}

json structured_brain_results(const fs::path& brain, std::string_view question, size_t limit) {
  json answer = query_structured_brain(brain, question, limit);
  return answer.contains("results") ? answer["results"] : json::array();
}

double score_kb_document(const json& document, std::string_view question) {
  const auto terms = tokenize_terms(question);
  if (terms.empty()) return 0.0;
  const std::string text = text::ascii_lower(text_member_or(document, "text"));
  return double(count_terms_found(terms, text)) / double(terms.size());
}

double related_fact_score(std::string_view text, const json& hit) {
  const auto terms = long_terms(text);
  if (terms.empty()) return 0.0;
  const std::string fact =
      hit.is_object() && hit.contains("text") ? text_member_or(hit, "text") : text_member_or(hit, "value");
  const std::string haystack = text::ascii_lower(text_member_or(hit, "key") + " " + fact);
  double score = double(count_terms_found(terms, haystack)) / double(terms.size());
  const std::string phrase(text::trim(text::ascii_lower(text)));
  if (haystack.find(phrase) != std::string::npos) score += 2.0;
  if (value_or(hit, "pinned", json()) == json(true)) score += 0.03;
  return score;
}

json related_memory_facts(const SearchMemory& search, std::string_view text, size_t limit) {
  json hits = search ? search(std::string(text)) : json::array();
  if (!hits.is_array()) return json::array();
  std::vector<std::pair<double, json>> scored;
  for (auto& hit : hits) scored.emplace_back(related_fact_score(text, hit), std::move(hit));
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json out = json::array();
  for (auto& [score, hit] : scored) {
    if (out.size() == limit) break;
    out.push_back(std::move(hit));
  }
  return out;
}

std::string query_question(const json& body) {
  for (const char* key : {"question", "query"}) {
    const json value = value_or(body, key, json());
    if (value.is_string()) return std::string(text::trim(value.get<std::string>()));
  }
  return {};
}

size_t clamped_top_k(const json& body, size_t max) {
  const json value = value_or(body, "top_k", json());
  // Built in code a non-negative number may be held signed; parsed from a body it is unsigned.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0)) {
    return std::min<size_t>(5, max);
  }
  const uint64_t wanted = value.get<uint64_t>();
  return std::clamp<size_t>(wanted > max ? max : size_t(wanted), 1, max);
}

json answer_kb_query(const fs::path& brain, const json& documents, const json& body) {
  const std::string question = query_question(body);
  const size_t top_k = clamped_top_k(body, 20);
  const json min_value = value_or(body, "min_score", json());
  const double min_score = min_value.is_number() ? min_value.get<double>() : 0.2;
  std::vector<std::pair<double, json>> hits;
  for (const auto& document : documents) {
    const double score = score_kb_document(document, question);
    if (score < min_score) continue;
    const std::string excerpt = text::match_snippet(text_member_or(document, "text"), question, 260);
    hits.emplace_back(score, json{{"id", value_or(document, "id", nullptr)},
                                  {"title", value_or(document, "title", "Untitled")},
                                  {"source", value_or(document, "source", nullptr)},
                                  {"score", score},
                                  {"excerpt", excerpt},
                                  {"text", excerpt}});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json legacy = json::array();
  for (auto& [score, hit] : hits) {
    if (legacy.size() == top_k) break;
    legacy.push_back(std::move(hit));
  }
  json answer = query_structured_brain(brain, question, top_k);
  answer["legacy_results"] = std::move(legacy);
  answer["count"] = answer["results"].size();
  return answer;
}

json answer_knowledge_query(const fs::path& brain, const SearchMemory& search, const json& body) {
  const std::string question = query_question(body);
  if (question.empty()) {
    return json{{"ok", false},
                {"error", "question is required"},
                {"sources", {{"memory", json::array()}, {"brain", json::array()}}},
                {"searched", {{"memory", false}, {"brain", false}}}};
  }
  const size_t top_k = clamped_top_k(body, 12);
  const json facts = related_memory_facts(search, question, top_k);
  const json pages = structured_brain_results(brain, question, top_k);
  json memory = json::array();
  for (const auto& fact : facts) {
    if (memory.size() == 5) break;
    memory.push_back(json{{"id", value_or(fact, "id", nullptr)},
                          {"key", value_or(fact, "key", "Memory fact")},
                          {"area", value_or(fact, "area", value_or(fact, "type", "facts"))},
                          {"text", value_or(fact, "text", value_or(fact, "value", nullptr))},
                          {"score", value_or(fact, "score", nullptr)}});
  }
  json brain_sources = json::array();
  for (const auto& page : pages) {
    if (brain_sources.size() == 5) break;
    brain_sources.push_back(json{{"title", value_or(page, "title", "Brain page")},
                                 {"path", value_or(page, "path", nullptr)},
                                 {"kind", value_or(page, "kind", "wiki")},
                                 {"summary", value_or(page, "summary", nullptr)},
                                 {"score", value_or(page, "score", nullptr)}});
  }
  std::vector<std::string> lines;
  if (!memory.empty() && memory[0]["text"].is_string()) {
    const std::string_view text = text::trim(memory[0]["text"].get_ref<const std::string&>());
    if (!text.empty()) lines.push_back("Memory says: " + std::string(text));
  }
  if (!brain_sources.empty()) {
    const json& first = brain_sources[0];
    const std::string title = first["title"].is_string() ? first["title"].get<std::string>() : "a Brain page";
    std::string body_text;
    if (first["summary"].is_string() && !text::trim(first["summary"].get<std::string>()).empty()) {
      body_text = first["summary"].get<std::string>();
    } else if (first.contains("excerpt") && first["excerpt"].is_string()) {
      body_text = first["excerpt"].get<std::string>();
    }
    const std::string_view trimmed = text::trim(body_text);
    lines.push_back(trimmed.empty() ? "The Second Brain has a related page: " + title + "."
                                    : "The Second Brain page " + title + " adds: " + std::string(trimmed));
  }
  if (lines.empty()) {
    lines.push_back("I searched Memory facts and Second Brain wiki pages for \"" + question +
                    "\" but did not find a strong match.");
  }
  std::string answer;
  for (const auto& line : lines) {
    if (!answer.empty()) answer += "\n";
    answer += line;
  }
  answer += "\n\nCitations: " + std::to_string(memory.size()) + " memory fact(s), " +
            std::to_string(brain_sources.size()) + " Brain page(s).";
  return json{{"ok", true},
              {"query", question},
              {"answer", answer},
              {"sources", {{"memory", memory}, {"brain", brain_sources}}},
              {"searched", {{"memory", true}, {"brain", true}}}};
}

}  // namespace sivo::api::knowledge
