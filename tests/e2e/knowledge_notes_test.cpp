// The knowledge base and the notes through the built binary: text and file (multipart) ingestion,
// a query over what was ingested, address ingestion refused for the machine itself, private
// networks and files, and notes kept per account (a question about them without a model lane gets
// the fixed answer); a second account sees nothing of the first's; a link planted among the pages
// is no page, and the wiki is private to the node's user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using KbHeaders = std::vector<std::pair<std::string, std::string>>;

struct KbNode {
  uint16_t port;
  std::pair<int, json> send(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body = "",
                            const std::string& type = "application/json") const {
    KbHeaders headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", type);
    auto reply = http_send(port, method, path, headers, body, 20s);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  }
};

TEST(KnowledgeAndNotes, IngestQueryRefuseInsideAddressesAndKeepAccountsApart) {
  TempDir work;
  const uint16_t port = free_port();
  const auto brain = work.path() / "brain";
  NodeProcess node(
      headless_node_env(work.path() / "data", port, free_port(), {{"SIVO_BRAIN_DIR", brain.string()}}),
      work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const KbNode n{port};

  auto owner = n.send("POST", "/auth/register", "", R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  const std::string alex = owner.second["token"];
  auto made = n.send("POST", "/accounts/sub", alex, R"({"username":"robin","password":"robins phrase 1"})");
  ASSERT_EQ(made.second["ok"], true) << made.second;
  const std::string robin =
      n.send("POST", "/auth/login", "", R"({"username":"robin","password":"robins phrase 1"})")
          .second["token"];

  auto text = n.send(
      "POST", "/kb/ingest/text", alex,
      R"({"title":"Solar notes","text":"Solar panels convert light into power. Output peaks at noon on clear days."})");
  ASSERT_EQ(text.first, 200);
  ASSERT_EQ(text.second["status"], "ok") << text.second;
  // Its two key sentences become facts in the ingesting account's memory.
  EXPECT_EQ(text.second["memory_facts"]["count"], 2) << text.second;
  EXPECT_TRUE(std::filesystem::exists(brain / "wiki" / "sources" / "solar-notes.md"));
  EXPECT_TRUE(std::filesystem::exists(brain / text.second["raw_path"].get<std::string>()));

  const std::string form =
      "--kbform\r\nContent-Disposition: form-data; name=\"file\"; filename=\"garden.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nThe garden beds need compost every spring before planting.\r\n"
      "--kbform\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nGarden plan\r\n--kbform--\r\n";
  auto file = n.send("POST", "/kb/ingest/file", alex, form, "multipart/form-data; boundary=kbform");
  ASSERT_EQ(file.first, 200);
  ASSERT_EQ(file.second["status"], "ok") << file.second;
  EXPECT_EQ(file.second["document"]["source"], "file:garden.txt");
  EXPECT_EQ(file.second["document"]["title"], "Garden plan");
  EXPECT_EQ(n.send("POST", "/kb/ingest/file", alex, "x", "text/plain").first, 400);

  auto query = n.send("POST", "/kb/query", alex, R"({"question":"garden compost"})");
  ASSERT_EQ(query.first, 200);
  ASSERT_FALSE(query.second["legacy_results"].empty()) << query.second;
  EXPECT_EQ(query.second["legacy_results"][0]["title"], "Garden plan");
  EXPECT_EQ(query.second["citations"][0]["title"], "Garden plan") << query.second;
  EXPECT_NE(query.second["answer"].get<std::string>().find("compost"), std::string::npos) << query.second;
  auto knowledge = n.send("POST", "/api/knowledge/query", alex, R"({"question":"solar output"})");
  EXPECT_EQ(knowledge.second["sources"]["brain"][0]["title"], "Solar notes") << knowledge.second;
  ASSERT_FALSE(knowledge.second["sources"]["memory"].empty()) << knowledge.second;
  EXPECT_NE(knowledge.second["sources"]["memory"][0]["text"].get<std::string>().find("(Source: Solar notes)"),
            std::string::npos)
      << knowledge.second;
  auto robins_knowledge = n.send("POST", "/api/knowledge/query", robin, R"({"question":"solar output"})");
  EXPECT_EQ(robins_knowledge.second["sources"]["memory"], nlohmann::json::array()) << robins_knowledge.second;

  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(port) + "/health", std::string("http://10.0.0.1/"),
        std::string("file:///etc/passwd"), std::string("http://[::1]:1/")}) {
    auto refused = n.send("POST", "/kb/ingest/url", alex, json{{"url", url}}.dump());
    ASSERT_EQ(refused.first, 200) << url;
    EXPECT_EQ(refused.second["status"], "error") << url << " " << refused.second;
  }
  EXPECT_EQ(n.send("GET", "/kb/documents", alex).second["count"], 2);

  // The second account: no documents, no pages, no answers from the owner's wiki.
  EXPECT_EQ(n.send("GET", "/kb/documents", robin).second["count"], 0);
  EXPECT_EQ(n.send("POST", "/kb/query", robin, R"({"question":"garden compost"})").second["count"], 0);
  EXPECT_EQ(n.send("GET", "/kb/pages/sources/solar-notes.md", robin).first, 404);
  EXPECT_EQ(n.send("GET", "/kb/pages/sources/solar-notes.md", alex).first, 200);
  const std::string doc_id = text.second["document"]["id"];
  EXPECT_EQ(n.send("DELETE", "/kb/documents/" + doc_id, robin).second["message"], "document not found");
  EXPECT_EQ(n.send("DELETE", "/kb/documents/" + doc_id, alex).second["status"], "ok");
  EXPECT_FALSE(std::filesystem::exists(brain / text.second["raw_path"].get<std::string>()));

  // Notes: add, replace, list per account.
  auto added = n.send("POST", "/api/notes", alex, R"({"text":"Call the plumber"})");
  ASSERT_EQ(added.second["ok"], true) << added.second;
  const std::string note_id = added.second["notes"][0]["id"];
  EXPECT_TRUE(note_id.starts_with("n_"));
  auto updated = n.send("POST", "/api/notes", alex,
                        json{{"note", {{"id", note_id}, {"text", "Plumber on Friday"}}}}.dump());
  ASSERT_EQ(updated.second["notes"].size(), 1u);
  EXPECT_EQ(updated.second["notes"][0]["text"], "Plumber on Friday");
  n.send("POST", "/api/reminders", alex, R"({"reminder":"Water plants"})");
  EXPECT_EQ(n.send("GET", "/api/reminders", alex).second["reminders"].size(), 1u);

  auto robins = n.send("GET", "/api/notes", robin);
  EXPECT_EQ(robins.second, (json{{"ok", true}, {"notes", json::array()}, {"reminders", json::array()}}));
  n.send("POST", "/api/notes", robin, R"({"text":"Robin's own"})");
  EXPECT_EQ(n.send("GET", "/api/notes", alex).second["notes"].size(), 1u);
  EXPECT_EQ(n.send("PUT", "/api/notes", alex, R"({"notes":[]})").second["notes"], json::array());
  EXPECT_EQ(n.send("GET", "/api/notes", robin).second["notes"].size(), 1u);
  EXPECT_EQ(n.send("POST", "/api/notes/ask", alex, R"({"question":"  "})").second["answer"],
            "Ask a question about your notes.");
  // No model lane runs on this node: the question is answered with the fixed text, still ok.
  auto unanswered = n.send("POST", "/api/notes/ask", robin, R"({"question":"what is mine?"})");
  EXPECT_EQ(
      unanswered.second,
      (json{{"ok", true}, {"answer", "Couldn't reach the local model \xE2\x80\x94 try again in a moment."}}));
}

// A link planted among the wiki's pages (here at the node's own local key) reads as no page, and
// what the node writes of the wiki is its user's alone, whatever the umask it was started with.
TEST(KnowledgeAndNotes, APlantedLinkIsNoPageAndTheWikiIsPrivate) {
  TempDir work;
  const uint16_t port = free_port();
  const auto brain = work.path() / "brain";
  const mode_t old_mask = ::umask(022);
  NodeProcess node(
      headless_node_env(work.path() / "data", port, free_port(), {{"SIVO_BRAIN_DIR", brain.string()}}),
      work.path());
  ::umask(old_mask);
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const KbNode n{port};
  auto owner = n.send("POST", "/auth/register", "", R"({"username":"alex","password":"owners long phrase"})");
  ASSERT_EQ(owner.first, 201) << owner.second;
  const std::string alex = owner.second["token"];
  auto text = n.send("POST", "/kb/ingest/text", alex,
                     R"({"title":"Solar notes","text":"Solar panels convert light into power."})");
  ASSERT_EQ(text.second["status"], "ok") << text.second;

  std::filesystem::create_symlink(work.path() / "data" / "local_key", brain / "wiki" / "sources" / "key.md");
  EXPECT_EQ(n.send("GET", "/kb/pages/sources/key.md", alex).first, 404);
  EXPECT_EQ(n.send("GET", "/kb/pages/sources/solar-notes.md", alex).second["title"], "Solar notes");
  const auto listed = n.send("GET", "/kb/pages", alex).second;
  EXPECT_EQ(listed.dump().find("key.md"), std::string::npos) << listed;

  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  for (const auto& folder : {brain, brain / "raw", brain / "wiki", brain / "wiki" / "sources"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const auto& file :
       {brain / "schema.md", brain / "wiki" / "index.md", brain / "wiki" / "sources" / "solar-notes.md",
        brain / text.second["raw_path"].get<std::string>()})
    EXPECT_EQ(mode_of(file), 0600u) << file;
}

}  // namespace
}  // namespace sivo::e2e
