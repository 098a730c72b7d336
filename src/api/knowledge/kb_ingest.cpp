#include "api/knowledge/kb_ingest.h"

#include <set>

#include "api/common/stored_size.h"
#include "api/knowledge/brain_store.h"
#include "api/knowledge/kb_text.h"
#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::api::knowledge {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// At most 1,000 documents of at most 1 MB each and 8 MB in all.
constexpr common::StoredListCaps kKbDocumentCaps{
    .max_entries = 1000, .max_entry_bytes = 1024 * 1024, .max_total_bytes = 8 * 1024 * 1024};

std::string string_field(const json& input, const char* key, std::string fallback) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

std::string joined_links(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += "[[" + name + "]]";
  }
  return out;
}

std::vector<std::string> as_links(const std::vector<std::string>& names) {
  std::vector<std::string> links;
  for (const auto& name : names) links.push_back("[[" + name + "]]");
  return links;
}

std::string strip_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string kb_document_hash(std::string_view source, std::string_view text) {
  const std::string digest = server::auth::sha256({source, "\n", text});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

std::vector<std::string> select_fact_sentences(std::string_view text) {
  std::vector<std::string> facts;
  std::set<std::string> seen;
  for (auto& sentence : split_key_sentences(text, 8)) {
    std::string_view piece = text::trim(sentence);
    while (piece.starts_with("- ")) piece.remove_prefix(2);
    std::string fact = strip_trailing_dots(std::string(piece));
    fact = std::string(text::trim(fact));
    if (fact.size() < 24 || fact.size() > 260) continue;
    if (!seen.insert(text::ascii_lower(fact)).second) continue;
    facts.push_back(std::move(fact));
    if (facts.size() == 3) break;
  }
  return facts;
}

json ingest_kb_text(const IngestTarget& target, const json& input) {
  const std::string text(text::trim(string_field(input, "text", "")));
  if (text.empty()) return json{{"status", "error"}, {"message", "text is required"}};
  const std::string source = string_field(input, "source", "manual");
  const std::string title = string_field(input, "title", "Text note");

  std::string page_title = text::utf8_prefix_chars(text::collapse_white_space(title), 96);
  if (page_title.empty()) page_title = "Untitled";
  const std::string hash = kb_document_hash(source, text);
  const fs::path brain = ensure_brain_layout(target.brain);
  const std::string raw = "raw/" + hash + ".md";
  const json no_facts = {{"count", 0}, {"facts", json::array()}, {"mode", "best_effort_sentence_extract"}};

  json document = {{"id", "kb_" + server::auth::uuid_v4()},
                   {"title", title},
                   {"source", source},
                   {"text", text},
                   {"created_at", unix_seconds_text()},
                   {"word_count", tokenize_terms(text).size()}};

  // The same text from the same source already has its raw copy: the answer names the record that
  // holds it, and nothing is appended, written or remembered again.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(brain / raw, ec))) {
    for (const auto& stored : load_kb_documents(target.database, target.account_id)) {
      if (stored.is_object() && stored.value("source", json()) == source &&
          stored.value("text", json()) == text) {
        document = stored;
        break;
      }
    }
    return json{{"status", "duplicate"},
                {"doc_id", hash},
                {"title", page_title},
                {"document", document},
                {"memory_facts", no_facts}};
  }
  // Every ingestion and listing reads and writes the document list whole: it stays within its caps.
  // The caller holds the account's wiki, so no other ingestion grows the list meanwhile.
  json grown = load_kb_documents(target.database, target.account_id);
  grown.push_back(document);
  if (auto refused = common::stored_list_refusal(grown, kKbDocumentCaps, "knowledge documents"))
    return json{{"status", "too_large"}, {"message", *refused}};
  (void)update_kb_documents(target.database, target.locks, target.account_id,
                            [&](json& documents) { documents.push_back(document); });

  const auto entities = extract_entities(page_title, text);
  const auto concepts = extract_concepts(page_title, text);
  const auto sentences = split_key_sentences(text, 5);

  (void)write_brain_text(brain, raw,
                         "# " + page_title + "\n\nSource: `" + source +
                             "`\nIngested: " + unix_seconds_text() + "\n\n---\n\n" + text + "\n");

  const std::string stem = wiki_page_stem(page_title);
  std::string source_page = "# " + page_title + "\n\nCreated: " + unix_seconds_text() + "\nSource id: `" +
                            hash + "`\nOriginal source: `" + source + "`\n\n## What This Source Says\n";
  for (const auto& sentence : sentences) source_page += "- " + sentence + "\n";
  source_page += "\n## Entities\n" + joined_links(entities) + "\n\n## Concepts\n" + joined_links(concepts) +
                 "\n\n## Links\n- Raw file: `raw/" + hash + ".md`\n";
  (void)write_brain_text(brain, "wiki/sources/" + stem + ".md", source_page);

  const auto concept_links = as_links(concepts);
  const auto entity_links = as_links(entities);
  for (const auto& entity : entities) {
    const std::string page = "wiki/entities/" + wiki_page_stem(entity) + ".md";
    const std::string summary = entity + " appears as an entity extracted from raw Brain material.";
    upsert_wiki_page(brain, page, entity, summary, "Known Facts", sentences, page_title);
    upsert_wiki_page(brain, page, entity, summary, "Related Concepts", concept_links, page_title);
  }
  for (const auto& concept_title : concepts) {
    const std::string page = "wiki/concepts/" + wiki_page_stem(concept_title) + ".md";
    const std::string summary = concept_title + " is a concept synthesized from raw Brain material.";
    upsert_wiki_page(brain, page, concept_title, summary, "Why It Matters", sentences, page_title);
    upsert_wiki_page(brain, page, concept_title, summary, "Related Entities", entity_links, page_title);
  }
  rebuild_wiki_index(brain);

  json facts = json::array();
  size_t n = 0;
  for (const auto& fact : select_fact_sentences(text)) {
    ++n;
    const std::string key = "brain_fact_" + hash + "_" + std::to_string(n);
    const std::string value = strip_trailing_dots(fact) + " (Source: " + title + ")";
    if (!target.save_fact) continue;
    const auto id = target.save_fact(target.account_id, key, value);
    if (!id) continue;
    facts.push_back(
        json{{"id", *id}, {"key", key}, {"text", value}, {"source", source}, {"brain_doc_id", hash}});
  }
  const size_t fact_count = facts.size();
  return json{
      {"status", "ok"},
      {"doc_id", hash},
      {"title", page_title},
      {"wiki_page", "wiki/sources/" + stem + ".md"},
      {"raw_path", "raw/" + hash + ".md"},
      {"entities", entities},
      {"concepts", concepts},
      {"document", document},
      {"memory_facts",
       {{"count", fact_count}, {"facts", std::move(facts)}, {"mode", "best_effort_sentence_extract"}}}};
}

}  // namespace sivo::api::knowledge
