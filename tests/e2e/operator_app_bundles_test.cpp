// Small apps named by their files, through the built node: the run writes the bundle from its
// template without a model, the written server is started with node and answers its API on
// 127.0.0.1, refuses a path out of its public folder, and a second run over the same folder
// keeps what the app stored.
#include <gtest/gtest.h>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// The written server, started with node on a free port of its own.
struct AppServer {
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> process;
  bool up = false;
  AppServer(const fs::path& dir, const std::string& banner) {
    process = std::make_unique<NodeProcess>(std::map<std::string, std::string>{{"PORT", std::to_string(port)}}, dir,
                                            std::vector<std::string>{"node", "server.js"});
    up = process->wait_for_line(banner + " http://127.0.0.1:" + std::to_string(port), 20s);
  }
  std::optional<HttpReply> send(const std::string& method, const std::string& path, const std::string& body = "") const {
    Headers headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_send(port, method, path, headers, body);
  }
};

std::string bundle_task(const std::string& intro, const fs::path& dir) {
  std::string task = intro + " with these files: ";
  for (const char* f : {"package.json", "server.js", "public/index.html", "public/styles.css", "public/app.js"})
    task += (dir / f).string() + ", ";
  return task.substr(0, task.size() - 2) + ".";
}

std::unique_ptr<Lane> idle_lane() { return std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}); }

TEST(OperatorAppBundles, ANotesAppServesItsNotesAndARerunKeepsThem) {
  auto lane = idle_lane();
  Lane& model = *lane;
  CodeNode n(std::move(lane), {{"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "0"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  fs::create_directories(dir);
  const std::string task = bundle_task("Build a small full-stack notes app", dir);

  const auto started = n.start("notes1", task, dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("notes1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();
  // The bundle's own word is the run's summary; the six files are what the run changed.
  EXPECT_NE(status_word(status), "failed") << status << log;
  EXPECT_TRUE(status["result"]["summary"].get<std::string>().starts_with(
      "Created a complete small full-stack notes app bundle with 6 file(s)."))
      << status;
  EXPECT_EQ(status["result"]["files_changed"].size(), 6u) << status;
  EXPECT_TRUE(has_label(events, "Fast path: building small full-stack notes app")) << log;
  EXPECT_NE(log.find("[Operator] fast path done: static_notes_app_bundle"), std::string::npos) << log;
  EXPECT_TRUE(model.completions_containing("notes").empty()) << "the bundle needs no model turn";
  ASSERT_TRUE(fs::is_regular_file(dir / "data/notes.json")) << log;

  {
    AppServer app(dir, "Notes app running on");
    ASSERT_TRUE(app.up) << app.process->output();
    const auto saved = app.send("POST", "/api/notes", R"({"text":"  buy oat milk  "})");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 201) << saved->body;
    EXPECT_EQ(json::parse(saved->body)["note"]["text"], "buy oat milk");
    const auto listed = app.send("GET", "/api/notes");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->headers.at("cache-control"), "no-store");
    const json notes = json::parse(listed->body)["notes"];
    ASSERT_EQ(notes.size(), 1u) << listed->body;
    EXPECT_EQ(notes[0]["text"], "buy oat milk");
    const auto empty = app.send("POST", "/api/notes", R"({"text":"   "})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    EXPECT_EQ(json::parse(empty->body)["error"], "text is required");
    struct Probe {
      const char* method;
      const char* path;
      int status;
    };
    for (const Probe& p : std::vector<Probe>{{"GET", "/../server.js", 403},
                                             {"GET", "/%2e%2e/data/notes.json", 403},
                                             {"GET", "/", 200},
                                             {"GET", "/missing.css", 404},
                                             {"PUT", "/index.html", 405}}) {
      const auto reply = app.send(p.method, p.path);
      ASSERT_TRUE(reply) << p.path;
      EXPECT_EQ(reply->status, p.status) << p.method << " " << p.path << ": " << reply->body;
      if (p.status == 403) {
        EXPECT_EQ(reply->body, "Forbidden");
      }
      if (p.status == 200) {
        EXPECT_NE(reply->body.find("<title>Sivo Notes</title>"), std::string::npos);
      }
    }
  }

  // The same request again: the code is written anew, the stored note stays.
  const auto again = n.start("notes2", task, dir);
  ASSERT_EQ(again.first, 200) << again.second;
  const json rerun = n.wait_end("notes2");
  // The code files were written again; the data file was not touched, so it is not among them.
  const json rewritten = rerun["result"]["files_changed"];
  EXPECT_EQ(rewritten.size(), 5u) << rerun;
  EXPECT_EQ(std::ranges::count(rewritten, json((dir / "data/notes.json").string())), 0) << rerun;
  AppServer app(dir, "Notes app running on");
  ASSERT_TRUE(app.up) << app.process->output();
  const auto listed = app.send("GET", "/api/notes");
  ASSERT_TRUE(listed);
  const json notes = json::parse(listed->body)["notes"];
  ASSERT_EQ(notes.size(), 1u) << listed->body;
  EXPECT_EQ(notes[0]["text"], "buy oat milk");
}

// The same request run three times in fresh folders: each run writes the same bundle, so each ends with the same verdict and summary.
TEST(OperatorAppBundles, TheSameNotesRequestEndsWithTheSameVerdictEveryTime) {
  CodeNode n(idle_lane(), {{"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "0"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  std::vector<std::string> verdicts;
  for (int i = 0; i < 3; ++i) {
    const std::string session = "same" + std::to_string(i);
    const fs::path dir = n.work.path() / ("notes" + std::to_string(i));
    fs::create_directories(dir);
    const std::string task = bundle_task("I want a notes app", dir);
    const auto started = n.start(session, task, dir);
    ASSERT_EQ(started.first, 200) << started.second;
    const json status = n.wait_end(session);
    const std::string summary = status.contains("result") ? status["result"].value("summary", "") : "";
    verdicts.push_back(status_word(status));
    SCOPED_TRACE(session);
    EXPECT_EQ(status_word(status), "done") << status << n.node->output();
    EXPECT_TRUE(summary.starts_with("Created a complete small full-stack notes app bundle with 6 file(s)."))
        << summary;
    EXPECT_TRUE(fs::is_regular_file(dir / "public/app.js")) << n.node->output();
  }
  EXPECT_EQ(verdicts, std::vector<std::string>(3, verdicts.front()));
}

// The contact site takes submissions and never lists them back; the timer clamps what it stores;
// the FastAPI pair carries the requested page text.
TEST(OperatorAppBundles, TheContactSiteStoresWithoutListingAndTheTimerClamps) {
  CodeNode n(idle_lane(), {{"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "0"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path site = n.work.path() / "site";
  const fs::path timer = n.work.path() / "timer";
  fs::create_directories(site);
  fs::create_directories(timer);

  const auto s = n.start("site1", bundle_task("Build a conference website with a contact form backend", site), site);
  ASSERT_EQ(s.first, 200) << s.second;
  EXPECT_TRUE(n.wait_end("site1")["result"]["summary"].get<std::string>().starts_with(
      "Created a complete small full-stack contact site bundle with 7 file(s)."))
      << n.node->output();
  EXPECT_TRUE(fs::is_regular_file(site / "public/images/site-hero-bg.svg")) << n.node->output();
  {
    AppServer app(site, "Contact site running on");
    ASSERT_TRUE(app.up) << app.process->output();
    const auto missing = app.send("POST", "/api/contact", R"({"name":"Ana","email":"","message":"hi"})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(json::parse(missing->body)["error"], "name, email, and message are required");
    const auto sent = app.send("POST", "/api/contact", R"({"name":"Ana","email":"ana@example.org","message":"A seat?"})");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 201) << sent->body;
    const auto listing = app.send("GET", "/api/contact");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 405);
    EXPECT_EQ(listing->body.find("ana@example.org"), std::string::npos);
    EXPECT_NE(read_file_bytes(site / "data/contact_submissions.json").find("ana@example.org"), std::string::npos);
  }

  const auto t = n.start("timer1", bundle_task("Build a study timer app", timer), timer);
  ASSERT_EQ(t.first, 200) << t.second;
  EXPECT_TRUE(n.wait_end("timer1")["result"]["summary"].get<std::string>().starts_with(
      "Created a complete small full-stack timer app bundle with 6 file(s)."))
      << n.node->output();
  AppServer app(timer, "Study timer running on");
  ASSERT_TRUE(app.up) << app.process->output();
  const auto saved = app.send("POST", "/api/sessions", R"({"focusMinutes":999,"breakMinutes":0,"label":"  "})");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 201) << saved->body;
  const json state = json::parse(saved->body);
  EXPECT_EQ(state["sessions"][0]["focusMinutes"], 180);
  EXPECT_EQ(state["sessions"][0]["label"], "Focus session");
  EXPECT_EQ(state["settings"]["breakMinutes"], 1);

  // The FastAPI pair: the page carries the requested text and app.py serves that page.
  const fs::path api = n.work.path() / "api";
  fs::create_directories(api);
  const auto f = n.start("api1",
                         "Create a minimal FastAPI app with a GET /api/health route, files " + (api / "app.py").string() +
                             " and " + (api / "static/index.html").string() +
                             ". The page shows the exact text \"BUNDLE MARK 7\".",
                         api);
  ASSERT_EQ(f.first, 200) << f.second;
  EXPECT_TRUE(n.wait_end("api1")["result"]["summary"].get<std::string>().starts_with(
      "Created a minimal FastAPI app bundle with 2 file(s)."))
      << n.node->output();
  EXPECT_NE(read_file_bytes(api / "static/index.html").find("<p class=\"marker\">BUNDLE MARK 7</p>"), std::string::npos);
  EXPECT_NE(read_file_bytes(api / "app.py").find("INDEX_HTML = BASE_DIR / \"static/index.html\""), std::string::npos);
}

// Questions asked in the conversation after a build are answered from the folder that build ran in,
// without a model turn: its files, how its backend works, and a small visual change made in place.
// A path named in the question that lies outside that folder does not move the answer there.
TEST(OperatorAppBundles, AFollowUpInTheSameConversationIsAnsweredFromTheLastBuildsFolder) {
  auto lane = idle_lane();
  Lane& model = *lane;
  CodeNode n(std::move(lane), {{"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "0"}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path timer = n.work.path() / "timer";
  fs::create_directories(timer);
  const auto built = n.start("build", bundle_task("Build a study timer app", timer), timer);
  ASSERT_EQ(built.first, 200) << built.second;
  ASSERT_TRUE(n.wait_end("build")["result"]["summary"].get<std::string>().starts_with("Created a complete small"))
      << n.node->output();
  const int64_t conversation = built.second["conversation_id"].get<int64_t>();
  // A second app in another folder, named after a dog-walking site so its name would win a score.
  const fs::path decoy = n.work.path() / "dog-site";
  for (const char* f : {"server.js", "public/index.html", "data/contact_submissions.json"})
    write(decoy / f, "{}\n");
  const size_t model_calls = model.completions().size();

  int asked = 0;
  auto ask = [&](const std::string& question) {
    const std::string session = "follow" + std::to_string(++asked);
    const auto started = n.send("POST", "/api/operator",
                                json{{"task", question},
                                     {"session_id", session},
                                     {"conversation_id", conversation},
                                     {"model", "scripted"}}
                                    .dump());
    EXPECT_EQ(started.first, 200) << started.second;
    return n.wait_end(session);
  };

  const json files = ask("Stay in this same chat: what files did you make for the dog site in " + decoy.string() + "?");
  std::string expected = "I made these files for it:";
  for (const char* f : {"package.json", "server.js", "data/timer_sessions.json", "public/index.html",
                        "public/styles.css", "public/app.js"})
    expected += "\n- " + (timer / f).string();
  EXPECT_EQ(status_word(files), "done") << files << n.node->output();
  EXPECT_EQ(files["result"]["summary"], expected) << files;

  const json how = ask("Did you include a working backend? How does it work?");
  EXPECT_EQ(how["result"]["summary"],
            "Yes. The timer app has a real backend.\n- " + (timer / "server.js").string() +
                " serves the app and exposes GET /api/sessions and POST /api/sessions.\n- Completed sessions and "
                "settings are stored in " +
                (timer / "data/timer_sessions.json").string() + ".\n- " + (timer / "public/app.js").string() +
                " loads the saved sessions, starts the timer, and posts completed focus blocks back to the backend.")
      << how;

  const int undo_depth = n.send("GET", "/api/undo/status").second.value("depth", 0);
  const json calmer = ask("Make the study timer calmer visually and tell me the exact file you changed.");
  EXPECT_EQ(status_word(calmer), "done") << calmer << n.node->output();
  EXPECT_EQ(calmer["result"]["summary"], (timer / "public/styles.css").string()) << calmer;
  EXPECT_EQ(calmer["result"]["files_changed"], json::array({(timer / "public/styles.css").string()})) << calmer;
  const std::string styles = read_file_bytes(timer / "public/styles.css");
  EXPECT_NE(styles.find("--bg: #edf4ef;"), std::string::npos);
  EXPECT_EQ(styles.find("--bg: #09131d;"), std::string::npos);
  // The change saved an undo snapshot of the stylesheet first; the questions before it saved none.
  EXPECT_EQ(n.send("GET", "/api/undo/status").second.value("depth", 0), undo_depth + 1);
  // The changed run's folder is still the workspace the next question is answered from.
  const json again = ask("Tell me what you built.");
  EXPECT_EQ(again["result"]["summary"], "I built a small full-stack study timer app in " + timer.string() +
                                            " with a backend in " + (timer / "server.js").string() +
                                            ", session persistence in " +
                                            (timer / "data/timer_sessions.json").string() + ", and the UI in " +
                                            (timer / "public").string() + ".")
      << again;
  EXPECT_EQ(model.completions().size(), model_calls) << "the follow-ups need no model turn";
  EXPECT_EQ(read_file_bytes(decoy / "server.js"), "{}\n");
}

}  // namespace
}  // namespace sivo::e2e
