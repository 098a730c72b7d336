// The local files a page links to that are missing, and the kernel's nudge to create them: once
// per set of missing files, for a page that exists.
#include "operator/kernel/page_refs.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/kernel_run_kit.h"
#include "operator/testing/put_file.h"
#include "operator/testing/scripted_kernel_ports.h"
#include "operator/testing/scripted_model_turns.h"

namespace sivo::operator_::kernel {
namespace {

using Refs = std::vector<std::string>;
using nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using operator_::testing::put_file;

TEST(PageRefs, OnlyMissingLocalPageFilesAreListed) {
  const struct {
    const char* name;
    const char* page;
    Refs missing;
  } cases[] = {
      {"a stylesheet and a script", R"(<link href="style.css"><script src='app.js'></script>)",
       {"style.css", "app.js"}},
      {"href values come before src values", R"(<script src="a.js"></script><a href="b.html">b</a>)",
       {"b.html", "a.js"}},
      {"the query and the anchor are cut", R"(<link href="style.css?v=2"><a href="about.htm#team">)",
       {"style.css", "about.htm"}},
      {"a leading ./ still names the file beside the page", R"(<script src="./here.js"></script>)", {}},
      {"remote, absolute, data and anchor values are skipped",
       R"(<link href="https://cdn.example/x.css"><script src="//cdn.example/y.js"></script>)"
       R"(<script src="/abs.js"></script><a href="#top"><a href="mailto:a@b.c">)",
       {}},
      {"pictures and other kinds are not linked files", R"(<img src="hero.png"><link href="feed.xml">)", {}},
      {"an existing file is not missing", R"(<link href="present.css">)", {}},
      {"a value is listed once", R"(<script src="m.mjs"></script><script src="m.mjs"></script>)", {"m.mjs"}},
      {"an unquoted value is not read", R"(<link href=style.css>)", {}},
  };
  for (const auto& c : cases) {
    sivo::testing::TempDir dir;
    dir.write("present.css", "body{}");
    dir.write("here.js", "1;");
    const auto page = dir.write("index.html", c.page);
    EXPECT_EQ(missing_local_asset_refs(page), c.missing) << c.name;
  }
  EXPECT_EQ(missing_local_asset_refs("/nonexistent/index.html"), Refs{}) << "an unreadable page";
}

TEST(PageRefs, TheNudgeComesOncePerSetOfMissingFiles) {
  sivo::testing::TempDir dir;
  std::string nudged;
  const auto page = dir.write("index.html", R"(<link href="style.css"><script src="app.js"></script>)");
  const auto first = missing_refs_nudge(page, nudged);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message,
            "index.html LINKS to local file(s) that don't exist yet: style.css, app.js. Do NOT rewrite index.html "
            "again — call write_file to CREATE each missing file now with REAL content (no placeholders), one "
            "per turn, using the SAME relative name the page references. Then the build can finish.");
  EXPECT_EQ(first->listed, "style.css, app.js");
  EXPECT_EQ(nudged, "style.css|app.js");
  EXPECT_FALSE(missing_refs_nudge(page, nudged)) << "the same set is not nudged again";
  dir.write("style.css", "body{}");
  const auto changed = missing_refs_nudge(page, nudged);
  ASSERT_TRUE(changed) << "a changed set is nudged again";
  EXPECT_EQ(changed->listed, "app.js");
  dir.write("app.js", "1;");
  EXPECT_FALSE(missing_refs_nudge(page, nudged)) << "nothing is missing";
  std::string fresh;
  EXPECT_FALSE(missing_refs_nudge(dir.write("notes.md", "[x](style.css)"), fresh)) << "not a page";
  EXPECT_FALSE(missing_refs_nudge(dir.path() / "absent.html", fresh)) << "a page that does not exist";
}

// A run whose page links a stylesheet it never wrote is told, before its next model call, to create
// that file; the nudge stands in the transcript once, not again every turn.
TEST(PageRefsKernel, TheNextTurnIsToldToCreateTheFileThePageLinks) {
  operator_::testing::KernelRunKit h("make a page", 4096);
  const fs::path page = h.dir.path() / "site" / "index.html";
  std::vector<json> bodies;
  std::vector<json> script = {
      operator_::testing::kernel_turn(
          {operator_::testing::tool_call("w", "write_file",
                                         {{"path", page.string()},
                                          {"content", R"(<!doctype html><link href="style.css"><p>hi</p>)"}})}),
      operator_::testing::kernel_turn({operator_::testing::tool_call("l", "list_files", {{"path", "."}})}),
      operator_::testing::kernel_turn({operator_::testing::tool_call("l2", "list_files", {{"path", "site"}})})};
  h.scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
    if (auto reply = operator_::testing::scripted_turn(body, script, bodies, nullptr)) co_return *reply;
    co_return json{{"message", {{"role", "assistant"}, {"content", "done"}}}};
  };
  h.scripted.execute_tool = [](std::shared_ptr<RunContext> call_run, std::string tool,
                               json args) -> asio::awaitable<std::string> {
    if (tool == "write_file") {
      put_file(args["path"].get<std::string>(), args["content"].get<std::string>());
      call_run->written_files.add(args["path"].get<std::string>());
      co_return "OK";
    }
    co_return "(exit code 0)";
  };
  (void)sivo::testing::run_awaitable(run_agent_kernel(
      h.ports, KernelRequest{.run = h.run, .raw_goal = "index.html with a greeting", .model = "m",
                             .primary_artifact = page}));
  ASSERT_GE(bodies.size(), 3u);
  const std::string nudge = "index.html LINKS to local file(s) that don't exist yet: style.css.";
  auto count = [&](const json& body) {
    size_t n = 0;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string() &&
          m["content"].get<std::string>().starts_with(nudge))
        ++n;
    return n;
  };
  EXPECT_EQ(count(bodies[0]), 0u) << "before the page exists";
  EXPECT_EQ(count(bodies[1]), 1u);
  EXPECT_EQ(count(bodies[2]), 1u) << "the same missing file is not nudged again";
}

}  // namespace
}  // namespace sivo::operator_::kernel
