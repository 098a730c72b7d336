// The generator, swarm, office, flow builder and workbench pages, the main page's ways to the
// operator, the chat projects, the image models and the other pages, and the shared style sheets,
// in headless Chromium against the built node. The browser work is done by tool_pages_check.mjs
// (playwright-core); this file starts the node and judges what the script saw against what the
// node holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser_node.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using nlohmann::json;

class ToolPagesLive : public BrowserNodeTest {
 protected:
  void SetUp() override {
    // The checks that chat read each reply whole: short ones keep them quick.
    engine_args_ = short_replies();
    // The office socket pushes often enough that a check sees its next message at once.
    start_browser_node({"playwright-core", "@axe-core/playwright"}, {{"SIVO_OFFICE_PUSH_MS", "200"}});
  }
  json run_checks(const std::vector<std::string>& checks) {
    return run_browser_checks("tool_pages_check.mjs", checks);
  }
};

// What every page must show: its title and heading, no error on the page or its requests, no
// dialog, no sideways scrolling at a phone's width, and no serious or critical axe finding at
// either width.
void expect_clean_page(const json& page, const std::string& title, const std::string& heading) {
  EXPECT_EQ(page["title"], title) << page.dump();
  EXPECT_EQ(page["heading"], heading);
  EXPECT_EQ(page["problems"], json::array()) << page.dump();
  EXPECT_EQ(page["dialogs"], json::array());
  EXPECT_EQ(page["phone"]["overflow"], false);
  EXPECT_EQ(page["phone"]["axe_desktop"], json::array());
  EXPECT_EQ(page["phone"]["axe_phone"], json::array());
}

TEST_F(ToolPagesLive, EachPageLoadsCleanlyAndItsMainControlWorksOnTheNode) {
  const json seen = run_checks({"generator_page", "swarm_page", "office_page", "flows_page", "rarerorid_page"});
  struct Row {
    const char* check;
    const char* title;
    const char* heading;
  };
  const Row rows[] = {
      {"generator_page", "Sivo Generator", "Generator"},
      {"swarm_page", "Agent Sivora - Dashboard", "Swarm"},
      {"office_page", "Sivo Office", "Office"},
      {"flows_page", "Agent Sivora - Flow Builder", "Flow builder"},
      {"rarerorid_page", "Agent Sivora · Rarerorid", "Rarerorid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.check);
    ASSERT_TRUE(seen.contains(row.check) && !seen[row.check].contains("error")) << seen.dump();
    expect_clean_page(seen[row.check], row.title, row.heading);
  }

  {
    SCOPED_TRACE("generator: a picture of text is made by the node and kept with the generations");
    const json& g = seen["generator_page"];
    EXPECT_EQ(g["recent_before"], 0);
    EXPECT_EQ(g["made"]["source"], "native") << g.dump();
    const std::string src = g["made"]["src"];
    EXPECT_TRUE(src.starts_with("/media/outputs/")) << src;
    EXPECT_GT(g["made"]["width"].get<int>(), 0) << "the picture did not load";
    const std::string name = src.substr(src.rfind('/') + 1);
    EXPECT_EQ(g["outputs"], json{name});
    EXPECT_EQ(g["recent_after"], json{name});
    // Without an image model the page draws a placeholder, says so with the node's reason, and
    // the node keeps nothing.
    EXPECT_EQ(g["placeholder"]["src_kind"], "data:image/png;base64,");
    EXPECT_GT(g["placeholder"]["width"].get<int>(), 0);
    EXPECT_NE(g["placeholder"]["caption"].get<std::string>().find("No local image runtime is ready"), std::string::npos)
        << g["placeholder"].dump();
    EXPECT_EQ(g["placeholder"]["status_kind"], "error");
    EXPECT_EQ(g["outputs_after"], 1);
    // The person's own image server, once set, makes what the node cannot.
    const json& served = g["served"];
    EXPECT_EQ(served["asked"], json::array({json{"/sdapi/v1/txt2img", "a red fox asleep in fresh snow"}})) << g.dump();
    EXPECT_TRUE(served["src"].get<std::string>().starts_with("data:image/png;base64,iVBOR")) << served.dump();
    EXPECT_EQ(served["caption"], "Made by your image server.");
    EXPECT_TRUE(served["kept"].get<std::string>().starts_with("http://127.0.0.1:")) << served.dump();
    EXPECT_NE(g["model_status"].get<std::string>().find("No native image model is ready"), std::string::npos);
  }
  {
    SCOPED_TRACE("swarm: the role agents, and a background task scheduled, paused, run and removed");
    const json& s = seen["swarm_page"];
    EXPECT_EQ(s["agents_shown"], s["agents_api"]);
    EXPECT_FALSE(s["agents_shown"].empty());
    EXPECT_EQ(s["empty_shown"], true);
    const json task = {{"enabled", true},
                       {"name", "Morning digest"},
                       {"prompt", "Summarise what the team did yesterday."},
                       {"schedule", "0 9 * * *"}};
    EXPECT_EQ(s["after_create"], json::array({task})) << s.dump();
    json paused = task;
    paused["enabled"] = false;
    EXPECT_EQ(s["after_pause"], json::array({paused}));
    EXPECT_EQ(s["run_status"], "\"Morning digest\" started.");
    EXPECT_EQ(s["after_delete"], json::array());
    EXPECT_EQ(s["state"], "0 running, 0 queued (ready).");
  }
  {
    SCOPED_TRACE("office: one character per agent, at work when running, and the scheduled tasks");
    const json& o = seen["office_page"];
    EXPECT_EQ(o["people"], o["agents_api"]);
    EXPECT_EQ(o["characters"], o["agents_api"].size());
    EXPECT_EQ(o["working"], o["agents_running"]);
    EXPECT_GT(o["painted"].get<int>(), 5) << "the scene was not drawn";
    EXPECT_EQ(o["live"], o["socket_route"].get<bool>() ? "live" : "unavailable");
    EXPECT_EQ(o["after_create"], json::array({json{"Stand-up notes", "30 8 * * *", "Collect what each agent did."}}));
    EXPECT_EQ(o["listed"], 1);
    EXPECT_EQ(o["after_delete"], json::array());
  }
  {
    SCOPED_TRACE("flows: built, checked, dragged, kept across a reload and exported");
    const json& f = seen["flows_page"];
    EXPECT_EQ(f["second_start"], "error");
    EXPECT_EQ(f["problems_unlinked"], (json{"Nothing leads to \"Summarise the news\".", "Nothing leads to \"Done\".",
                                            "The flow never reaches an End step."}));
    EXPECT_EQ(f["order"], (json{"Start (Start)", "Summarise the news (Ask the model)", "Done (End)"}));
    EXPECT_EQ(f["checked"], "The flow runs from Start to End.");
    EXPECT_EQ(f["links"], (json{"s1>s2", "s2>s3"}));
    EXPECT_GT(f["dragged"]["dx"].get<int>(), 50) << f.dump();
    EXPECT_GT(f["dragged"]["dy"].get<int>(), 50);
    EXPECT_EQ(f["after_reload"], (json{{"links", 2}, {"same_place", true}, {"steps", 3}}));
    EXPECT_EQ(f["exported"]["steps"], (json{"start", "ask", "end"}));
    EXPECT_EQ(f["exported"]["links"], 2);
    EXPECT_TRUE(f["exported"]["file"].get<std::string>().ends_with(".json"));
  }
  {
    SCOPED_TRACE("workbench: live preview kept apart, the applications in its pane, changes to the operator");
    const json& r = seen["rarerorid_page"];
    EXPECT_EQ(r["lead"], "Build visual work, inspect it live, then ask for changes.");
    EXPECT_EQ(r["health_ok"], "true");
    EXPECT_EQ(r["preview"], "Harbour live");
    EXPECT_EQ(r["title_after_preview"], "Agent Sivora · Rarerorid") << "the preview reached its parent page";
    EXPECT_EQ(r["apps"], (json{{"3d-studio", "Sivo 3D Studio"},
                               {"browser", "Sivo Browser"},
                               {"flows", "Agent Sivora - Flow Builder"},
                               {"image-studio", "Sivo Image Editor"},
                               {"video-studio", "Sivo Video Editor"},
                               {"world-lab", "Sivo Vudir Odi"}}));
    // The desktop pane says what the node says of its desktop (this one has no capture tool).
    if (r["desktop_api"].value("ok", false))
      EXPECT_EQ(r["desktop"]["image_shown"], true) << r.dump();
    else
      EXPECT_EQ(r["desktop"]["state"], r["desktop_api"]["error"]) << r.dump();
    EXPECT_GT(r["job"].get<int>(), 0);
    EXPECT_EQ(r["address"], "?job=" + std::to_string(r["job"].get<int>()));
    EXPECT_TRUE(r["job_status"].get<std::string>().starts_with("The operator took the job")) << r.dump();
  }
}

// The office scene follows the office socket.
TEST_F(ToolPagesLive, TheOfficeFollowsTheOfficeSocket) {
  const auto probe = http_get(port_, "/ws/office");
  ASSERT_TRUE(probe.has_value());
  ASSERT_NE(probe->status, 404) << "the node has no office socket (/ws/office)";
  const json seen = run_checks({"office_page"});
  const json& o = seen["office_page"];
  ASSERT_FALSE(o.contains("error")) << o.dump();
  EXPECT_EQ(o["socket_route"], true);
  EXPECT_EQ(o["live"], "live");
  EXPECT_GE(o["updates"].get<int>(), 1);
  EXPECT_EQ(o["board"], "No job right now.");
  // An agent set to work was shown at work by the socket's next message.
  EXPECT_EQ(o["set_running"], "running") << o.dump();
  EXPECT_EQ(o["working_after_push"], o["working"].get<int>() + 1);
  EXPECT_EQ(o["person_working"], "true");
  EXPECT_EQ(o["problems"], json::array()) << o.dump();
}

TEST_F(ToolPagesLive, TheMainPageStartsTasksMovesConversationsOffersImageModelsAndTheOtherPages) {
  const json seen = run_checks({"main_actions", "style_sheets"});
  const json& m = seen["main_actions"];
  ASSERT_TRUE(m.is_object() && !m.contains("error")) << m.dump();
  // Every page the menu names is served.
  ASSERT_GE(m["page_links"].size(), 16u) << m.dump();
  for (const auto& [href, status] : m["page_links"].items()) EXPECT_EQ(status, 200) << href;
  EXPECT_EQ(m["dashboard_title"], "Agent Sivora - Dashboard");

  // Moved into a new project, then into another: the node files it in one project at a time, and
  // never a conversation the account does not have.
  EXPECT_EQ(m["projects_offered"], json{"Holidays"});
  const json cid = m["conversation"];
  EXPECT_EQ(m["after_new"], (json{{"Holidays", json::array()}, {"Summer 2027", json{cid}}})) << m.dump();
  EXPECT_EQ(m["toast_after_new"], "Moved to Summer 2027.");
  EXPECT_EQ(m["after_move"], (json{{"Holidays", json{cid}}, {"Summer 2027", json::array()}}));
  EXPECT_EQ(m["foreign"]["error"], "conversation not found");

  // New Task went to the operator, about the open conversation, and the page named its job.
  EXPECT_EQ(m["task_body"], (json{{"auto_accept", false},
                                  {"conversation_id", cid},
                                  {"task", "List the files in my projects folder."}}));
  EXPECT_GT(m["task_job"].get<int>(), 0);
  EXPECT_EQ(m["dialog_open_after_task"], false);
  // Placed on the best device: with no peer, this one runs it.
  EXPECT_EQ(m["placed_body"]["task"], "Count the photos from last summer.");
  EXPECT_EQ(m["placed_body"]["request_id"].get<std::string>().size(), 36u) << m.dump();
  EXPECT_EQ(m["placed"]["ok"], true) << m.dump();
  EXPECT_EQ(m["placed"]["ran_here"], true);
  EXPECT_EQ(m["placed_job"], m["placed"]["job_id"]);

  // The image packs shown are the ones the node proposes, offered for download only when it
  // says they can be.
  ASSERT_EQ(m["packs_shown"].size(), m["policy_packs"].size()) << m.dump();
  for (size_t i = 0; i < m["packs_shown"].size(); ++i) {
    const json& shown = m["packs_shown"][i];
    const json& proposed = m["policy_packs"][i];
    EXPECT_EQ(shown["id"], proposed["id"]);
    EXPECT_EQ(shown["download"], proposed["downloadable"].get<bool>() && !proposed["installed"].get<bool>());
  }
  EXPECT_FALSE(m["advice"].get<std::string>().empty());
  if (m.contains("download_body")) {
    EXPECT_TRUE(m["download_body"]["model_id"].get<std::string>().starts_with("hf:")) << m.dump();
  }
  EXPECT_EQ(m["problems"], json::array()) << m.dump();
  EXPECT_EQ(m["dialogs"], json::array());

  // The two shared style sheets are served as the compiled-in pages are, and shape the page.
  const json& s = seen["style_sheets"];
  ASSERT_FALSE(s.contains("error")) << s.dump();
  for (const char* name : {"design-tokens.css", "phone-band.css"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s[name]["status"], 200);
    EXPECT_EQ(s[name]["type"], "text/css; charset=utf-8");
    EXPECT_EQ(s[name]["etag"], true);
  }
  EXPECT_EQ(s["token"], "#10a37f");
  EXPECT_EQ(s["columns_desktop"], 2);
  EXPECT_EQ(s["columns_phone"], 1);
  EXPECT_EQ(s["tools_full_width"], true);
  EXPECT_EQ(s["problems"], json::array());
}

// While the server cannot be reached the main page answers on the device (from the server's notes
// it keeps a copy of, among others), says so, stores nothing, and counts what failed for the
// health panel; "Hey Sivo" and the words after it become a message through the node's voice route.
TEST_F(ToolPagesLive, TheMainPageAnswersOnTheDeviceOfflineAndHearsHeySivo) {
  const json seen = run_checks({"offline_answers", "voice_command"});
  const json& o = seen["offline_answers"];
  ASSERT_TRUE(o.is_object() && !o.contains("error")) << o.dump();
  EXPECT_NE(o["state"], "connected");
  const json expected = json::array({
      json{"user", "What is 12 times 12?", false, nullptr},
      json{"assistant", "144", true, "direct"},
      json{"user", "25 km in miles", false, nullptr},
      json{"assistant", "25 km is 15.534 miles.", true, "direct"},
      json{"user", "When should I water the ferns?", false, nullptr},
      json{"assistant", "From what you saved (\"Fern care\"): Water the ferns every Tuesday and keep them in shade.", true,
           "knowledge"},
      json{"user", "Write me a short poem about the sea", false, nullptr},
      json{"assistant", "No local model is available. You said: Write me a short poem about the sea", true, "model"},
      json{"user", "What is my bike lock code?", false, nullptr},
      json{"assistant", "From what you saved (\"bike_lock\"): the code is 4711", true, "knowledge"},
      json{"user", "What is 2 plus 2, then 10 km in miles", false, nullptr},
      // One numbered line per step, shown as a list.
      json{"assistant", "4\n10 km is 6.214 miles.", true, "steps"},
  });
  EXPECT_EQ(o["messages"], expected) << o.dump();
  ASSERT_EQ(o["notes"].size(), 6u) << o.dump();
  for (const auto& note : o["notes"])
    EXPECT_EQ(note, "Answered on this device: the server cannot be reached, so this exchange is not saved.");
  EXPECT_EQ(o["conversations_added"], 0);
  EXPECT_EQ(o["task_error"], "The server cannot be reached.");
  EXPECT_EQ(o["task_dialog_open"], true);
  // That failure is counted, and the health panel names its cause with a fix.
  ASSERT_FALSE(o["failures"].empty()) << o.dump();
  EXPECT_EQ(o["failures"][0][0], "network") << o.dump();
  EXPECT_NE(o["failures"][0][1].get<std::string>().find("The server cannot be reached."), std::string::npos);
  EXPECT_EQ(o["problems"], json::array()) << o.dump();

  const json& v = seen["voice_command"];
  ASSERT_TRUE(v.is_object() && !v.contains("error")) << v.dump();
  EXPECT_EQ(v["before"], "false");
  EXPECT_EQ(v["listening"], 1);
  // Only the words after the wake words went to the node, once, and became the message.
  EXPECT_EQ(v["voice_calls"], json::array({json{{"transcript", "remind me what a fern needs"}}})) << v.dump();
  EXPECT_EQ(v["voice_answer"], (json{{"mode", "chat"}, {"transcript", "remind me what a fern needs"}}));
  EXPECT_EQ(v["user_messages"], json{"remind me what a fern needs"});
  EXPECT_EQ(v["after_off"], (json{{"pressed", "false"}, {"running", 0}}));
  EXPECT_EQ(v["problems"], json::array()) << v.dump();
}

// A memory saved on the dashboard while the server is out of reach waits in this browser, and is
// pushed to the node once it answers again.
TEST_F(ToolPagesLive, TheDashboardKeepsAMemoryMadeOfflineAndPushesItOnceTheServerAnswers) {
  const json seen = run_checks({"offline_memory"});
  const json& m = seen["offline_memory"];
  ASSERT_TRUE(m.is_object() && !m.contains("error")) << m.dump();
  EXPECT_EQ(m["status"], "The server cannot be reached: kept in this browser, it goes to the server once it answers.");
  EXPECT_EQ(m["while_offline"], json::array());
  EXPECT_EQ(m["queued"], json::array({json{{"data", {{"key", "camp_stove"}, {"type", "fact"}, {"value", "the blue one in the shed"}}},
                                          {"op", "upsert"},
                                          {"table", "memory"}}}))
      << m.dump();
  EXPECT_EQ(m["after"], json{"the blue one in the shed"});
  EXPECT_EQ(m["queue_after"], 0);
  EXPECT_EQ(m["problems"], json::array()) << m.dump();
}

// The chat model writes a page in the browser; what it cannot get right (the tiny model writes no
// page at all) goes to the operator with the problems named, after the pipeline's fixes.
TEST_F(ToolPagesLive, TheWorkbenchBuildsWithTheChatModelAndHandsWhatStaysBrokenToTheOperator) {
  ASSERT_NO_FATAL_FAILURE(load_tiny_model());
  const json seen = run_checks({"workbench_local_build"});
  const json& w = seen["workbench_local_build"];
  ASSERT_TRUE(w.is_object() && !w.contains("error")) << w.dump();
  EXPECT_EQ(w["stages"], (json{"write", "fix", "fix", "failed"})) << w.dump();
  EXPECT_EQ(w["chats"], 3);
  EXPECT_EQ(w["fix_asks"], 2);
  const std::string task = w["handed_task"];
  EXPECT_TRUE(task.starts_with("A page with a big red button that says Hello.")) << task;
  EXPECT_NE(task.find("The answer held no file in a fenced code block."), std::string::npos) << task;
  EXPECT_GT(w["job"].get<int>(), 0);
  EXPECT_TRUE(w["status"].get<std::string>().starts_with("The chat model could not finish the page")) << w.dump();
  EXPECT_EQ(w["problems"], json::array()) << w.dump();
}

}  // namespace
}  // namespace sivo::e2e
