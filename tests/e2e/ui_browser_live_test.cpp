// The web UI in headless Chromium against the built node with the real engine and the tiny model:
// the settings panels (a provider added through the page keeps its key masked and sealed, the
// health report shown as the server gives it, a model switch that starts the lane) and the main
// page (sign-in link, a streamed reply, reload, rename, delete, stop, inert model-written markup, a
// picture attached to a message and looked at by the turn),
// with screenshots of the main page in light and dark at desktop and phone widths. The browser
// work is done by ui_browser_check.mjs (playwright-core); this file starts the node and judges
// what the script saw.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "browser_node.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class UiBrowserLive : public BrowserNodeTest {
 protected:
  void SetUp() override { start_browser_node({"playwright-core", "@axe-core/playwright"}); }
  json run_checks(const std::vector<std::string>& checks) {
    return run_browser_checks("ui_browser_check.mjs", checks);
  }
};

TEST_F(UiBrowserLive, SettingsPanelsKeepKeysMaskedAndShowHealth) {
  const json seen = run_checks({"providers_panel", "health_panel"});
  const json& p = seen["providers_panel"];
  // The key: first four, four stars, last four; never in the page, the listing or the input.
  EXPECT_EQ(p["key_shown"], "sk-s****cret") << p.dump();
  EXPECT_EQ(p["key_input_after_save"], "");
  EXPECT_EQ(p["key_in_page"], false);
  EXPECT_EQ(p["key_in_list_answer"], false);
  EXPECT_TRUE(p["url_shown"].get<std::string>().starts_with("http://127.0.0.1:")) << p.dump();
  // The test call reached the stand-in with the whole key and the panel showed its answer.
  EXPECT_EQ(p["stand_in_saw_key"], true) << p.dump();
  EXPECT_EQ(p["test_kind"], "ok") << p.dump();
  EXPECT_NE(p["test_status"].get<std::string>().find("OK from the stand-in"), std::string::npos) << p.dump();
  // Listed models merged with the configured one, highest version first.
  EXPECT_EQ(p["models_listed"], (json{"stand-listed-2", "stand-listed-1", "stand-model"})) << p.dump();
  // Editing offers an empty key field and keeps the stored key.
  EXPECT_EQ(p["edit_key_value"], "");
  EXPECT_NE(p["edit_key_placeholder"].get<std::string>().find("sk-s****cret"), std::string::npos);
  EXPECT_EQ(p["key_after_edit"], "sk-s****cret");
  EXPECT_EQ(p["removed"], true);
  EXPECT_EQ(p["dialogs"], json{"confirm"});
  EXPECT_EQ(p["core_rows_have_remove"], 0);
  EXPECT_EQ(p["problems"], json::array());

  const json& h = seen["health_panel"];
  auto report = health_report(port_);
  ASSERT_TRUE(report && report->status == 200);
  const json health = json::parse(report->body);
  const std::string status_line = h.value("status_line", "");
  EXPECT_NE(status_line.find("healthy"), std::string::npos) << h.dump();
  EXPECT_NE(status_line.find("version " + health["version"].get<std::string>()), std::string::npos)
      << h.dump();
  EXPECT_EQ(h["database"], "open");
  EXPECT_NE(h.value("chat_lane", "").find("not answering"), std::string::npos) << h.dump();
  EXPECT_EQ(h["raw_is_json"], true);
  EXPECT_EQ(h["problems"], json::array());
}

TEST_F(UiBrowserLive, InstalledAppManifestAndClearingWorker) {
  const json seen = run_checks({"installed_app"});
  const json& a = seen["installed_app"];
  const json& manifest = a["manifest"];
  EXPECT_EQ(manifest["name"], "Sivo") << a.dump();
  EXPECT_EQ(manifest["short_name"], "Sivo");
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["background_color"], "#0e0e0e");
  EXPECT_EQ(manifest["theme_color"], "#10a37f");
  EXPECT_EQ(manifest["orientation"], "portrait-primary");
  EXPECT_TRUE(a.value("manifest_type", "").starts_with("application/")) << a.dump();
  // Every icon is served with the type and of the sizes the manifest claims.
  ASSERT_TRUE(a["icons"].is_array() && a["icons"].size() == 3) << a.dump();
  for (const auto& icon : a["icons"]) {
    EXPECT_EQ(icon["status"], 200) << icon.dump();
    EXPECT_EQ(icon["type"], icon["declared_type"]) << icon.dump();
    EXPECT_EQ(icon["size"], icon["sizes"]) << icon.dump();
  }
  EXPECT_EQ(a["icons"][0]["type"], "image/png");
  EXPECT_EQ(a["icons"][0]["sizes"], "192x192");
  EXPECT_EQ(a["icons"][1]["sizes"], "512x512");
  EXPECT_EQ(a["icons"][2]["src"], "/favicon.ico");
  EXPECT_EQ(a["icons"][2]["type"], "image/x-icon");
  // The worker removed its own caches and itself, kept other caches, and did not reload the page.
  const json& w = a["worker"];
  EXPECT_EQ(w["registrations"], 0) << a.dump();
  EXPECT_EQ(w["caches"], json{"kept-cache"}) << a.dump();
  EXPECT_EQ(w["controlled"], false);
  EXPECT_EQ(w["same_page"], true);
  EXPECT_EQ(a["problems"], json::array());
}

TEST_F(UiBrowserLive, ModelsPanelSwitchStartsTheLane) {
  const json seen = run_checks({"models_panel"});
  const json& m = seen["models_panel"];
  EXPECT_EQ(m["before"], "installed_not_loaded") << m.dump();
  ASSERT_TRUE(m["seen"].is_array() && m["seen"].size() >= 2) << m.dump();
  EXPECT_EQ(m["seen"][0], "Switching to tiny-llama.gguf…");
  bool progress = false;
  for (const auto& line : m["seen"])
    progress =
        progress || line.get<std::string>().starts_with("Starting the local engine with tiny-llama.gguf");
  EXPECT_TRUE(progress) << m.dump();
  EXPECT_EQ(m["final_kind"], "ok") << m.dump();
  EXPECT_EQ(m["seen"].back(), "tiny-llama.gguf is loaded and ready.");
  EXPECT_EQ(m["active_name"], "tiny-llama.gguf");
  EXPECT_EQ(m["after"], "active");
  EXPECT_EQ(m["problems"], json::array());
  EXPECT_TRUE(lane_ready()) << node_->output();
}

// A reply followed until it was stopped: its text grew while it streamed, in more than one piece
// when `pieces` asks for it; the stop sent the stop frame for its conversation and the turn ended
// with its done; the stop button showed only while the reply streamed.
void expect_streamed_then_stopped(const json& reply, size_t pieces) {
  const json& lengths = reply["lengths"];
  ASSERT_TRUE(lengths.is_array()) << reply.dump();
  size_t shown = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(lengths[i].get<int>(), lengths[i - 1].get<int>()) << reply.dump();
    }
    if (lengths[i].get<int>() > 0) ++shown;
  }
  EXPECT_GE(shown, pieces) << "the reply did not stream in pieces: " << reply.dump();
  EXPECT_FALSE(reply["text"].get<std::string>().empty());
  EXPECT_EQ(reply["stop_shown_while_streaming"], true);
  EXPECT_EQ(reply["stop_hidden"], true);
  EXPECT_EQ(reply["classes"].get<std::string>().find("streaming"), std::string::npos);
  const json& frames = reply["frames_after_stop"];
  ASSERT_TRUE(frames.is_array() && !frames.empty()) << reply.dump();
  EXPECT_EQ(frames[0], "sent:op_cancel") << frames.dump();
  EXPECT_EQ(frames.back(), "got:done") << frames.dump();
}

json message_rows(const json& answer) {
  return answer.is_array() ? answer : answer.value("messages", json::array());
}

TEST_F(UiBrowserLive, MainPageChatsReloadsRenamesStopsAndDeletes) {
  ASSERT_NO_FATAL_FAILURE(load_tiny_model());
  const json seen = run_checks({"main_chat"});
  const json& c = seen["main_chat"];
  ASSERT_FALSE(c.contains("error")) << c.dump();
  EXPECT_EQ(c["title"], "Agent Sivora");
  EXPECT_EQ(c["address_after_sign_in"], "") << "the key stayed in the address bar";

  // The first reply streamed in and was stopped with the button; both messages were saved, in the
  // one conversation the two Enters made.
  expect_streamed_then_stopped(c["first"], 4);
  EXPECT_EQ(c["conversations_after_first"], 1) << c.dump();
  EXPECT_NE(c["user_text"].get<std::string>().find("Hi"), std::string::npos) << c.dump();
  const json stored = message_rows(c["stored"]);
  ASSERT_EQ(stored.size(), 2u) << c.dump();
  EXPECT_EQ(stored[0]["role"], "user");
  EXPECT_EQ(stored[0]["content"], "Hi");
  EXPECT_EQ(stored[1]["role"], "assistant");
  EXPECT_FALSE(stored[1]["content"].get<std::string>().empty());

  // After a reload the conversation shows the same two messages.
  EXPECT_EQ(c["after_reload"]["roles"], (json{"user", "assistant"})) << c.dump();
  EXPECT_EQ(c["after_reload"]["assistant"], c["first"]["text"]);

  // The second reply was stopped with Escape at its first words; its partial answer was kept.
  expect_streamed_then_stopped(c["stopped"], 1);
  ASSERT_EQ(c["stopped_saved"].size(), 2u) << c.dump();
  EXPECT_FALSE(c["stopped_saved"][1].get<std::string>().empty());

  EXPECT_EQ(c["renamed"]["title"], "Renamed by the browser") << c.dump();
  EXPECT_EQ(c["deleted"], true);
  EXPECT_EQ(c["dialogs"], json::array());
  EXPECT_EQ(c["problems"], json::array());
}

TEST_F(UiBrowserLive, AnInstallCommandInTheComposerIsAnsweredByTheModelInstaller) {
  const json seen = run_checks({"install_pick"});
  const json& s = seen["install_pick"];
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["text"], "There is no model pack called \"no-such-pack\".") << s.dump();
  EXPECT_EQ(s["installed"], "false");
  EXPECT_EQ(s["composer"], "");
  EXPECT_EQ(s["user_messages"], 0);
  EXPECT_EQ(s["conversations_added"], 0);
  EXPECT_EQ(s["problems"], json::array());
}

// A picture attached on the chat page reaches the turn: the page uploaded both picked files with
// its token, sent only the one not taken off, by its upload path, and the node read that stored
// picture for the vision lane (this node has none, which its log then says).
TEST_F(UiBrowserLive, APictureAttachedOnTheChatPageReachesTheTurn) {
  ASSERT_NO_FATAL_FAILURE(load_tiny_model());
  const json seen = run_checks({"chat_attachment"});
  const json& a = seen["chat_attachment"];
  ASSERT_TRUE(a.is_object() && !a.contains("error")) << a.dump();
  EXPECT_EQ(a["chip_names"], (json{"pixel.png", "notes.txt"})) << a.dump();
  EXPECT_EQ(a["previews"], (json{"blob", nullptr})) << a.dump();
  EXPECT_EQ(a["chips_after_remove"], json{"pixel.png"}) << a.dump();

  const json& uploads = a["uploads"];
  ASSERT_EQ(uploads.size(), 2u) << a.dump();
  for (const json& upload : uploads) {
    EXPECT_EQ(upload["status"], 200) << upload.dump();
    EXPECT_EQ(upload["bearer"], true) << upload.dump();
  }
  const json* picture = nullptr;
  for (const json& upload : uploads)
    if (upload["answer"].value("original_name", "") == "pixel.png") picture = &upload["answer"];
  ASSERT_NE(picture, nullptr) << a.dump();
  const std::string filename = (*picture)["filename"];
  const fs::path stored = (*picture)["path"].get<std::string>();
  EXPECT_TRUE(stored.string().starts_with(work_.path().string())) << stored;
  EXPECT_EQ(fs::file_size(stored), a["png_size"].get<uintmax_t>());

  // One message frame, naming the picture alone.
  const json expected = json::array(
      {json::array({{{"path", "/api/uploads/" + filename}, {"mime", "image/png"}, {"category", "image"}}})});
  EXPECT_EQ(a["sent_attachments"], expected) << a.dump();
  EXPECT_EQ(a["looked"], true) << a.dump();
  EXPECT_TRUE(node_->wait_for_line("[Vision] the vision lane is not available", 30s)) << node_->output();
  EXPECT_EQ(node_->output().find("[Vision] no readable picture"), std::string::npos) << node_->output();

  EXPECT_EQ(a["bubble_attachments"], json{"pixel.png"}) << a.dump();
  EXPECT_EQ(a["tray_hidden"], true);
  EXPECT_EQ(a["composer"], "");
  EXPECT_EQ(a["problems"], json::array());
}

TEST_F(UiBrowserLive, MainPageSignsInWithThePrintedLinkAndOut) {
  const json seen = run_checks({"sign_in_link"});
  const json& s = seen["sign_in_link"];
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["app_hidden_before"], true);
  EXPECT_EQ(s["account"], "owner");
  EXPECT_EQ(s["after_reload_signed_in"], true);
  EXPECT_FALSE(s["wrong_key_error"].get<std::string>().empty());
  EXPECT_EQ(s["wrong_key_app_hidden"], true);
  EXPECT_EQ(s["signed_out_app_hidden"], true);
  EXPECT_EQ(s["link_account"], "owner");
  EXPECT_EQ(s["link_address"].get<std::string>().find("key="), std::string::npos) << s["link_address"];
  EXPECT_EQ(s["problems"], json::array());
}

TEST_F(UiBrowserLive, MainPageShowsHostileMarkupInert) {
  const json seen = run_checks({"inert_markup"});
  const json& m = seen["inert_markup"];
  ASSERT_FALSE(m.contains("error")) << m.dump();
  EXPECT_EQ(m["pwned"], nullptr) << m.dump();
  EXPECT_EQ(m["images_with_handlers"], 0);
  EXPECT_EQ(m["any_handler"], false);
  EXPECT_EQ(m["script_links"], 0);
  EXPECT_EQ(m["scripts"], 0);
  EXPECT_EQ(m["dialogs"], json::array());
  EXPECT_EQ(m["pages"], 1) << "a link opened a window";
  // The reply is still shown: its words and the link texts survive without their scripts.
  const std::string text = m["text"];
  EXPECT_NE(text.find("Look:"), std::string::npos) << text;
  EXPECT_NE(text.find("click me"), std::string::npos) << text;
  EXPECT_NE(text.find("raw link"), std::string::npos) << text;
  for (const auto& link : m["links"]) {
    const std::string href = link["href"].is_string() ? link["href"].get<std::string>() : "";
    EXPECT_EQ(href.find("javascript"), std::string::npos) << link.dump();
  }
  EXPECT_EQ(m["problems"], json::array());
}

// The syntax highlighter is fetched only once a reply with code is shown, and then colours it.
TEST_F(UiBrowserLive, MainPageHighlightsCodeOnlyOnceAReplyShowsIt) {
  const json seen = run_checks({"code_reply"});
  const json& c = seen["code_reply"];
  ASSERT_FALSE(c.contains("error")) << c.dump();
  EXPECT_EQ(c["highlighter_at_load"], false);
  EXPECT_EQ(c["highlighter_after"], true);
  EXPECT_GT(c["coloured_parts"].get<int>(), 0) << c.dump();
  EXPECT_EQ(c["text"], "for (let i = 0; i < 3; i++) console.log(i);\n");
  EXPECT_EQ(c["copy_button"], 1);
  EXPECT_EQ(c["problems"], json::array());
}

// The main page and its models panel pass axe (nothing serious or critical: contrast, names,
// roles) in both themes at both widths, and the chat header fits a 360 px window.
TEST_F(UiBrowserLive, MainPageAndModelsPanelAreAccessibleAndTheHeaderFitsAPhone) {
  const json seen = run_checks({"accessibility"});
  const json& a = seen["accessibility"];
  ASSERT_FALSE(a.contains("error")) << a.dump();
  for (const char* form : {"desktop-light", "desktop-dark", "phone-light", "phone-dark"}) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(a.contains(form)) << a.dump();
    EXPECT_EQ(a[form]["main"], json::array());
    EXPECT_EQ(a[form]["models"], json::array());
    EXPECT_EQ(a[form]["header_cut"], json::array());
    EXPECT_EQ(a[form]["problems"], json::array());
  }
}

TEST_F(UiBrowserLive, MainPageScreenshots) {
  const json seen = run_checks({"screenshots"});
  const json& s = seen["screenshots"];
  ASSERT_FALSE(s.contains("error")) << s.dump();
  std::vector<std::string> files;
  for (const auto& entry : s["saved"]) {
    const std::string name = entry;
    EXPECT_FALSE(name.starts_with("overflow:")) << "the page is wider than the window: " << name;
    if (!name.starts_with("overflow:")) files.push_back(name);
  }
  // Main page and providers in four forms, the phone drawer twice, models and health on desktop.
  EXPECT_EQ(files.size(), 14u) << s.dump();
  for (const auto& f : files) {
    std::error_code ec;
    EXPECT_GT(fs::file_size(f, ec), 10000u) << f;
    EXPECT_EQ(fs::path(f).parent_path(), ui_screenshot_dir()) << f;
  }
}

}  // namespace
}  // namespace sivo::e2e
