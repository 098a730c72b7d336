#include "api/knowledge/kb_query.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/knowledge/brain_store.h"
#include "core/testing/temp_dir.h"

namespace sivo::api::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put_wiki_page(const fs::path& brain, const std::string& path, const std::string& text) {
  const fs::path file = brain / "wiki" / path;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(KbQuery, WikiSearchComposesACitedAnswerFromBulletLines) {
  sivo::testing::TempDir dir;
  const fs::path brain = dir.path();
  put_wiki_page(
      brain, "sources/solar-notes.md",
      "# Solar notes\n\nCreated: 1\n\n## What This Source Says\n- Solar panels convert light.\n"
      "- Output peaks at noon.\n\n## Entities\n[[Sun Power]]\n\n## Links\n- Raw file: `raw/x.md`\n");
  const json answer = query_structured_brain(brain, "solar output", 5);
  EXPECT_EQ(answer["answer"], "Solar panels convert light. Output peaks at noon. Sources: [[Solar notes]].");
  ASSERT_EQ(answer["results"].size(), 1u);
  EXPECT_EQ(answer["results"][0]["score"], 2);
  EXPECT_FALSE(answer["results"][0].contains("text"));
  EXPECT_EQ(answer["citations"],
            json::parse(R"([{"kind":"sources","path":"sources/solar-notes.md","title":"Solar notes"}])"));

  EXPECT_EQ(query_structured_brain(brain, "AI or ML", 5)["answer"],
            "I could not find that in the structured brain yet.");
  EXPECT_EQ(query_structured_brain(brain, "nothing matches", 5)["results"], json::array());

  // Entity and concept pages only: the first ranked page is cited whatever its kind; a link
  // bullet never becomes a snippet; a page matched by its title alone gives its summary.
  put_wiki_page(
      brain, "concepts/zebra.md",
      "# Zebra\n\nUpdated: 1\n\n## Summary\nZebras are striped.\n\n## Related Entities\n- [[Africa]]\n");
  const json zebra = query_structured_brain(brain, "zebra", 5);
  EXPECT_EQ(zebra["citations"][0]["kind"], "concepts");
  EXPECT_EQ(zebra["answer"], "Zebras are striped. Sources: [[Zebra]].");
  EXPECT_EQ(query_structured_brain(brain, "solar zebra noon", 1)["results"].size(), 1u) << "limit";
}

TEST(KbQuery, DocumentScoresAndTheDocumentQueryRoute) {
  EXPECT_DOUBLE_EQ(score_kb_document(json{{"text", "Solar Panels on the roof"}}, "solar panel"), 1.0);
  EXPECT_DOUBLE_EQ(score_kb_document(json{{"text", "solar"}}, "solar wind"), 0.5);
  EXPECT_DOUBLE_EQ(score_kb_document(json{{"text", "solar"}}, "a b"), 0.0);
  EXPECT_DOUBLE_EQ(score_kb_document(json::object(), "solar"), 0.0);

  sivo::testing::TempDir dir;
  const json documents = json::parse(R"([
    {"id": "kb_1", "title": "One", "source": "manual", "text": "solar only"},
    {"id": "kb_2", "source": "manual", "text": "solar wind and more"},
    {"id": "kb_3", "title": "Three", "source": "x", "text": "nothing relevant"}])");
  const json answer = answer_kb_query(dir.path(), documents, json{{"question", "solar wind"}});
  ASSERT_EQ(answer["legacy_results"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["legacy_results"][0]["id"], "kb_2");
  EXPECT_EQ(answer["legacy_results"][0]["title"], "Untitled");
  EXPECT_EQ(answer["legacy_results"][1]["score"], 0.5);
  EXPECT_EQ(answer["count"], 0) << "count is the number of wiki results";
  // No terms and min_score 0: every document, in list order, up to top_k.
  const json all =
      answer_kb_query(dir.path(), documents, json{{"query", "a b"}, {"min_score", 0}, {"top_k", 2}});
  EXPECT_EQ(all["legacy_results"].size(), 2u);
  EXPECT_EQ(all["legacy_results"][0]["id"], "kb_1");

  struct TopK {
    json value;
    size_t max;
    size_t expected;
  };
  for (const auto& c : {TopK{0, 20, 1}, TopK{500, 20, 20}, TopK{500, 12, 12}, TopK{-3, 20, 5},
                        TopK{"7", 20, 5}, TopK{json(), 12, 5}}) {
    EXPECT_EQ(clamped_top_k(json{{"top_k", c.value}}, c.max), c.expected) << c.value.dump();
  }
  EXPECT_EQ(query_question(json{{"question", 42}, {"query", " q "}}), "q");
  EXPECT_EQ(query_question(json{{"question", "a"}, {"query", "b"}}), "a");
}

TEST(KbQuery, FactScoresAndTheComposedKnowledgeAnswer) {
  const json berlin = {{"key", ""}, {"text", "we moved the office to Berlin"}};
  EXPECT_DOUBLE_EQ(related_fact_score("office berlin", berlin), 1.0);
  EXPECT_DOUBLE_EQ(related_fact_score("the office", berlin), 3.0);
  EXPECT_DOUBLE_EQ(related_fact_score("AI ML", berlin), 0.0);
  json pinned = berlin;
  pinned["pinned"] = true;
  EXPECT_NEAR(related_fact_score("office berlin", pinned) - related_fact_score("office berlin", berlin), 0.03,
              1e-9);

  const SearchMemory search = [&](const std::string&) {
    return json::array({berlin, pinned, json{{"value", "x"}}});
  };
  const json ranked = related_memory_facts(search, "office berlin", 2);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]["pinned"], true);

  sivo::testing::TempDir dir;
  const json none = answer_knowledge_query(dir.path(), {}, json{{"question", "where is it"}});
  EXPECT_EQ(none["ok"], true);
  EXPECT_EQ(none["answer"],
            "I searched Memory facts and Second Brain wiki pages for \"where is it\" but did not find a "
            "strong match."
            "\n\nCitations: 0 memory fact(s), 0 Brain page(s).");
  const json blank = answer_knowledge_query(dir.path(), search, json{{"question", "  "}});
  EXPECT_EQ(blank["error"], "question is required");
  EXPECT_EQ(blank["searched"]["memory"], false);

  put_wiki_page(dir.path(), "sources/office.md", "# Office\n\n");
  const json both = answer_knowledge_query(dir.path(), search, json{{"question", "office berlin"}});
  EXPECT_EQ(both["answer"],
            "Memory says: we moved the office to Berlin\nThe Second Brain has a related page: Office."
            "\n\nCitations: 3 memory fact(s), 1 Brain page(s).");
  EXPECT_EQ(both["sources"]["memory"][2]["text"], "x");
  EXPECT_EQ(both["sources"]["memory"][2]["key"], "Memory fact");
  EXPECT_EQ(both["sources"]["memory"][2]["area"], "facts");
}

}  // namespace
}  // namespace sivo::api::knowledge
