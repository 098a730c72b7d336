// The window's own parts with real GTK and WebKit, in this process, on a display of the test's own
// (Xvfb): the page from the app origin, a deep link reaching its chat input at every timed
// delivery (the timers on a clock the test turns), the bridge as the page meets it, a window that
// stays on the app origin, and a close that only hides.
#include "app/desktop/window/desktop_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/testing/test_ports.h"

namespace sivo::app::desktop {
namespace {

using namespace std::chrono_literals;

// Xvfb on a display number of its own choosing (-displayfd), and GTK on it, for the whole program.
class OwnDisplay : public ::testing::Environment {
 public:
  static bool ready() { return ready_; }

  void SetUp() override {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ready_ = gtk_init_check(nullptr, nullptr);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  static inline bool ready_ = false;
};

[[maybe_unused]] const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

// Runs the main loop until `done` holds or `limit` has passed; true when it holds.
template <typename Done>
bool pump_until(Done done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ScriptResult {
  bool done = false;
  std::string value;  // the returned value as text, or "error: " and the exception's message
};

// Runs `body` as the body of an async function in the page and gives what it returned, as text.
std::string run_in_page(WebKitWebView* view, const std::string& body) {
  ScriptResult result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto& out = *static_cast<ScriptResult*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          out.value = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          out.value = std::string("error: ") + (error ? error->message : "");
          if (error) g_error_free(error);
        }
        out.done = true;
      },
      &result);
  pump_until([&] { return result.done; });
  return result.value;
}

// The page's bridge call with `message`: "value: " and the answer as JSON, or "refused: " and the
// refusal's text.
std::string call_bridge(WebKitWebView* view, const std::string& message) {
  return run_in_page(view, "try { const v = await window.webkit.messageHandlers.sivo.postMessage(" + message +
                               "); return 'value: ' + JSON.stringify(v); }"
                               " catch (e) { return 'refused: ' + (e?.message ?? String(e)); }");
}

// One window on the app's index page, its start over without a server (the bridge answers port
// 0), its re-deliveries waiting on the test's clock.
struct WindowFixture {
  struct Timer {
    int delay_ms;
    std::function<void()> fire;
  };
  sivo::testing::TempDir dir;
  MapEnv env;
  DesktopApp app{env};
  std::vector<Timer> timers;

  WindowFixture() {
    env.set("SIVO_APP_DATA_DIR", dir.path().string());
    app.data_dir = dir.path();
    app.after = [this](int delay_ms, std::function<void()> fire) {
      timers.push_back({delay_ms, std::move(fire)});
    };
    mark_start_ended(app);
  }
  ~WindowFixture() {
    if (app.window) gtk_widget_destroy(app.window);
  }

  // The index page loaded from the app origin, listening to deep links.
  bool open_index() {
    build_window(app);
    webkit_web_view_load_uri(app.view, "sivo://localhost/index.html");
    return pump_until([&] { return app.page_loaded && app.listened.contains("sivo://deep-link"); });
  }

  std::string composer() {
    return run_in_page(app.view, "return document.querySelector('textarea[data-testid=composer]').value;");
  }
};

TEST(DesktopWindowInProcess, ALinkFillsTheChatInputAtEveryTimedDelivery) {
  ASSERT_TRUE(OwnDisplay::ready()) << "Xvfb and GTK are needed (scripts/setup installs them)";
  WindowFixture w;
  ASSERT_TRUE(w.open_index());
  // The page counts the deep-link events it receives.
  ASSERT_EQ(run_in_page(w.app.view,
                        "window.linksSeen = 0;"
                        "window.addEventListener('sivo:event', (e) => {"
                        "  if (e.detail?.event === 'sivo://deep-link') window.linksSeen++; });"
                        "return 'ok';"),
            "ok");

  // Of the list, the first link that yields an intent is delivered: at once, then on each timer.
  handle_deep_links(w.app, {"sivo://settings", "sivo://chat?msg=hello", "sivo://operator?task=later"});
  std::vector<int> delays;
  for (const auto& t : w.timers) delays.push_back(t.delay_ms);
  EXPECT_EQ(delays, (std::vector<int>{500, 2000, 6000}));
  ASSERT_TRUE(pump_until([&] { return w.composer() == "hello"; }, 10s)) << w.composer();

  // Each timed delivery reaches the page again: the input, emptied in between, holds the text
  // again, and the page has seen one more event each time.
  for (size_t i = 0; i < w.timers.size(); ++i) {
    ASSERT_EQ(
        run_in_page(w.app.view,
                    "document.querySelector('textarea[data-testid=composer]').value = ''; return 'ok';"),
        "ok");
    w.timers[i].fire();
    EXPECT_TRUE(pump_until([&] { return w.composer() == "hello"; }, 10s)) << "delivery " << i + 1;
    EXPECT_EQ(run_in_page(w.app.view, "return String(window.linksSeen);"), std::to_string(i + 2));
  }
  // A link never sends anything by itself, and a list without a usable link delivers nothing.
  w.timers.clear();
  handle_deep_links(w.app, {"sivo://settings", "https://chat?msg=x"});
  EXPECT_TRUE(w.timers.empty());
  EXPECT_EQ(run_in_page(w.app.view, "return String(window.linksSeen);"), "4");
}

TEST(DesktopWindowInProcess, TheBridgeAnswersThePageItsListedCommandsOnly) {
  ASSERT_TRUE(OwnDisplay::ready());
  WindowFixture w;
  std::filesystem::create_directories(w.dir.path() / "models");
  std::ofstream(w.dir.path() / "outside.gguf") << "weights";
  ASSERT_TRUE(w.open_index());
  auto call = [&](const std::string& message) { return call_bridge(w.app.view, message); };
  struct Case {
    std::string message;
    std::string answer;
  };
  const Case cases[] = {
      {"{command: 'get_models_dir', args: {}}",
       "value: " + nlohmann::json((w.dir.path() / "models").string()).dump()},
      {"{command: 'get_server_port', args: {}}", "value: 0"},
      {"{command: 'list_models', args: {}}", "value: []"},
      {"{command: 'set_fullscreen', args: {}}", "refused: unknown command `set_fullscreen`"},
      {"{command: 'GET_MODELS_DIR', args: {}}", "refused: unknown command `GET_MODELS_DIR`"},
      {"{args: {}}", "refused: a bridge call names its command"},
      {"{command: 'listen', args: {}}", "refused: invalid args `event` for command `listen`"},
      {"{command: 'delete_model', args: {filename: '../outside.gguf'}}", "refused: Path traversal blocked"},
      {"{command: 'delete_model', args: {}}", "refused: invalid args `filename` for command `delete_model`"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.message);
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.message << " -> " << answer;
  }
  EXPECT_TRUE(std::filesystem::exists(w.dir.path() / "outside.gguf"));

  // The one other page the window may show (about:blank) gets no answer but the refusal.
  webkit_web_view_load_uri(w.app.view, "about:blank");
  ASSERT_TRUE(pump_until([&] {
    return std::string(webkit_web_view_get_uri(w.app.view)) == "about:blank" &&
           !webkit_web_view_is_loading(w.app.view);
  }));
  EXPECT_EQ(call("{command: 'get_models_dir', args: {}}"),
            "refused: the bridge answers only the app's own pages");
}

TEST(DesktopWindowInProcess, TheWindowStaysOnTheAppOriginAndOpensNoOther) {
  ASSERT_TRUE(OwnDisplay::ready());
  // A page elsewhere on loopback that would load if the window went there.
  sivo::testing::StubHttpServer elsewhere(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_head(200, "text/html");
        c.send("<!doctype html><title>elsewhere</title><p>elsewhere</p>");
      });
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/elsewhere";
  WindowFixture w;
  ASSERT_TRUE(w.open_index());
  EXPECT_EQ(run_in_page(w.app.view, "return String(window.open('" + other + "') === null);"), "true");
  run_in_page(w.app.view, "location.href = '" + other + "'; return 'ok';");
  // Give a navigation time to reach the other server; the page stays where it was.
  pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_STREQ(webkit_web_view_get_uri(w.app.view), "sivo://localhost/index.html");
  EXPECT_EQ(run_in_page(w.app.view, "return location.pathname + ' ' + document.title;").find("/index.html "),
            0u);
}

// The app page's content policy as WebKit applies it: no inline script and no script from another
// origin (even loopback) runs, while the page may still reach loopback servers for data.
TEST(DesktopWindowInProcess, TheAppPageRunsUnderItsContentPolicy) {
  ASSERT_TRUE(OwnDisplay::ready());
  sivo::testing::StubHttpServer loopback(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        c.send_head(200, "text/javascript");
        c.send("window.fromLoopback = true;");
      });
  const std::string base = "http://127.0.0.1:" + std::to_string(loopback.port());
  WindowFixture w;
  ASSERT_TRUE(w.open_index());
  EXPECT_EQ(
      run_in_page(w.app.view,
                  "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
                  "document.head.append(s); return String(window.inlineRan === true);"),
      "false");
  EXPECT_EQ(run_in_page(w.app.view,
                        "return await new Promise((done) => {"
                        "  const s = document.createElement('script'); s.src = '" +
                            base +
                            "/script.js';"
                            "  s.onload = () => done('ran ' + window.fromLoopback);"
                            "  s.onerror = () => done('refused'); document.head.append(s); });"),
            "refused");
  EXPECT_EQ(run_in_page(w.app.view, "try { await fetch('" + base +
                                        "/data', {mode: 'no-cors'}); return 'reached'; }"
                                        " catch (e) { return e.name; }"),
            "reached");
  std::vector<std::string> asked;
  for (const auto& r : loopback.requests()) asked.push_back(r.target);
  EXPECT_EQ(asked, std::vector<std::string>{"/data"});
}

// The page asks for a microphone and for a camera; the test's web view has WebKit's stand-in
// capture devices, so each request reaches the window's permission answer.
TEST(DesktopWindowInProcess, TheAppPageGetsTheMicrophoneAndNothingElse) {
  ASSERT_TRUE(OwnDisplay::ready());
  WindowFixture w;
  log::Capture capture;
  build_window(w.app);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[Sivo] Microphone requests from the app's own pages are answered"));
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(w.app.view), TRUE);
  webkit_web_view_load_uri(w.app.view, "sivo://localhost/index.html");
  ASSERT_TRUE(pump_until([&] { return w.app.page_loaded; }));
  struct Case {
    std::string constraints;
    std::string answer;
  };
  const Case cases[] = {
      {"{audio: true}", "granted audio"},
      {"{video: true}", "NotAllowedError"},
      {"{audio: true, video: true}", "NotAllowedError"},
  };
  for (const auto& c : cases) {
    const std::string answer =
        run_in_page(w.app.view, "try { const s = await navigator.mediaDevices.getUserMedia(" + c.constraints +
                                    "); const kinds = s.getTracks().map((t) => t.kind).join(' ');"
                                    " s.getTracks().forEach((t) => t.stop()); return 'granted ' + kinds; }"
                                    " catch (e) { return e.name; }");
    EXPECT_EQ(answer, c.answer) << c.constraints;
  }
}

TEST(DesktopWindowInProcess, CloseOnlyHidesTheWindow) {
  ASSERT_TRUE(OwnDisplay::ready());
  WindowFixture w;
  ASSERT_TRUE(w.open_index());
  ASSERT_TRUE(gtk_widget_get_visible(w.app.window));
  gtk_window_close(GTK_WINDOW(w.app.window));
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(w.app.window); }, 5s));
  // Still the same window with its page: showing it again brings both back.
  ASSERT_TRUE(GTK_IS_WINDOW(w.app.window));
  show_main_window(w.app);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(w.app.window) == TRUE; }, 5s));
  EXPECT_EQ(run_in_page(w.app.view, "return location.pathname;"), "/index.html");
}

// The processes running the runtime program on the port ("--listen-port <port>" in their
// arguments).
std::vector<pid_t> runtime_pids(const std::filesystem::path& program, uint16_t port) {
  std::vector<pid_t> found;
  std::error_code ec;
  const std::string wanted = program.string();
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    const bool ours = std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
      std::error_code same;
      return arg == wanted || std::filesystem::equivalent(arg, program, same);
    });
    for (size_t i = 0; ours && i + 1 < args.size(); ++i)
      if (args[i] == "--listen-port" && args[i + 1] == std::to_string(port)) found.push_back(std::stoi(name));
  }
  return found;
}

// The page's media runtime commands reach the window's own node: the program is there, a start
// with a port other than the runtime's or a model that is not installed is refused and leaves the
// runtime as it was, a start launches the runtime program on its port serving the model (status:
// running and answering), a runtime that dies on its own is reported stopped and without a model,
// and a stop ends it. The runtime program is the stand-in (no GPU engine runs here).
TEST(DesktopWindowInProcess, ThePageControlsTheNodesMediaRuntime) {
  ASSERT_TRUE(OwnDisplay::ready());
  namespace fs = std::filesystem;
  WindowFixture w;
  const fs::path data = w.dir.path();
  fs::create_directories(data / "models");
  fs::create_directories(data / "bin");
  { std::ofstream(data / "models" / "sd-turbo-q8.gguf") << "media weights"; }
  fs::resize_file(data / "models" / "sd-turbo-q8.gguf", 4096);
  const fs::path source = fs::path(SIVO_UI_SOURCE_DIR).parent_path().parent_path();
  fs::copy_file(source / "tests/e2e/fixtures/sd_server_standin.py", data / "bin" / "sd-server");
  fs::permissions(data / "bin" / "sd-server", fs::perms::owner_all);
  const uint16_t media_port = sivo::testing::quiet_free_port();
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"SIVO_HEADLESS", "1"},
           {"SIVO_SERVER_PORT", std::to_string(sivo::testing::quiet_free_port())},
           {"SIVO_BIND_TAILSCALE", "0"},
           {"SIVO_FIRST_START_CHAT_MODEL", "0"},
           {"XDG_DATA_HOME", (data / "share").string()},
           {"SIVO_BRAIN_DIR", (data / "brain").string()},
           {"SIVO_LEARNED_SKILLS_DIR", (data / "learned-skills").string()},
           {"SIVO_EXPORT_SEARCH_TMP_DIR", (data / "shared-tmp").string()},
           {"SIVO_LLAMA_SERVER_BIN", (data / "no-engine").string()}})
    w.env.set(name, value);
  // The node's media values read the process's environment, as the window's node does.
  const std::map<std::string, std::string> media_vars = {
      {"SIVO_SD_SERVER_BIN", (data / "bin" / "sd-server").string()},
      {"SIVO_MEDIA_RUNTIME_PORT", std::to_string(media_port)},
      {"SIVO_MEDIA_RENDER_LOCK", (data / "render.lock").string()},
      {"SIVO_MEDIA_RUNTIME_READY_SECS", "30"}};
  for (const auto& [name, value] : media_vars) ::setenv(name.c_str(), value.c_str(), 1);
  struct Unset {
    const std::map<std::string, std::string>& vars;
    ~Unset() {
      for (const auto& [name, value] : vars) ::unsetenv(name.c_str());
    }
  } unset{media_vars};
  auto started = start_node(w.env, data, NodeStartOptions{});
  ASSERT_TRUE(started.has_value()) << started.error().message;
  w.app.node = std::move(*started);
  ASSERT_TRUE(w.open_index());

  auto call = [&](const std::string& message) { return call_bridge(w.app.view, message); };
  auto status = [&] {
    const std::string answer = call("{command: 'get_media_runtime_status', args: {}}");
    EXPECT_TRUE(answer.starts_with("value: ")) << answer;
    return nlohmann::json::parse(answer.substr(std::min<size_t>(answer.size(), 7)), nullptr, false);
  };
  const std::string model = fs::canonical(data / "models" / "sd-turbo-q8.gguf").string();
  const std::string port = std::to_string(media_port);

  EXPECT_EQ(call("{command: 'is_media_runtime_available', args: {}}"), "value: true");
  nlohmann::json before = status();
  EXPECT_EQ(before["running"], false) << before;
  EXPECT_EQ(before["healthy"], false) << before;
  EXPECT_EQ(before["port"], media_port) << before;
  EXPECT_EQ(before["url"], "http://127.0.0.1:" + port) << before;
  EXPECT_TRUE(before["model_path"].is_null()) << before;
  EXPECT_EQ(before["runtime_name"], "sd-server") << before;
  EXPECT_EQ(before["fixed_port"], media_port == 18092) << before;
  for (const char* always : {"managed_by_app", "phone_safe_threads", "metadata_stripped"})
    EXPECT_EQ(before[always], true) << always;
  EXPECT_EQ(before["mobile_target"], false);
  EXPECT_GE(before["recommended_threads"].get<int>(), 1);

  struct Refusal {
    std::string args;
    std::string answer;
  };
  const Refusal refusals[] = {
      {"{modelFilename: 'sd-turbo-q8.gguf', port: " + std::to_string(media_port + 1) + "}",
       "refused: Local media runtime uses fixed localhost port " + port + "."},
      {"{modelFilename: 'none.gguf'}", "refused: Media model not found: none.gguf"},
      {"{port: " + port + "}", "refused: invalid args `modelFilename` for command `start_media_runtime`"},
      {"{modelFilename: 'sd-turbo-q8.gguf', port: 70000}",
       "refused: invalid args `port` for command `start_media_runtime`"},
  };
  for (const auto& r : refusals) {
    EXPECT_TRUE(call("{command: 'start_media_runtime', args: " + r.args + "}").starts_with(r.answer)) << r.args;
    EXPECT_EQ(status()["running"], false) << r.args;
  }

  // Started with the runtime's own port, or none: running, answering, serving the model.
  for (const std::string& args : {"{modelFilename: 'sd-turbo-q8.gguf', port: " + port + "}",
                                 std::string("{modelFilename: 'sd-turbo-q8.gguf', port: null}")}) {
    ASSERT_EQ(call("{command: 'start_media_runtime', args: " + args + "}"), "value: null") << args;
    const nlohmann::json up = status();
    EXPECT_EQ(up["running"], true) << up;
    EXPECT_EQ(up["healthy"], true) << up;
    EXPECT_EQ(up["model_path"], model) << up;
  }
  // The runtime's process dies on its own: reported stopped, without its model.
  const std::vector<pid_t> serving = runtime_pids(data / "bin" / "sd-server", media_port);
  ASSERT_EQ(serving.size(), 1u);
  ASSERT_EQ(::kill(serving[0], SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return status()["running"] == false; }, 10s));
  const nlohmann::json died = status();
  EXPECT_TRUE(died["model_path"].is_null()) << died;
  EXPECT_EQ(died["healthy"], false) << died;

  // Started again and stopped from the page: nothing of it is left on the port.
  ASSERT_EQ(call("{command: 'start_media_runtime', args: {modelFilename: 'sd-turbo-q8.gguf'}}"), "value: null");
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(call("{command: 'stop_media_runtime', args: {}}"), "value: null");
  const nlohmann::json stopped = status();
  EXPECT_EQ(stopped["running"], false) << stopped;
  EXPECT_TRUE(stopped["model_path"].is_null()) << stopped;
  EXPECT_TRUE(runtime_pids(data / "bin" / "sd-server", media_port).empty());
  // A second stop has nothing to end and still succeeds.
  EXPECT_EQ(call("{command: 'stop_media_runtime', args: {}}"), "value: null");
  w.app.node->stop();
}

}  // namespace
}  // namespace sivo::app::desktop
