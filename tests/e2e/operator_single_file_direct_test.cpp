// One named file of a known kind, through the built node: the fast path asks the model once for
// the file's whole contents (no tool offered), writes it through the run's write_file tool, reads
// it back and ends "done"; a reply that fails its check (a JSON file that does not parse) is never
// written, so the file there stays byte-identical, and the run goes on past the step. A new page
// the request makes, which no page builder of the run takes (a page of a repository's docs), is
// written the same way, opened in Chromium (a page that throws is asked for again, with the error)
// and passed through the exit gate.
#include <gtest/gtest.h>

#include "code_task_node.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

constexpr const char* kMarker = "You write exactly one complete file: ";

std::string system_of(const json& body) { return body["messages"][0].value("content", ""); }
std::string user_of(const json& body) { return body["messages"][1].value("content", ""); }

TEST(OperatorSingleFileDirect, AMarkdownNoteIsWrittenFromOneCallAndReadBack) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  Lane& model = *lane;
  model.answer_prompts_containing(kMarker, {"# Shopping\n\n- milk\n- bread"});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "notes";
  fs::create_directories(dir);
  const fs::path target = dir / "list.md";

  const auto started =
      n.start("direct1", "Create " + target.string() + " with a short shopping list of milk and bread.", dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("direct1");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_EQ(read_file_bytes(target), "# Shopping\n\n- milk\n- bread\n");
  EXPECT_NE(log.find("[Operator] fast path done: single_text_direct"), std::string::npos) << log;
  EXPECT_TRUE(has_label(events, "Fast path: writing list.md directly (no tool loop)")) << log;
  EXPECT_TRUE(has_label(events, "\u2713 wrote list.md (27 bytes)")) << log;
  // One plain request wrote it: the file's kind named, no tool offered; no tool loop ran.
  const std::vector<json> asked = model.completions_containing(kMarker);
  ASSERT_EQ(asked.size(), 1u) << log;
  EXPECT_TRUE(system_of(asked[0]).starts_with(std::string(kMarker) + "a Markdown document.")) << asked[0];
  EXPECT_TRUE(!asked[0].contains("tools") || asked[0]["tools"].empty()) << asked[0];
  EXPECT_EQ(model.completions().size(), asked.size()) << "no other model turn";
  EXPECT_TRUE(model.refusals().empty()) << model.refusals().front();
  EXPECT_EQ(status["result"]["files_changed"], json::array({target.string()})) << status;
  EXPECT_NE(status["result"].value("summary", "").find("Created list.md (27 bytes)."), std::string::npos)
      << status;
}

TEST(OperatorSingleFileDirect, AReplyThatFailsItsCheckLeavesTheFileAsItWasAndTheChainMovesOn) {
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")});
  Lane& model = *lane;
  model.answer_prompts_containing(kMarker, {"{theme: 'dark',}"});
  CodeNode n(std::move(lane));
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "app";
  const fs::path target = dir / "settings.json";
  const std::string before = "{\"theme\": \"light\", \"font_size\": 14}\n";
  write(target, before);

  const auto started = n.start("direct2", "Write " + target.string() + " with the theme set to dark.", dir);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("direct2");
  const std::string log = n.node->output();

  EXPECT_EQ(read_file_bytes(target), before);
  // Three attempts, each refused before anything was written; the later ones told why.
  const std::vector<json> asked = model.completions_containing(kMarker);
  ASSERT_EQ(asked.size(), 3u) << log;
  EXPECT_TRUE(system_of(asked[0]).starts_with(std::string(kMarker) + "a JSON file.")) << asked[0];
  EXPECT_EQ(user_of(asked[0]).find("The previous attempt was invalid"), std::string::npos);
  for (size_t i = 1; i < asked.size(); ++i)
    EXPECT_NE(user_of(asked[i]).find("The previous attempt was invalid:\nthe JSON did not parse"),
              std::string::npos)
        << asked[i];
  EXPECT_NE(log.find("[Operator] single-file text direct-gen failed (falling through to loop): the JSON did "
                     "not parse"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("fast path done: single_text_direct"), std::string::npos) << log;
  // The run went on past the step to the rest of its build.
  EXPECT_GT(model.completions().size(), asked.size()) << log;
}

// How the lane reads a page request that is no small job and no interactive app: a page to build.
json feature_page_read() {
  return {{"makes", "web_page"},
          {"interactive", false},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "feature"},
          {"real_time_3d", false},
          {"keeps_moving_on_its_own", false},
          {"needs_a_server", false},
          {"answerable_from_the_message_alone", false},
          {"say", "I wrote the page."}};
}

constexpr const char* kPricingPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Harbor Coffee prices</title>\n"
    "<meta name=\"description\" content=\"What a cup costs at Harbor Coffee.\">\n<style>\n"
    "body { font-family: system-ui, sans-serif; margin: 0; background: #f7f3ee; color: #2b2118; }\n"
    "main { max-width: 40rem; margin: 0 auto; padding: 3rem 1.5rem; }\n"
    "h1 { font-size: 2.2rem; margin: 0 0 1.5rem; }\n"
    "table { width: 100%; border-collapse: collapse; background: #fff; }\n"
    "td, th { padding: 0.75rem 1rem; border-bottom: 1px solid #e5dccf; text-align: left; }\n"
    "</style>\n</head>\n<body>\n<main>\n<h1>Harbor Coffee prices</h1>\n"
    "<table>\n<tr><th>Drink</th><th>Price</th></tr>\n<tr><td>Espresso</td><td>$2.50</td></tr>\n"
    "<tr><td>Flat white</td><td>$3.80</td></tr>\n<tr><td>Filter coffee</td><td>$3.00</td></tr>\n</table>\n"
    "<p>Prices include tax. Oat milk is free.</p>\n</main>\n</body>\n</html>";

TEST(OperatorSingleFileDirect, ANewPageIsWrittenDirectlyAndCheckedInTheBrowser) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, feature_page_read());
  Lane& model = *lane;
  model.set_context_size(32768);
  // The first page throws as it loads; the browser's check says so and the second attempt, told
  // why, is the page that ships.
  std::string broken = kPricingPage;
  broken.replace(broken.find("</main>"), 7, "</main>\n<script>showTodaysSpecial();</script>");
  model.answer_prompts_containing(kMarker, {broken, kPricingPage});
  // The chat lane is elsewhere, so the run's request read is the operator lane's.
  CodeNode n(std::move(lane),
             {{"SIVO_RENDER_PROBE_SETTLE_MS", "300"}, {"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "site";
  fs::create_directories(dir);
  const fs::path target = dir / "prices.html";

  // Work on a repository's docs that names its file: no page builder of the run takes it (it is code
  // work), so the page is written directly before the code pipeline.
  const auto started = n.start("direct3",
                               "For the repository's docs, create " + target.string() +
                                   ", a price list of Harbor Coffee's espresso, flat white and filter.",
                               dir);
  ASSERT_EQ(started.first, 200) << started.second;
  const json status = n.wait_end("direct3");
  const std::vector<json> events = n.finished_events(started.second["conversation_id"]);
  const std::string log = n.node->output();

  EXPECT_EQ(status_word(status), "done") << status << log;
  EXPECT_NE(read_file_bytes(target).find("<tr><td>Flat white</td><td>$3.80</td></tr>"), std::string::npos) << log;
  EXPECT_NE(log.find("[Operator] fast path done: single_html_direct"), std::string::npos) << log;
  EXPECT_TRUE(has_label(events, "Fast path: writing the page directly (no tool loop)")) << log;
  EXPECT_TRUE(has_label(events, "\u2713 verified in a browser - renders cleanly")) << log;
  EXPECT_TRUE(has_label(events, "\u26a0 render check failed (")) << log;
  const std::vector<json> asked = model.completions_containing(kMarker);
  ASSERT_EQ(asked.size(), 2u) << log;
  EXPECT_EQ(asked[0].value("max_tokens", 0), 4096) << asked[0].dump().substr(0, 400);
  EXPECT_NE(user_of(asked[1]).find("The previous attempt was invalid:\nthe page did not render correctly when "
                                   "opened in a browser: "),
            std::string::npos)
      << user_of(asked[1]);
  EXPECT_NE(user_of(asked[1]).find("showTodaysSpecial"), std::string::npos) << user_of(asked[1]);
  EXPECT_EQ(read_file_bytes(target).find("showTodaysSpecial"), std::string::npos);
  for (const json& body : model.completions())
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << system_of(body).substr(0, 300) << "\n" << log;
}

// The exit gate of a page written directly judges it against what the run's read says of the
// request: a request read as keeping itself moving needs a page with an animation loop or a timer,
// so a still page is not delivered.
TEST(OperatorSingleFileDirect, APageThatShouldKeepMovingButIsStillIsNotDelivered) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  json read = feature_page_read();
  read["keeps_moving_on_its_own"] = true;
  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "done")}, read);
  Lane& model = *lane;
  model.set_context_size(32768);
  model.answer_prompts_containing(kMarker, {kPricingPage, kPricingPage});
  CodeNode n(std::move(lane),
             {{"SIVO_RENDER_PROBE_SETTLE_MS", "300"}, {"SIVO_LLAMA_PORT", std::to_string(free_port())}});
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path dir = n.work.path() / "site";
  fs::create_directories(dir);
  const fs::path target = dir / "prices.html";
  const auto started = n.start("direct4",
                               "For the repository's docs, create " + target.string() +
                                   ", a price list of Harbor Coffee's espresso, flat white and filter.",
                               dir);
  ASSERT_EQ(started.first, 200) << started.second;
  (void)n.wait_end("direct4");
  const std::string log = n.node->output();
  EXPECT_NE(log.find("[Operator] single-file HTML direct-gen failed (falling through to loop): keep building: "
                     "missing anything that keeps it moving once it starts - no animation loop and no timer"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[Operator] fast path done: single_html_direct"), std::string::npos) << log;
}

}  // namespace
}  // namespace sivo::e2e
