#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/knowledge/brain_store.h"
#include "api/knowledge/routes.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "http/public_fetch_awaitable.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// A stand-in for a web site outside: the stub server on loopback, admitted only under the name
// site.test (the resolver gives it the loopback address); every other address is screened as the
// node screens it.
struct KnowledgeRoutesFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  db::SettingsKeyLocks locks;
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  HttpClient client;
  StubHttpServer site{[](const StubRequest& req, StubConnection& c) { serve_site(req, c); }};
  uint16_t closed_port = 0;
  std::vector<std::pair<int64_t, std::string>> saved_facts;
  server::RouteTable table;

  static void serve_site(const StubRequest& req, StubConnection& c) {
    if (req.target == "/page") {
      c.send_response(404, "text/html; charset=iso-8859-1",
                      "<html><head><title>T</title></head><body><p>Caf\xE9 owners brew strong coffee every "
                      "morning.</p></body></html>");
    } else if (req.target.starts_with("/to?u=")) {
      c.send_response(302, "text/plain", "", {"Location: " + req.target.substr(6)});
    } else {
      c.send_response(404, "text/plain", "missing");
    }
  }

  std::string site_url(const std::string& path) const {
    return "http://site.test:" + std::to_string(site.port()) + path;
  }

  void SetUp() override {
    OutboundPolicy policy;
    policy.loopback_origins = {site_url("")};
    policy.resolver = [](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
      if (host == "site.test") return std::vector<IpAddress>{*parse_ip_address("127.0.0.1")};
      return std::unexpected("no such host");
    };
    KnowledgeDeps deps{.database = state->database.get(),
                       .locks = &locks,
                       .brain_dir = [brain = dir.path() / "brain"] { return brain; },
                       .fetch_url =
                           [this, policy](PublicFetchRequest request) {
                             return http::fetch_public_url_awaitable(client, nullptr, std::move(request),
                                                                     policy);
                           },
                       .save_fact = [this](int64_t account, const std::string& key,
                                           const std::string& value) -> std::optional<int64_t> {
                         saved_facts.emplace_back(account, key + "=" + value);
                         return int64_t(saved_facts.size());
                       },
                       .search_memory = {},
                       .blocking_pool = &no_pool};
    table = routes(std::move(deps));
  }

  http::Response raw_call(const std::string& method, const std::string& pattern, int64_t account,
                          std::string body, std::vector<std::pair<std::string, std::string>> params = {},
                          std::string content_type = "application/json", std::string query = {}) {
    for (auto& route : table) {
      if (route.method != method || route.path != pattern) continue;
      http::Request request;
      request.method = method;
      request.path = pattern;
      request.query = std::move(query);
      request.body = std::move(body);
      request.headers.add("Content-Type", content_type);
      request.params = std::move(params);
      request.context.account_id = account;
      auto awaited = route.handler(request, *state);
      return sivo::testing::run_awaitable(std::move(awaited));
    }
    ADD_FAILURE() << "no route " << method << " " << pattern;
    return {};
  }

  json call(const std::string& method, const std::string& pattern, int64_t account, const json& body = json(),
            std::vector<std::pair<std::string, std::string>> params = {}) {
    const auto response =
        raw_call(method, pattern, account, body.is_null() ? "" : body.dump(), std::move(params));
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body, nullptr, false);
  }

  fs::path owner_brain() const { return dir.path() / "brain"; }
};

TEST_F(KnowledgeRoutesFixture, TextIngestionWritesTheWikiOnceAndDuplicatesAppendNothing) {
  const json input = {{"text",
                       "  New York Times reported that solar output doubled. The city installs solar panels "
                       "on every roof. Short.  "},
                      {"title", "Solar   report"}};
  const json stored = call("POST", "/kb/ingest/text", 1, input);
  ASSERT_EQ(stored["status"], "ok") << stored.dump();
  const std::string hash = stored["doc_id"];
  EXPECT_EQ(stored["title"], "Solar report");
  EXPECT_EQ(stored["wiki_page"], "wiki/sources/solar-report.md");
  EXPECT_EQ(stored["raw_path"], "raw/" + hash + ".md");
  EXPECT_EQ(stored["entities"], json({"New York Times"}));
  EXPECT_EQ(stored["concepts"][0], "Solar");
  EXPECT_EQ(stored["document"]["title"], "Solar   report");
  EXPECT_EQ(stored["document"]["source"], "manual");
  EXPECT_TRUE(stored["document"]["id"].get<std::string>().starts_with("kb_"));
  EXPECT_EQ(stored["memory_facts"]["count"], 2);
  ASSERT_EQ(saved_facts.size(), 2u);
  EXPECT_EQ(
      saved_facts[0].second,
      "brain_fact_" + hash + "_1=New York Times reported that solar output doubled (Source: Solar   report)");

  const std::string source_page = *read_brain_text(owner_brain(), "wiki/sources/solar-report.md");
  EXPECT_NE(
      source_page.find("## What This Source Says\n- New York Times reported that solar output doubled\n"),
      std::string::npos)
      << source_page;
  EXPECT_NE(source_page.find("## Entities\n[[New York Times]]\n\n## Concepts\n[[Solar]], "),
            std::string::npos);
  EXPECT_TRUE(source_page.ends_with("## Links\n- Raw file: `raw/" + hash + ".md`\n"));
  EXPECT_TRUE(fs::exists(owner_brain() / "wiki/entities/new-york-times.md"));
  EXPECT_TRUE(fs::exists(owner_brain() / "wiki/concepts/solar.md"));
  EXPECT_NE(
      read_brain_text(owner_brain(), "wiki/index.md")->find("- [[Solar report]] - `sources/solar-report.md`"),
      std::string::npos);

  const auto entity_before = read_brain_text(owner_brain(), "wiki/entities/new-york-times.md");
  const json again = call("POST", "/kb/ingest/text", 1, input);
  EXPECT_EQ(again["status"], "duplicate");
  EXPECT_EQ(again["doc_id"], hash);
  EXPECT_EQ(again["document"]["id"], stored["document"]["id"]) << "the answer names the stored record";
  EXPECT_EQ(again["memory_facts"]["count"], 0);
  EXPECT_EQ(saved_facts.size(), 2u);
  EXPECT_EQ(load_kb_documents(*state->database, 1).size(), 1u) << "a duplicate appends nothing";
  EXPECT_EQ(read_brain_text(owner_brain(), "wiki/entities/new-york-times.md"), entity_before);

  EXPECT_EQ(call("POST", "/kb/ingest/text", 1, json{{"text", "   "}}),
            (json{{"status", "error"}, {"message", "text is required"}}));
  EXPECT_EQ(call("POST", "/kb/ingest/text", 1, json::array({1}))["message"], "text is required");
  EXPECT_EQ(raw_call("POST", "/kb/ingest/text", 1, "{not json").status, 400);
}

// Ingestions of one account at the same moment each keep their record.
TEST_F(KnowledgeRoutesFixture, ConcurrentIngestionsKeepEveryDocument) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 3; ++i) {
        call("POST", "/kb/ingest/text", 1,
             json{{"text",
                   "Document number " + std::to_string(w * 3 + i) + " talks about gardens and tools."}});
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(load_kb_documents(*state->database, 1).size(), 12u);
}

TEST_F(KnowledgeRoutesFixture, FileIngestionReadsTheMultipartForm) {
  const std::string boundary = "XyZ";
  auto form = [&](const std::string& title_part, const std::string& file_part) {
    return "--XyZ\r\n" + title_part + "--XyZ\r\n" + file_part + "--XyZ--\r\n";
  };
  const std::string title_part =
      "Content-Disposition: form-data; name=\"title\"\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n"
      "R\xE9sum\xE9\r\n";
  const std::string file_part =
      "Content-Disposition: form-data; name=\"file\"; filename=\"cv.txt\"\r\nContent-Type: text/plain; "
      "charset=ISO-8859-1\r\n\r\nCaf\xE9 culture shapes every morning in the old town.\r\n";
  const auto response = raw_call("POST", "/kb/ingest/file", 1, form(title_part, file_part), {},
                                 "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(response.status, 200);
  const json stored = json::parse(response.body);
  ASSERT_EQ(stored["status"], "ok") << stored.dump();
  EXPECT_EQ(stored["document"]["title"], "R\xC3\xA9sum\xC3\xA9") << "the title field's charset is used";
  EXPECT_EQ(stored["document"]["source"], "file:cv.txt");
  EXPECT_EQ(stored["document"]["text"], "Caf\xEF\xBF\xBD culture shapes every morning in the old town.")
      << "file bytes are read as UTF-8 whatever the part declares";

  // A blank title falls back to the file name; a file without a name is upload.txt.
  const std::string blank_title = "Content-Disposition: form-data; name=\"title\"\r\n\r\n   \r\n";
  const std::string unnamed =
      "Content-Disposition: form-data; name=\"file\"\r\n\r\nAnother text that is long enough.\r\n";
  const json fallback = json::parse(raw_call("POST", "/kb/ingest/file", 1, form(blank_title, unnamed), {},
                                             "multipart/form-data; boundary=XyZ")
                                        .body);
  EXPECT_EQ(fallback["document"]["title"], "upload.txt");
  EXPECT_EQ(fallback["document"]["source"], "file:upload.txt");

  const json empty = json::parse(raw_call("POST", "/kb/ingest/file", 1, form(title_part, blank_title), {},
                                          "multipart/form-data; boundary=XyZ")
                                     .body);
  EXPECT_EQ(empty, (json{{"status", "error"}, {"message", "file upload is required"}}));
  // A form that breaks off after the file field still ingests what was read.
  const std::string cut = "--XyZ\r\n" + file_part + "--XyZ\r\nContent-Disposition: form-da";
  const json partial =
      json::parse(raw_call("POST", "/kb/ingest/file", 2, cut, {}, "multipart/form-data; boundary=XyZ").body);
  EXPECT_EQ(partial["status"], "ok") << partial.dump();

  const auto not_form = raw_call("POST", "/kb/ingest/file", 1, "x", {}, "text/plain");
  EXPECT_EQ(not_form.status, 400);
  EXPECT_EQ(not_form.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(KnowledgeRoutesFixture, AddressIngestionFetchesOutsidePagesAndRefusesTheInside) {
  const json page = call("POST", "/kb/ingest/url", 1, json{{"url", " " + site_url("/page") + " "}});
  ASSERT_EQ(page["status"], "ok") << page.dump();
  EXPECT_EQ(page["document"]["text"], "T Caf\xC3\xA9 owners brew strong coffee every morning.")
      << "a 404 page is ingested too, decoded by its charset, tags stripped";
  EXPECT_EQ(page["document"]["source"], site_url("/page"));
  EXPECT_EQ(page["document"]["title"], site_url("/page"));

  StubHttpServer inside(
      [](const StubRequest&, StubConnection& c) { c.send_response(200, "text/plain", "secret"); });
  const std::string inside_url = "http://127.0.0.1:" + std::to_string(inside.port()) + "/";
  const std::vector<std::string> refused = {
      inside_url,
      "http://10.0.0.1/",
      "file:///etc/passwd",
      "http://169.254.169.254/latest/meta-data/",
      site_url("/to?u=" + inside_url),
      site_url("/to?u=http://10.0.0.1/"),
      site_url("/to?u=file:///etc/passwd"),
  };
  for (const auto& url : refused) {
    const json answer = call("POST", "/kb/ingest/url", 1, json{{"url", url}, {"title", "x"}});
    EXPECT_EQ(answer["status"], "error") << url << " " << answer.dump();
    EXPECT_FALSE(answer["message"].get<std::string>().empty()) << url;
  }
  EXPECT_EQ(load_kb_documents(*state->database, 1).size(), 1u) << "nothing refused was stored";
  EXPECT_EQ(call("POST", "/kb/ingest/url", 1, json{{"url", "  "}}),
            (json{{"status", "error"}, {"message", "url is required"}}));
}

TEST_F(KnowledgeRoutesFixture, DocumentsPagesStatsAndSchemaPerAccount) {
  call("POST", "/kb/ingest/text", 1, json{{"text", std::string(500, 'a')}, {"title", "Long"}});
  const json second =
      call("POST", "/kb/ingest/text", 1,
           json{{"text", "  Solar panels convert light into power.  "}, {"title", "Solar notes"}});
  call("POST", "/kb/ingest/text", 2,
       json{{"text", "Account two keeps its own private garden notes."},
            {"title", "Garden"},
            {"source", "two"}});

  const json listed = call("GET", "/kb/documents", 1);
  ASSERT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["documents"][0]["preview"], std::string(180, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(listed["documents"][1]["preview"], "Solar panels convert light into power.");
  EXPECT_FALSE(listed["documents"][1].contains("text"));
  EXPECT_EQ(call("GET", "/kb/documents", 2)["count"], 1) << "each account has its own list";

  const json stats = call("GET", "/kb/stats", 1);
  EXPECT_EQ(stats["documents"], 2);
  EXPECT_EQ(stats["sources"], 1);
  EXPECT_EQ(stats["total_characters"], 500 + 38);
  EXPECT_EQ(stats["mode"], "markdown_second_brain");
  EXPECT_EQ(stats["storage_dir"], owner_brain().string());
  EXPECT_EQ(call("GET", "/kb/stats", 2)["storage_dir"], (owner_brain() / "accounts" / "2").string());

  // The wiki is the account's own: account 2 neither lists nor finds account 1's pages.
  const json pages = call("GET", "/kb/pages", 1);
  EXPECT_GE(pages["count"].get<int>(), 2);
  const json other_pages = call("GET", "/kb/pages", 2);
  for (const auto& entry : other_pages["pages"]) EXPECT_NE(entry["title"], "Solar notes");
  EXPECT_EQ(call("POST", "/kb/query", 2, json{{"question", "solar panels"}})["count"], 0);
  const json query = call("POST", "/kb/query", 1, json{{"question", "solar panels"}});
  EXPECT_EQ(query["legacy_results"][0]["title"], "Solar notes");
  EXPECT_EQ(query["citations"][0]["title"], "Solar notes") << query.dump();

  const json page =
      call("GET", "/kb/pages/{*page_path}", 1, json(), {{"page_path", "sources/solar-notes.md"}});
  EXPECT_EQ(page["title"], "Solar notes");
  EXPECT_EQ(page["kind"], "sources");
  const json index = call("GET", "/kb/pages/{*page_path}", 1, json(), {{"page_path", "index.md"}});
  EXPECT_EQ(index["kind"], "index.md");
  EXPECT_EQ(index["title"], "Sivo Second Brain");
  for (const char* bad : {"sources/../../secret.md", "/etc/x.md", "sources/page.txt", "C:/x.md"}) {
    const auto refused = raw_call("GET", "/kb/pages/{*page_path}", 1, "", {{"page_path", bad}});
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, R"({"detail":"Invalid page path"})");
  }
  EXPECT_EQ(raw_call("GET", "/kb/pages/{*page_path}", 1, "", {{"page_path", "sources/missing.md"}}).status,
            404);
  EXPECT_EQ(
      raw_call("GET", "/kb/pages/{*page_path}", 2, "", {{"page_path", "sources/solar-notes.md"}}).status,
      404);

  // Deleting removes the record and its raw copy; a second delete finds nothing; another account
  // cannot delete it.
  const std::string id = second["document"]["id"];
  const fs::path raw = owner_brain() / second["raw_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(raw));
  EXPECT_EQ(call("DELETE", "/kb/documents/{id}", 2, json(), {{"id", id}})["message"], "document not found");
  EXPECT_EQ(call("DELETE", "/kb/documents/{id}", 1, json(), {{"id", id}}),
            (json{{"status", "ok"}, {"deleted", id}}));
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_EQ(call("DELETE", "/kb/documents/{id}", 1, json(), {{"id", id}})["message"], "document not found");
  // With its raw copy gone the same text can be ingested again.
  EXPECT_EQ(
      call("POST", "/kb/ingest/text", 1,
           json{{"text", "Solar panels convert light into power."}, {"title", "Solar notes"}})["status"],
      "ok");

  EXPECT_EQ(call("GET", "/kb/schema", 1)["schema"].get<std::string>().size(), 233u);
  EXPECT_EQ(call("PUT", "/kb/schema", 1, json{{"schema", "  # Mine  "}})["status"], "ok");
  EXPECT_EQ(call("GET", "/kb/schema", 1)["schema"], "# Mine");
  EXPECT_EQ(call("GET", "/kb/schema", 2)["schema"].get<std::string>().size(), 233u);
  call("PUT", "/kb/schema", 1, json{{"schema", "   "}});
  EXPECT_EQ(call("GET", "/kb/schema", 1)["schema"].get<std::string>().size(), 108u);
}

mode_t knowledge_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Links planted among the pages read as no page, wherever they point: out of the node (a system
// file), at the node's own secrets beside the wiki, at another account's wiki, or even at a page
// of the same wiki. A page of the account still reads.
TEST_F(KnowledgeRoutesFixture, APlantedLinkIsNoPage) {
  call("POST", "/kb/ingest/text", 1,
       json{{"text", "Solar panels convert light into power."}, {"title", "Solar"}});
  call("POST", "/kb/ingest/text", 2, json{{"text", "Garden beds need water at dawn."}, {"title", "Garden"}});
  const fs::path secret = dir.write("local_key", "0123456789abcdef secret key");
  const fs::path own_brain_two = owner_brain() / "accounts" / "2";
  struct Case {
    int64_t account;
    const char* page;  // under wiki/
    fs::path target;   // what the planted link points at
  };
  const Case cases[] = {
      {1, "sources/passwd.md", "/etc/passwd"},
      {1, "entities/key.md", secret},
      {1, "concepts/again.md", owner_brain() / "wiki" / "sources" / "solar.md"},
      {2, "sources/owners.md", owner_brain() / "wiki" / "sources" / "solar.md"},
      {2, "entities/key.md", secret},
  };
  for (const auto& c : cases) {
    const fs::path brain = c.account == 1 ? owner_brain() : own_brain_two;
    fs::create_symlink(c.target, brain / "wiki" / c.page);
  }
  // A kind folder swapped for a link out of the wiki.
  fs::create_directories(dir.path() / "elsewhere");
  dir.write("elsewhere/outside.md", "# Outside\nsecret plans");
  fs::remove_all(own_brain_two / "wiki" / "concepts");
  fs::create_directory_symlink(dir.path() / "elsewhere", own_brain_two / "wiki" / "concepts");

  for (const auto& c : cases) {
    const auto answer = raw_call("GET", "/kb/pages/{*page_path}", c.account, "", {{"page_path", c.page}});
    EXPECT_EQ(answer.status, 404) << c.page << " " << answer.body;
  }
  EXPECT_EQ(raw_call("GET", "/kb/pages/{*page_path}", 2, "", {{"page_path", "concepts/outside.md"}}).status,
            404);
  for (int64_t account : {1, 2}) {
    const json listing = call("GET", "/kb/pages", account);
    for (const auto& entry : listing["pages"]) {
      EXPECT_EQ(entry["path"].get<std::string>().find("key.md"), std::string::npos) << listing;
      EXPECT_NE(entry["title"], "Outside") << listing;
    }
    const std::string asked =
        call("POST", "/kb/query", account, json{{"question", "outside plans root key"}}).dump();
    for (const char* leaked : {"root:x:", "0123456789abcdef", "secret plans"})
      EXPECT_EQ(asked.find(leaked), std::string::npos) << leaked << " in " << asked;
  }
  EXPECT_EQ(call("GET", "/kb/pages/{*page_path}", 1, json(), {{"page_path", "sources/solar.md"}})["title"],
            "Solar");
}

// The wiki is the node user's alone, whatever the process's umask: its folders are 0700 and its
// files 0600, and a folder an older version left open is narrowed.
TEST_F(KnowledgeRoutesFixture, TheWikiIsPrivateToTheNodesUser) {
  const mode_t old_mask = ::umask(022);
  call("POST", "/kb/ingest/text", 1,
       json{{"text", "New York Times reported that solar output doubled."}, {"title", "Solar"}});
  const json stored =
      call("POST", "/kb/ingest/text", 2, json{{"text", "Garden beds need water."}, {"title", "Garden"}});
  call("PUT", "/kb/schema", 1, json{{"schema", "# Mine"}});
  ::umask(old_mask);
  // Every folder and file of the wiki, the owner's and the other account's inside it.
  size_t folders = 0, files = 0;
  EXPECT_EQ(knowledge_mode_of(owner_brain()), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(owner_brain())) {
    const bool folder = entry.is_directory();
    (folder ? folders : files) += 1;
    EXPECT_EQ(knowledge_mode_of(entry.path()), folder ? 0700u : 0600u) << entry.path();
  }
  EXPECT_GE(folders, 12u);  // raw, wiki and its three kinds, twice, and accounts/2
  EXPECT_GE(files, 8u);     // schema, index, raw copy and source page, twice
  EXPECT_TRUE(fs::exists(owner_brain() / "accounts" / "2" / stored["raw_path"].get<std::string>()));
  ASSERT_EQ(::chmod((owner_brain() / "wiki").c_str(), 0755), 0);
  call("GET", "/kb/pages", 1);
  EXPECT_EQ(knowledge_mode_of(owner_brain() / "wiki"), 0700u);
}

TEST_F(KnowledgeRoutesFixture, RelatedPagesAndKnowledgeQuery) {
  call("POST", "/kb/ingest/text", 1,
       json{{"text", "Solar panels convert light. Output peaks at noon every day."},
            {"title", "Solar notes"}});
  auto related = [&](const std::string& query) {
    const auto response = raw_call("GET", "/api/knowledge/related-pages", 1, "", {}, "", query);
    return json::parse(response.body);
  };
  EXPECT_EQ(related("q=solar&limit=0")["results"].size(), 1u);
  EXPECT_EQ(related("q=solar&limit=0000000000000000001")["results"].size(), 1u)
      << "a number is read by its digits, leading zeros and all";
  EXPECT_GE(related("q=solar&limit=abc")["results"].size(), 2u);
  EXPECT_EQ(related("q=&text=solar")["results"], json::array()) << "a present empty q wins";
  EXPECT_EQ(related("text=solar")["results"][0]["kind"], "sources");
  const auto facts = raw_call("GET", "/api/knowledge/related-facts", 1, "", {}, "", "q=solar");
  EXPECT_EQ(json::parse(facts.body), (json{{"results", json::array()}}));

  const json answer = call("POST", "/api/knowledge/query", 1, json{{"question", "solar output"}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["sources"]["brain"][0]["title"], "Solar notes");
  EXPECT_TRUE(answer["answer"].get<std::string>().starts_with("The Second Brain page Solar notes adds: "))
      << answer.dump();
}

}  // namespace
}  // namespace sivo::api::knowledge
