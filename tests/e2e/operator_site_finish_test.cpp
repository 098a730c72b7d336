// The site finishing through the built node, with a scripted model lane and real Chromium: a run
// whose starter breakdown said the site would be three pages, and whose one page publishes
// "31 February" and a stale copyright year, is held against what it said. The page check in the
// browser takes the first of the run's two repair builds; the site check hands its findings to the
// one left, the copyright year is fixed in place, and what no pass mended is named in the closing
// note. A script of the person's lying beside the page before the run stays where it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "counter_page.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\">\n<title>" +
         title + "</title>\n<meta name=\"description\" content=\"" + title +
         " on Mill Street: bread, cakes and an open day.\">\n<style>body { font-family: sans-serif; color: "
         "#111; background: #fff; } .call { display: inline-block; padding: 14px 20px; }</style>\n</head>\n"
         "<body>\n" +
         body + "\n</body>\n</html>\n";
}

// The home page as the run first writes it: nothing to tap on, so the page check in the browser has
// something to hand to a repair build.
const std::string kSections =
    "<section><h2>About</h2><p>A family bakery since 1982.</p></section>\n"
    "<section><h2>Contact</h2><p>Call in any morning.</p></section>\n"
    "<p>Our open day is on 31 February 2026.</p>\n<footer>&copy; 2019 Crumb bakery</footer>";
const std::string kFirstHome = page("Crumb bakery", "<h1>Crumb bakery</h1>\n" + kSections);
// The page check's repair: a link to call, big enough to tap.
const std::string kCallableHome =
    page("Crumb bakery",
         "<h1>Crumb bakery</h1>\n<p><a class=\"call\" href=\"tel:+441632960000\">Call the bakery</a></p>\n" +
             kSections);

json write(const std::string& id, const fs::path& path, const std::string& content) {
  return Lane::tool_call(id, "write_file", {{"path", path.string()}, {"content", content}});
}
json complete(const std::string& id, const std::string& summary) {
  return Lane::tool_call(id, "task_complete", {{"summary", summary}});
}

TEST(OperatorSiteFinish, APageThatBrokeThePlansPromiseOfThreePagesGetsOneSitePassAndANote) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path site = work.path() / "site";
  fs::create_directories(site);
  // The person's own build script, there before the run.
  const std::string script = "#!/bin/sh\ncp *.html /srv/www/\n";
  std::ofstream(site / "build.sh", std::ios::binary) << script;

  json read = counter_page_read();
  read["interactive"] = false;
  Lane lane(kModel,
            {Lane::turn({write("w1", site / "index.html", kFirstHome)}),
             Lane::turn({complete("d1", "The bakery site is ready.")})},
            read);
  lane.set_context_size(32768);
  lane.answer_prompts_containing(
      Lane::kStarterMarker,
      {R"({"understood":"A small website for a bakery.","plan":["Write the home page","Add the about and contact pages"],)"
       R"("expected_features":[],"pages":["index.html","about.html","contact.html"]})"});
  lane.add_task_phase("I opened the finished page in a browser",
                      {Lane::turn({write("r1", site / "index.html", kCallableHome)}),
                       Lane::turn({complete("r2", "Added a link to call the bakery.")})});
  lane.add_task_phase(
      "I checked the finished site against the plan",
      {Lane::turn({write("s1", site / "about.html", page("About Crumb", "<h1>About Crumb</h1>\n<p>A family bakery.</p>")),
                   write("s2", site / "contact.html", page("Contact Crumb", "<h1>Contact</h1>\n<p>Call in.</p>"))}),
       Lane::turn({complete("s3", "Wrote the about and contact pages.")})});

  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const json done = run_operator_task(
      port, owner, "make a small website for Crumb bakery with a home page, an about page and a contact page",
      kModel, "crumb", site);
  const std::string out = node.output();
  ASSERT_TRUE(done.contains("result")) << done << out;

  // The site check found the one page where three were promised, and the impossible date.
  EXPECT_NE(out.find("[SiteFinal] index.html: 2 lint finding(s) (copyright_year, date_impossible); this run said "
                     "it would write 3 page file(s) (index.html, about.html, contact.html) / 1 html file(s) on "
                     "disk; 2 thing(s) for repair"),
            std::string::npos)
      << out;
  // The page check took the first repair build, so the site check had one, and used it.
  EXPECT_NE(out.find("[PageCheck] repair pass 1/2 on "), std::string::npos) << out;
  EXPECT_NE(out.find("[SiteFinal] repair pass 2/2 on 2 item(s) in index.html"), std::string::npos) << out;
  EXPECT_EQ(out.find("[SiteFinal] repair pass 1/2"), std::string::npos) << out;
  size_t site_turns = 0;
  std::string asked;
  for (const auto& body : lane.completions()) {
    const std::string messages = body["messages"].dump();
    if (messages.find("I checked the finished site against the plan") == std::string::npos) continue;
    ++site_turns;
    asked = messages;
  }
  EXPECT_EQ(site_turns, 2u) << "one site repair build of two turns";
  // The build was asked for exactly what the check found, numbered.
  const std::string items =
      json("Fix exactly these in " + (site / "index.html").string() +
           " and change nothing else (do not add self-test or verification code, and do not invent photographs "
           "or testimonials):\n1. At the start of this run you said this site would be index.html, about.html, "
           "contact.html - and there is only one HTML file on disk.")
          .dump();
  EXPECT_NE(asked.find(items.substr(1, items.size() - 2)), std::string::npos) << asked;
  EXPECT_NE(asked.find(R"(\n2. the page publishes \"31 February 2026\", which is not a real date - correct the date )"
                       R"(or remove it.\n\nThen call task_complete.)"),
            std::string::npos)
      << asked;
  EXPECT_TRUE(fs::exists(site / "about.html"));
  EXPECT_TRUE(fs::exists(site / "contact.html"));

  // The copyright year was set in place; the date no pass mended is in the closing note.
  const std::string home = read_file_bytes(site / "index.html");
  EXPECT_EQ(home.find("&copy; 2019"), std::string::npos) << home;
  EXPECT_NE(out.find("[SiteFinal] index.html: fixed in place: the copyright year set to "), std::string::npos)
      << out;
  const std::string summary = done["result"].value("summary", "");
  EXPECT_NE(summary.find("Still not right on the finished page: the page publishes \"31 February 2026\", which "
                         "is not a real date."),
            std::string::npos)
      << summary;

  // The run ended done, and its page was opened in the browser as the finishing left it.
  EXPECT_EQ(done.value("status", ""), "done") << done;
  EXPECT_NE(out.find("[SiteFinal] index.html: verified now by browser check"), std::string::npos) << out;

  // The person's script is where they left it, as they wrote it; the check's own screenshot of the
  // page moved out of the site's folder.
  EXPECT_TRUE(fs::exists(site / "build.sh")) << out;
  EXPECT_EQ(read_file_bytes(site / "build.sh"), script);
  EXPECT_FALSE(fs::exists(site / "_scratch" / "build.sh"));
  EXPECT_TRUE(fs::exists(site / "_scratch" / "index.html.shot.png")) << out;
}

}  // namespace
}  // namespace sivo::e2e
