// The trivial single-file page: the fixed alert-button page and its label, and the model-written
// page's two attempts against the browser checks.
#include "operator/builder/trivial_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& p) { return read_whole_file(p).value_or(""); }

TEST(TrivialPage, TheAlertButtonPageAndItsLabel) {
  struct Case {
    const char* request;
    bool fixed_page;
    const char* label;
  };
  const Case cases[] = {
      {"Make a page with a button that says Hello World which shows an alert", true, "Hello World"},
      {"a button labelled Save, now. that opens an alert dialog", true, "Save now"},
      {"a button labelled: Save that shows an alert", true, "Show Alert"},
      {"a button that shows an alert with more information", false, "Show Alert"},
      {"a button that shows an alert inside a form", false, "Show Alert"},
      {"a button that says one two three four five and an alert", true, "one two three four"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_alert_button_page(c.request), c.fixed_page) << c.request;
    EXPECT_EQ(alert_button_label(c.request), c.label) << c.request;
  }
  EXPECT_EQ(alert_button_message("a button that says Go and an alert"), "Button clicked.");
  // The label is text of the page and the message a string of its script, both escaped.
  const std::string page = alert_button_page("<b>Don't \"Go\"</b>", "say \"hi\"\nback\\slash");
  EXPECT_NE(page.find(">&lt;b&gt;Don&#39;t &quot;Go&quot;&lt;/b&gt;</button>"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(alert("say \"hi\"\nback\\slash");)"), std::string::npos) << page;
  EXPECT_EQ(trivial_page_refusal(page, true), std::nullopt);
}

TEST(TrivialPage, AModelPageIsRefusedBeforeItIsWritten) {
  struct Case {
    const char* page;
    bool control;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {" ", false, "model returned empty content"},
      {"<tool_call>{}</tool_call></html>", false, "model returned tool-call text instead of file content"},
      {"<html><body>cut", false, "the HTML was cut off before its closing </html>/</script> (truncated)"},
      {"<html><script>x()</html>", false,
       "the HTML was cut off before its closing </html>/</script> (truncated)"},
      {"<html><script>window.__sivoActions = () => ({})</script></html>", true,
       "window.__sivoActions must be an object literal, not a function"},
      {"<html><script>window.__sivoActions = () => ({})</script></html>", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trivial_page_refusal(c.page, c.control), c.refusal) << c.page;
}

// Stand-ins for the browser checks and the model: each check answers from its queue (a pass when
// empty) and records the page it was asked about; the model answers its replies in turn.
struct Fixture {
  sivo::testing::TempDir dir;
  std::vector<CheckResult> renders, controls;
  std::vector<std::string> replies;
  std::vector<json> bodies;
  std::vector<fs::path> rendered, clicked;
  std::vector<json> events;
  struct Ports : TrivialPagePorts {
    Fixture& f;
    explicit Ports(Fixture& fixture) : TrivialPagePorts("m"), f(fixture) {}
    boost::asio::awaitable<CheckResult> render(fs::path page) override {
      f.rendered.push_back(page);
      co_return next(f.renders);
    }
    boost::asio::awaitable<CheckResult> control(fs::path page) override {
      f.clicked.push_back(page);
      co_return next(f.controls);
    }
    boost::asio::awaitable<Result<json>> call_model(json body) override {
      f.bodies.push_back(body);
      const std::string content = f.bodies.size() <= f.replies.size() ? f.replies[f.bodies.size() - 1] : "";
      co_return json{{"choices", json::array({{{"message", {{"content", content}}}}})}};
    }
    void emit(json e) override { f.events.push_back(std::move(e)); }
  };
  Ports ports{*this};
  static CheckResult next(std::vector<CheckResult>& queue) {
    if (queue.empty()) return CheckResult::pass();
    CheckResult r = queue.front();
    queue.erase(queue.begin());
    return r;
  }
  TrivialPageOutcome build(const std::string& task, const fs::path& target,
                           std::vector<std::string>& written) {
    return sivo::testing::run_awaitable(build_trivial_html_page(ports, task, target, written));
  }
};

TEST(TrivialPage, TheAlertPageIsWrittenRenderedAndClickedWithoutTheModel) {
  Fixture f;
  const fs::path target = f.dir.path() / "new" / "index.html";
  std::vector<std::string> written;
  const TrivialPageOutcome done =
      f.build("a page with a button that says Hi which shows an alert", target, written);
  EXPECT_FALSE(done.not_fully_verified) << done.text;
  const std::string page = read_text(target);
  EXPECT_NE(page.find(">Hi</button>"), std::string::npos);
  EXPECT_EQ(done.text, "Created alert-button HTML with the deterministic trivial fast-path (" +
                           std::to_string(page.size()) + " bytes; render + control verified).");
  EXPECT_EQ(written, std::vector<std::string>{target.string()});
  EXPECT_EQ(f.rendered, std::vector<fs::path>{target});
  EXPECT_EQ(f.clicked, std::vector<fs::path>{target});
  EXPECT_TRUE(f.bodies.empty()) << "no model call";

  // A click check that could not run leaves the page unverified: no pass on a check never made.
  f.controls = {CheckResult::unjudged("no browser")};
  std::vector<std::string> again;
  const TrivialPageOutcome unchecked = f.build("a button that says Hi and an alert", target, again);
  EXPECT_TRUE(unchecked.not_fully_verified);
  EXPECT_EQ(unchecked.text,
            "deterministic alert page failed control verification: the check could not run (no browser)");
}

// Before its first write the fast path makes nothing: a run without a model leaves no folder
// behind; a page that cannot be written says why in the file system's words.
TEST(TrivialPage, NothingIsMadeWithoutAModelAndAFailedWriteSaysWhy) {
  Fixture no_model;
  no_model.ports.model.clear();
  const fs::path target = no_model.dir.path() / "new" / "hello.html";
  std::vector<std::string> written;
  const TrivialPageOutcome refused = no_model.build("a static page that says hello", target, written);
  EXPECT_TRUE(refused.not_fully_verified);
  EXPECT_TRUE(refused.text.starts_with("No Operator model is configured right now.")) << refused.text;
  EXPECT_FALSE(fs::exists(target.parent_path()));
  EXPECT_TRUE(written.empty());

  Fixture f;
  f.replies = {"<!doctype html><html><head></head><body><h1>Hello</h1></body></html>"};
  const fs::path folder_in_the_way = f.dir.path() / "taken.html";
  fs::create_directories(folder_in_the_way);
  const TrivialPageOutcome unwritten = f.build("a static page that says hello", folder_in_the_way, written);
  EXPECT_TRUE(unwritten.not_fully_verified);
  EXPECT_EQ(unwritten.text, "could not write trivial HTML file: Is a directory");
  EXPECT_TRUE(written.empty());
}

TEST(TrivialPage, TheModelPageHasTwoAttemptsAndTheSecondIsToldWhatFailed) {
  Fixture f;
  const fs::path target = f.dir.path() / "hello.html";
  const std::string good = "<!doctype html><html><head></head><body><h1>Hello</h1></body></html>";
  f.replies = {"<!doctype html><html><body><h1>Hel", good};
  std::vector<std::string> written;
  const TrivialPageOutcome done = f.build("a static page that says hello", target, written);
  EXPECT_FALSE(done.not_fully_verified) << done.text;
  EXPECT_EQ(done.text, "Created hello.html with the trivial HTML fast-path (" +
                           std::to_string(good.size() + 1) + " bytes; render verified).");
  EXPECT_EQ(read_text(target), good + "\n");
  ASSERT_EQ(f.bodies.size(), 2u);
  EXPECT_EQ(f.bodies[0]["options"]["temperature"], 0.15);
  EXPECT_EQ(f.bodies[1]["options"]["temperature"], 0.25);
  EXPECT_EQ(f.bodies[1]["options"]["num_predict"], 2200);
  EXPECT_NE(f.bodies[1]["messages"][1]["content"].get<std::string>().find(
                "The previous candidate failed verification:\nthe HTML was cut off"),
            std::string::npos);
  EXPECT_TRUE(f.clicked.empty()) << "a static page has no control to click";

  // A page with a control whose click fails twice is not verified, and says why.
  Fixture g;
  const std::string page = "<!doctype html><html><body><input id=q></body></html>";
  g.replies = {page, page};
  g.controls = {CheckResult::fail("nothing changed"), CheckResult::fail("nothing changed")};
  std::vector<std::string> out;
  const TrivialPageOutcome failed = g.build("a page with a text input", g.dir.path() / "index.html", out);
  EXPECT_TRUE(failed.not_fully_verified);
  EXPECT_EQ(failed.text, "control verification failed: nothing changed");
  EXPECT_EQ(g.clicked.size(), 2u);
  EXPECT_EQ(out.size(), 1u) << "the page is listed once";
}

// A failed render check is first answered by the deterministic rewrite for that failure: a page
// whose script declares a name twice is mended without a second model call and checked again; a
// rewrite that still fails the check sends the next attempt the reason.
TEST(TrivialPage, AFailedCheckIsRepairedDeterministicallyBeforeTheNextAttempt) {
  const std::string twice =
      "<!doctype html><html><body><p id=n>0</p><script>\nlet count = 0;\nlet count = 1;\n"
      "document.getElementById('n').textContent = count;\n</script></body></html>";
  const CheckResult redeclared = CheckResult::fail("SyntaxError: Identifier 'count' has already been declared");
  {
    Fixture f;
    f.replies = {twice};
    f.renders = {redeclared};
    const fs::path target = f.dir.path() / "index.html";
    std::vector<std::string> written;
    const TrivialPageOutcome done = f.build("a static page that shows a number", target, written);
    EXPECT_FALSE(done.not_fully_verified) << done.text;
    const std::string page = read_text(target);
    EXPECT_EQ(page.find("let count = 1;"), std::string::npos) << page;
    EXPECT_NE(page.find("let count = 0;"), std::string::npos) << page;
    EXPECT_EQ(done.text, "Created index.html with the trivial HTML fast-path (" + std::to_string(page.size()) +
                             " bytes; render verified after deterministic repair).");
    EXPECT_EQ(f.bodies.size(), 1u) << "the repair needs no model";
    EXPECT_EQ(f.rendered.size(), 2u) << "the repaired page is checked again";
    EXPECT_EQ(written, std::vector<std::string>{target.string()});
    const bool told = std::ranges::any_of(f.events, [](const json& e) {
      return e.value("label", "").starts_with("Fast-path deterministic repair applied (removed duplicate");
    });
    EXPECT_TRUE(told) << json(f.events).dump();
  }
  {
    // The rewritten page still fails: the second attempt is told both failures; a failure no
    // rewrite matches goes to the next attempt unchanged.
    Fixture f;
    const std::string plain = "<!doctype html><html><body><p>hi</p></body></html>";
    f.replies = {twice, plain};
    f.renders = {redeclared, CheckResult::fail("blank page"), CheckResult::fail("blank page")};
    std::vector<std::string> written;
    const TrivialPageOutcome failed = f.build("a static page", f.dir.path() / "index.html", written);
    EXPECT_TRUE(failed.not_fully_verified);
    ASSERT_EQ(f.bodies.size(), 2u);
    EXPECT_NE(f.bodies[1]["messages"][1]["content"].get<std::string>().find(
                  "render verification failed: render verification failed after deterministic repair: blank "
                  "page"),
              std::string::npos)
        << f.bodies[1];
    EXPECT_EQ(failed.text, "render verification failed: blank page");
    EXPECT_EQ(f.rendered.size(), 3u);
  }
}

// The repair on its own: a failure no rule mends comes back unchanged with nothing written; a
// mended page ends in exactly one line feed and is checked again (its control only when asked);
// a write or check that still fails says which.
TEST(TrivialPage, TheRepairWritesOnlyAMendedPageAndChecksItAgain) {
  const std::string twice =
      "<!doctype html><html><body><p id=n>0</p><script>\nlet count = 0;\nlet count = 1;\n"
      "document.getElementById('n').textContent = count;\n</script></body></html>";
  const std::string redeclared = "SyntaxError: Identifier 'count' has already been declared";
  const struct {
    const char* name;
    std::string page;
    std::string failure;
    bool control;
    std::vector<CheckResult> renders, controls;
    bool folder_in_the_way;
    bool ok;
    std::string outcome_failure;
    size_t renders_made, clicks_made;
  } cases[] = {
      {"no rule matches",
       twice,
       "page rendered blank",
       false,
       {},
       {},
       false,
       false,
       "page rendered blank",
       0,
       0},
      {"mended, control off",
       twice,
       redeclared,
       false,
       {},
       {CheckResult::fail("nothing")},
       false,
       true,
       "",
       1,
       0},
      {"mended page already ending in a line feed",
       twice + "\n",
       redeclared,
       false,
       {},
       {},
       false,
       true,
       "",
       1,
       0},
      {"mended, control still dead",
       twice,
       redeclared,
       true,
       {},
       {CheckResult::fail("nothing changed")},
       false,
       false,
       "control verification failed after deterministic repair: nothing changed",
       1,
       1},
      {"mended, render still failing",
       twice,
       redeclared,
       true,
       {CheckResult::fail("blank")},
       {},
       false,
       false,
       "render verification failed after deterministic repair: blank",
       1,
       0},
      {"a folder where the page goes",
       twice,
       redeclared,
       false,
       {},
       {},
       true,
       false,
       "could not write repaired trivial HTML file: Is a directory",
       0,
       0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.renders = c.renders;
    f.controls = c.controls;
    const fs::path target = f.dir.path() / "index.html";
    if (c.folder_in_the_way)
      fs::create_directories(target);
    else
      std::ofstream(target) << c.page;
    std::vector<std::string> written;
    const TrivialRepairOutcome out = sivo::testing::run_awaitable(
        trivial_fast_path_repair(f.ports, target, c.page, c.failure, c.control, written));
    EXPECT_EQ(out.ok, c.ok) << c.name;
    EXPECT_EQ(out.failure, c.outcome_failure) << c.name;
    EXPECT_EQ(f.rendered.size(), c.renders_made) << c.name;
    EXPECT_EQ(f.clicked.size(), c.clicks_made) << c.name;
    if (c.folder_in_the_way) continue;
    const std::string on_disk = read_text(target);
    if (c.outcome_failure == c.failure) {
      EXPECT_EQ(on_disk, c.page) << c.name << ": nothing written";
      EXPECT_TRUE(f.events.empty()) << c.name;
      continue;
    }
    // The mended page: the duplicate gone, one line feed at its end.
    EXPECT_EQ(on_disk.find("let count = 1;"), std::string::npos) << c.name;
    EXPECT_TRUE(on_disk.ends_with("</html>\n")) << c.name;
    EXPECT_FALSE(on_disk.ends_with("\n\n")) << c.name;
    if (c.ok) {
      EXPECT_EQ(out.page, on_disk) << c.name;
    }
    std::vector<std::string> labels;
    for (const json& e : f.events) labels.push_back(e.value("label", ""));
    ASSERT_FALSE(labels.empty()) << c.name;
    EXPECT_TRUE(labels.front().starts_with("Fast-path deterministic repair applied (removed duplicate"))
        << labels.front();
    EXPECT_TRUE(labels.front().ends_with(") - re-verifying...")) << labels.front();
    EXPECT_EQ(labels.back() == "\u2713 deterministic repair fixed the page - verification passed", c.ok)
        << c.name;
  }
}

}  // namespace
}  // namespace sivo::operator_::builder
