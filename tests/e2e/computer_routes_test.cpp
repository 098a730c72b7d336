// The computer-control routes as the owner meets them, on a display of the test's own: keys and
// text reach an xev window through xdotool, screenshots and frames come back as pictures of the
// display, the clipboard keeps awkward text, and nobody but the owner drives the machine.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <stb/stb_image.h>

#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "x_display.h"

namespace sivo::e2e {
namespace {

using nlohmann::json;

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string base64url_decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-' || c == '+' ? 62
            : c == '_' || c == '/' ? 63
                                   : -1;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) out += static_cast<char>((acc >> (bits -= 8)) & 0xFF);
  }
  return out;
}

// The owner's own token re-signed for the "peer" audience: the credential this device hands
// another device, valid in every other respect.
std::string peer_token_from(const std::string& owner_token, const std::string& secret) {
  const size_t dot1 = owner_token.find('.');
  const size_t dot2 = owner_token.find('.', dot1 + 1);
  json claims = json::parse(base64url_decode(owner_token.substr(dot1 + 1, dot2 - dot1 - 1)));
  claims["aud_use"] = "peer";
  const std::string signing = owner_token.substr(0, dot1) + "." + base64url(claims.dump());
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + base64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

struct ComputerNode {
  XDisplay x;
  TempDir work;
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  bool start(bool openbox = true, bool black_root = false) {
    if (!x.start("1400x1000x24", black_root)) return false;
    if (openbox && !x.start_openbox()) return false;
    std::filesystem::create_directories(work.path() / "no-other-displays");
    std::filesystem::create_directories(work.path() / "home");
    node = std::make_unique<NodeProcess>(
        headless_node_env(work.path() / "data", port, 0,
                          {{"DISPLAY", x.display},
                           {"HOME", (work.path() / "home").string()},
                           {"SIVO_X11_SOCKET_DIR", (work.path() / "no-other-displays").string()}}),
        work.path());
    if (!node->wait_for_line("Headless node running", 60s)) return false;
    tokens = sign_in_owner_and_guest(port, node->output());
    return !tokens.owner.empty() && !tokens.guest.empty();
  }

  std::optional<HttpReply> post(const std::string& path, const json& body, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http_send(port, "POST", path, headers, body.dump(), 30s);
  }
  std::optional<HttpReply> get(const std::string& path, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(port, "GET", path, headers, 60s);
  }
  json post_json(const std::string& path, const json& body) {
    const auto reply = post(path, body, tokens.owner);
    if (!reply || reply->status != 200) return json{{"status", reply ? reply->status : 0}};
    return json::parse(reply->body, nullptr, false);
  }
  json get_json(const std::string& path) {
    const auto reply = get(path, tokens.owner);
    if (!reply || reply->status != 200) return json{{"status", reply ? reply->status : 0}};
    return json::parse(reply->body, nullptr, false);
  }
};

// Whether xev reports `seen`, in order, past the first `before` bytes of its output within 10 s;
// `got` is what it reported.
bool xev_reports(NodeProcess& xev, size_t before, const std::vector<std::string>& seen, std::string& got) {
  return wait_until(
      [&] {
        got = xev.output().substr(before);
        size_t at = 0;
        for (const auto& name : seen) {
          at = got.find(name, at);
          if (at == std::string::npos) return false;
          ++at;
        }
        return true;
      },
      10s);
}

TEST(ComputerRoutes, KeysAndTextReachTheFocusedWindowAndOnlyTheOwnerDrives) {
  ComputerNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : n.x.xvfb->output());
  NodeProcess& xev = n.x.run({"xev", "-event", "keyboard", "-geometry", "500x400+200+100"});
  const std::string window = n.x.wait_for_window("Event Tester");
  ASSERT_FALSE(window.empty()) << xev.output();
  command_output("DISPLAY=" + n.x.display + " xdotool windowactivate --sync " + window);

  struct Case {
    json body;
    std::vector<std::string> seen;  // keysym names xev must report, in order
  } cases[] = {
      {json{{"action", "key"}, {"keys", "ctrl+s"}}, {"Control_L", ", s)"}},
      {json{{"action", "key"}, {"keys", "enter"}}, {"Return"}},
      {json{{"action", "key"}, {"text", "F5"}}, {"F5"}},
      {json{{"text", "--help"}}, {"minus", "minus", ", h)", ", e)", ", l)", ", p)"}},
  };
  for (const auto& c : cases) {
    const size_t before = xev.output().size();
    const json reply = n.post_json("/system/input", c.body);
    EXPECT_EQ(reply["ok"], true) << c.body.dump() << " " << reply.dump();
    std::string got;
    EXPECT_TRUE(xev_reports(xev, before, c.seen, got)) << c.body.dump() << "\n" << got;
  }
  // A misspelt key name is refused before anything is pressed (xdotool itself would exit 0).
  const json misspelt = n.post_json("/system/input", {{"action", "key"}, {"keys", "entre"}});
  EXPECT_EQ(misspelt["ok"], false);
  EXPECT_NE(misspelt.value("error", "").find("\"entre\""), std::string::npos) << misspelt.dump();

  // Nobody but the owner: another account, a peer's credential and no credential at all.
  std::string secret;
  std::ifstream(n.work.path() / "data" / "jwt_secret") >> secret;
  const std::string peer = peer_token_from(n.tokens.owner, secret);
  const auto peer_elsewhere = n.get("/api/sync/pull?since=0", peer);
  ASSERT_TRUE(peer_elsewhere);
  EXPECT_EQ(peer_elsewhere->status, 200) << "the crafted peer token must be valid where peers may act";
  const size_t before_refusals = xev.output().size();
  for (const std::string& token : {n.tokens.guest, peer, std::string()}) {
    const auto refused = n.post("/system/input", {{"action", "key"}, {"keys", "Escape"}}, token);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->status == 401 || refused->status == 403) << refused->status << " " << refused->body;
    const auto shot = n.get("/system/screenshot", token);
    EXPECT_TRUE(shot->status == 401 || shot->status == 403) << shot->status;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(xev.output().substr(before_refusals).find("Escape"), std::string::npos);

  // One audit row per action that ran; what was typed is never stored.
  const auto rows =
      read_node_column(n.work.path() / "data" / "sivora.db",
                       "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input' ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3], "type (6 characters)");
  for (const auto& row : rows) EXPECT_EQ(row.find("help"), std::string::npos) << row;
}

// The simple pointer, typing and key routes and the window evidence, on one focused xev window.
TEST(ComputerRoutes, ThePointerTypingKeyAndWindowRoutesDriveAndDescribeTheFocusedWindow) {
  ComputerNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : n.x.xvfb->output());
  NodeProcess& xev =
      n.x.run({"xev", "-event", "keyboard", "-event", "button", "-geometry", "500x400+200+100"});
  const std::string window = n.x.wait_for_window("Event Tester");
  ASSERT_FALSE(window.empty()) << xev.output();
  command_output("DISPLAY=" + n.x.display + " xdotool windowactivate --sync " + window);
  const std::string at = command_output("DISPLAY=" + n.x.display + " xdotool getwindowgeometry --shell " + window);
  const auto field = [&](const std::string& name) {
    const size_t p = at.find(name + "=");
    return p == std::string::npos ? -1 : std::stoi(at.substr(p + name.size() + 1));
  };
  const int cx = field("X") + 250, cy = field("Y") + 200;

  struct Case {
    const char* route;
    json body;
    json answer;
    std::vector<std::string> seen;  // what xev must report, in order
  } cases[] = {
      {"/api/computer/mouse",
       {{"action", "click"}, {"x", cx}, {"y", cy}, {"button", "right"}},
       {{"action", "click"}, {"button", "right"}, {"ok", true}, {"x", cx}, {"y", cy}},
       {"ButtonPress", "button 3"}},
      {"/api/computer/mouse",
       json::object(),
       {{"action", "click"}, {"button", "left"}, {"ok", true}, {"x", nullptr}, {"y", nullptr}},
       {"ButtonPress", "button 1"}},
      {"/api/computer/type", {{"text", " --help "}}, {{"ok", true}, {"typed", 8}}, {"minus", "minus", ", h)"}},
      // Counted in bytes (what xev shows of a key xdotool maps for the moment varies).
      {"/api/computer/type", {{"text", "é"}}, {{"ok", true}, {"typed", 2}}, {}},
      {"/api/computer/key", {{"key", 5}, {"keys", "Escape"}}, {{"key", "Escape"}, {"ok", true}}, {"Escape"}},
      {"/api/computer/key", {{"key", "ctrl+s"}}, {{"key", "ctrl+s"}, {"ok", true}}, {"Control_L", ", s)"}},
      // A direction that is not a string counts as absent: one notch down.
      {"/system/input",
       {{"action", "scroll"}, {"x", cx}, {"y", cy}, {"amount", 1}, {"direction", 4}},
       {{"action", "scroll"}, {"ok", true}, {"stderr", ""}, {"stdout", ""}},
       {"ButtonPress", "button 5"}},
  };
  for (const auto& c : cases) {
    const size_t before = xev.output().size();
    EXPECT_EQ(n.post_json(c.route, c.body), c.answer) << c.route << " " << c.body.dump();
    std::string got;
    EXPECT_TRUE(xev_reports(xev, before, c.seen, got)) << c.route << " " << c.body.dump() << "\n" << got;
  }
  // The low 32 bits of an oversized coordinate are the point.
  EXPECT_EQ(n.post_json("/api/computer/mouse", {{"action", "move"}, {"x", (int64_t{1} << 32) + 10}, {"y", 0}}),
            (json{{"action", "move"}, {"ok", true}, {"x", 10}, {"y", 0}}));

  const struct {
    const char* route;
    json body;
    const char* error;
  } refusals[] = {
      {"/api/computer/mouse", {{"action", "move"}, {"x", 10}}, "x and y are required for desktop move input"},
      {"/api/computer/mouse",
       {{"action", "click"}, {"x", 10}, {"y", 20}, {"button", "Right"}},
       "button must be left, middle, or right"},
      {"/api/computer/mouse", {{"button", 3}}, "button must be left, middle, or right"},
      // The point is judged before the button.
      {"/api/computer/mouse",
       {{"action", "click"}, {"x", 10}, {"button", "Right"}},
       "x and y must be provided together for desktop click input"},
      {"/api/computer/mouse", {{"action", "drag"}}, "unknown computer mouse action: drag"},
      {"/api/computer/mouse",
       {{"action", "click"}, {"x", 10}, {"y", nullptr}},
       "x and y must be integer coordinates for desktop click input"},
      {"/api/computer/type", {{"text", "   "}}, "text is required"},
      {"/api/computer/key", json::object(), "key is required"},
  };
  for (const auto& r : refusals) {
    const json refused = n.post_json(r.route, r.body);
    EXPECT_EQ(refused["ok"], false) << r.route << " " << r.body.dump();
    EXPECT_TRUE(refused.value("error", "").starts_with(r.error)) << r.route << " " << refused.dump();
  }
  for (const char* route : {"/api/computer/mouse", "/api/computer/type", "/api/computer/key"}) {
    const auto guest = n.post(route, {{"text", "x"}, {"key", "x"}}, n.tokens.guest);
    ASSERT_TRUE(guest);
    EXPECT_EQ(guest->status, 403) << route << " " << guest->body;
  }
  // Audited by kind and size, never by what was typed.
  const auto rows = read_node_column(
      n.work.path() / "data" / "sivora.db",
      "SELECT tool_name || ': ' || args_summary FROM audit_log WHERE tool_name LIKE 'computer_%' ORDER BY id");
  ASSERT_EQ(rows.size(), 7u) << json(rows).dump();
  EXPECT_EQ(rows[2], "computer_type: type (8 characters)");
  for (const auto& row : rows) EXPECT_EQ(row.find("help"), std::string::npos) << row;

  // A modifier held on the keyboard does not change what is typed: the text comes out as written.
  command_output("DISPLAY=" + n.x.display + " xdotool keydown shift");
  {
    const size_t before = xev.output().size();
    EXPECT_EQ(n.post_json("/api/computer/type", {{"text", "q"}}), (json{{"ok", true}, {"typed", 1}}));
    std::string got;
    EXPECT_TRUE(xev_reports(xev, before, {", q)"}, got)) << got;
    EXPECT_EQ(got.find(", Q)"), std::string::npos) << got;
  }
  command_output("DISPLAY=" + n.x.display + " xdotool keyup shift");

  // The window evidence names the focused window with its X properties (xev sets few: two more are
  // set here, one a number, one quoted text), and lists it.
  command_output("DISPLAY=" + n.x.display + " xprop -id " + window + " -f _NET_WM_PID 32c -set _NET_WM_PID 4242");
  command_output("DISPLAY=" + n.x.display + " xprop -id " + window + " -f WM_WINDOW_ROLE 8s -set WM_WINDOW_ROLE editor");
  const json evidence = n.get_json("/api/computer/window");
  ASSERT_EQ(evidence["ok"], true) << evidence.dump();
  const json& w = evidence["window"];
  EXPECT_EQ(w["helpers"].size(), 12u);
  EXPECT_EQ(w["active_window"]["name"], "Event Tester") << w["active_window"].dump();
  EXPECT_EQ(std::stoull(w["active_window"]["id"].get<std::string>()), std::stoull(window));
  const json& meta = w["active_window"]["metadata"];
  EXPECT_EQ(meta.value("WM_NAME", ""), "Event Tester") << meta.dump();
  EXPECT_EQ(meta.value("_NET_WM_PID", ""), "4242") << meta.dump();
  EXPECT_EQ(meta.value("WM_WINDOW_ROLE", ""), "editor") << meta.dump();
  EXPECT_TRUE(std::ranges::any_of(w["visible_windows"], [](const json& v) { return v["title"] == "Event Tester"; }))
      << w["visible_windows"].dump();
  EXPECT_NE(std::ranges::find(w["control_recommendations"],
                              json("mouse and keyboard control is available through xdotool")),
            w["control_recommendations"].end());
}

TEST(ComputerRoutes, AWindowIsClosedThroughTheWindowManagerForTheOwnerAlone) {
  ComputerNode n;
  ASSERT_TRUE(n.start()) << (n.node ? n.node->output() : n.x.xvfb->output());
  NodeProcess& notice = n.x.run({"xmessage", "-title", "Notice", "-geometry", "400x200+300+200", "Saved."});
  const std::string id = n.x.wait_for_window("Notice");
  ASSERT_FALSE(id.empty()) << notice.output();
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#llx", std::stoull(id));
  const json close = {{"action", "close_window"}, {"window", hex}};
  for (const std::string& token : {n.tokens.guest, std::string()}) {
    const auto refused = n.post("/system/input", close, token);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->status == 401 || refused->status == 403) << refused->status << " " << refused->body;
  }
  EXPECT_FALSE(notice.wait_exit(1s).has_value()) << "a refused close leaves the window up";
  // An id that names no window in the tree's spelling is refused before anything runs.
  const json wrong = n.post_json("/system/input", {{"action", "close_window"}, {"window", "0x2c0000g"}});
  EXPECT_EQ(wrong["ok"], false) << wrong.dump();
  // The owner's close, in xdotool's decimal spelling of the same id: the window manager closes it.
  const json closed = n.post_json("/system/input", {{"action", "close_window"}, {"window", id}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_TRUE(notice.wait_exit(20s).has_value());
  const auto rows = read_node_column(n.work.path() / "data" / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  EXPECT_EQ(rows, (std::vector<std::string>{std::string("close_window ") + hex}));
}

TEST(ComputerRoutes, ScreenshotsFramesAndTheClipboard) {
  ComputerNode n;
  // A plain black root with one small window: the root capture reads as blank, the way a
  // compositing desktop's does, and the frame is composed from the window.
  ASSERT_TRUE(n.start(false, true)) << (n.node ? n.node->output() : n.x.xvfb->output());
  n.x.run({"xmessage", "-geometry", "60x45+100+120", "-bg", "white", "-fg", "white", "Save As"});
  ASSERT_FALSE(n.x.wait_for_window("xmessage").empty());

  const json shot = n.get_json("/system/screenshot");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["mode"], "screen");
  const std::string filename = shot["filename"];
  EXPECT_EQ(shot["url"], "/api/uploads/" + filename);
  const std::string png = read_file_bytes(shot["path"].get<std::string>());
  int w = 0, h = 0, ch = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &w, &h, &ch, 3);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(w, 1400);
  EXPECT_EQ(h, 1000);
  // Composed: black outside the window, its white inside.
  EXPECT_EQ(pixels[(10 * w + 10) * 3], 0);
  EXPECT_GT(pixels[(140 * w + 125) * 3], 200);
  stbi_image_free(pixels);
  EXPECT_TRUE(n.node->wait_for_line("composed the frame from its windows", 5s)) << n.node->output();

  const json frame = n.get_json("/api/screen/frame?width=320&quality=40");
  ASSERT_EQ(frame["ok"], true) << frame.dump();
  EXPECT_EQ(frame["w"], 320);
  EXPECT_EQ(frame["h"], 228);
  EXPECT_TRUE(frame["image"].get<std::string>().starts_with("/9j/")) << "a JPEG";

  // Only new files in the uploads or a workspace, never a local file as a page.
  const json outside = n.get_json("/system/screenshot?output_path=/etc/sivo-shot.png");
  EXPECT_EQ(outside["ok"], false) << outside.dump();
  EXPECT_FALSE(std::filesystem::exists("/etc/sivo-shot.png"));
  const json local_page = n.get_json("/system/screenshot?url=file:///etc/hostname");
  EXPECT_EQ(local_page["ok"], false);
  EXPECT_NE(local_page.value("error", "").find("blocked"), std::string::npos) << local_page.dump();
  const json twice = n.get_json("/system/screenshot?output_path=" + shot["path"].get<std::string>());
  EXPECT_EQ(twice["ok"], false) << "an existing file is never overwritten";

  // The POST form reads the same inputs from a JSON body: no inputs write the desktop to a new file
  // in the uploads; a tilde path in a folder of a workspace root (made for it) is written there and
  // has no uploads link; a url of blanks is the desktop, and a width that is not a whole number is no
  // width; a path outside the roots is refused before any capture; a request without a token is
  // refused.
  const json posted = n.post_json("/api/computer/screenshot", json::object());
  ASSERT_EQ(posted["ok"], true) << posted.dump();
  EXPECT_EQ(posted["mode"], "screen");
  const std::string posted_name = posted.value("filename", "");
  EXPECT_TRUE(posted_name.starts_with("screenshot_") && posted_name.ends_with(".png")) << posted_name;
  EXPECT_NE(posted_name, filename);
  EXPECT_EQ(posted["url"], "/api/uploads/" + posted_name);
  EXPECT_TRUE(read_file_bytes(posted["path"].get<std::string>()).starts_with("\x89PNG")) << posted.dump();
  const std::filesystem::path placed_at = n.work.path() / "home" / "SivoProjects" / "shots" / "a.png";
  const json placed = n.post_json("/api/computer/screenshot",
                                  {{"output_path", "~/SivoProjects/shots/a.png"}, {"url", "   "}, {"width", 800.5}});
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  EXPECT_EQ(placed["mode"], "screen");
  EXPECT_EQ(placed["filename"], "a.png");
  EXPECT_TRUE(placed["url"].is_null()) << placed.dump();
  EXPECT_EQ(std::filesystem::weakly_canonical(placed["path"].get<std::string>()),
            std::filesystem::weakly_canonical(placed_at));
  EXPECT_TRUE(read_file_bytes(placed_at.string()).starts_with("\x89PNG"));
  const json posted_outside = n.post_json("/api/computer/screenshot", {{"output_path", "/etc/sivo-post-shot.png"}});
  EXPECT_EQ(posted_outside["ok"], false) << posted_outside.dump();
  EXPECT_TRUE(posted_outside.value("error", "").starts_with("path is outside the allowed SIVO workspace roots"))
      << posted_outside.dump();
  EXPECT_FALSE(std::filesystem::exists("/etc/sivo-post-shot.png"));
  const auto anonymous = n.post("/api/computer/screenshot", json::object(), "");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401) << anonymous->body;

  // Quotes, a dollar sign, a back quote, a tab and a line feed survive the round trip.
  const std::string text = "it's \"quoted\" $HOME `date`\tcol\nnext line";
  const auto started = std::chrono::steady_clock::now();
  const json set = n.post_json("/system/clipboard", {{"action", "set"}, {"text", text}});
  EXPECT_EQ(set["ok"], true) << set.dump();
  const json got = n.post_json("/system/clipboard", json::object());
  EXPECT_EQ(got["text"], text) << got.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto rows =
      read_node_column(n.work.path() / "data" / "sivora.db",
                       "SELECT args_summary FROM audit_log WHERE tool_name = 'system_clipboard' ORDER BY id");
  EXPECT_EQ(rows, (std::vector<std::string>{"set (40 characters)", "get"}));
  // The clipboard's server ends with the display: no xclip stays behind.
  const std::string display = n.x.display;
  n.x.clients.clear();
  n.x.xvfb.reset();
  EXPECT_TRUE(wait_until(
      [&] {
        return command_output(
                   "for p in $(pgrep -x xclip); do { tr '\\0' '\\n' < /proc/$p/environ; } 2>/dev/null | grep "
                   "-qx "
                   "'DISPLAY=" +
                   display + "' && echo $p; done")
            .empty();
      },
      5s));
}

TEST(ComputerRoutes, LocatorsAreLearnedFailedAndRepaired) {
  ComputerNode n;
  ASSERT_TRUE(n.start(false)) << (n.node ? n.node->output() : "");
  const json page = {{"surface_kind", "browser"},
                     {"app_or_origin", "https://docs.example"},
                     {"screen_key", "/doc"},
                     {"title", "Editor"},
                     {"unknown_field", 1}};
  const json observation = {{"target_key", "  Save \t File "},
                            {"selector", "#save"},
                            {"role", "button"},
                            {"name", "Save file"},
                            {"attributes", {{"id", "save"}}},
                            {"confidence", 0.9},
                            {"success_count", 0},
                            {"failure_count", 0},
                            {"last_seen_ms", 1}};
  for (int i = 0; i < 2; ++i) {
    const json learned =
        n.post_json("/api/adaptive-locators/learn", {{"fingerprint", page}, {"observation", observation}});
    EXPECT_EQ(learned, (json{{"ok", true}, {"target_key", "  Save \t File "}}));
  }
  const json summary = n.get_json("/api/adaptive-locators");
  EXPECT_EQ(summary["targets"], 1);
  EXPECT_EQ(summary["records"], 1);
  EXPECT_EQ(summary["target_keys"], json::array({"save_file"}));
  const std::string stored = read_file_bytes(summary["path"].get<std::string>());
  EXPECT_NE(stored.find("\"success_count\": 2"), std::string::npos) << stored;

  // The button renamed, with its id kept: found again.
  const json renamed = {
      {"selector", "#save"}, {"role", "button"}, {"name", "Store"}, {"attributes", {{"id", "save"}}}};
  const json other = {
      {"selector", "#quit"}, {"role", "button"}, {"name", "Quit"}, {"attributes", {{"id", "quit"}}}};
  json repair =
      n.post_json("/api/adaptive-locators/repair",
                  {{"target_key", "save file"}, {"fingerprint", page}, {"candidates", {other, renamed}}});
  EXPECT_EQ(repair["ok"], true) << repair.dump();
  EXPECT_EQ(repair["match"]["candidate"]["name"], "Store");
  EXPECT_EQ(repair["match"]["selector"], "#save");
  // Three failures of that selector and it is no longer offered.
  for (int i = 0; i < 3; ++i) {
    const json failed =
        n.post_json("/api/adaptive-locators/failure",
                    {{"target_key", "save file"}, {"fingerprint", page}, {"failed_selector", "#save"}});
    EXPECT_EQ(failed["ok"], true) << failed.dump();
  }
  repair = n.post_json("/api/adaptive-locators/repair",
                       {{"target_key", "save file"}, {"fingerprint", page}, {"candidates", {renamed}}});
  EXPECT_EQ(repair, (json{{"match", nullptr}, {"ok", false}, {"target_key", "save file"}}));

  // Refusals: a field given twice, a required one missing, a blank key, another account.
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"},
                                                           {"Authorization", "Bearer " + n.tokens.owner}};
  const auto duplicate = http_send(
      n.port, "POST", "/api/adaptive-locators/repair", headers,
      R"({"target_key":"a","target_key":"b","fingerprint":)" + page.dump() + R"(,"candidates":[]})");
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->status, 422) << duplicate->body;
  EXPECT_TRUE(duplicate->body.starts_with("Failed to deserialize the JSON body into the target type"))
      << duplicate->body;
  json missing = observation;
  missing.erase("last_seen_ms");
  const auto unreadable = n.post("/api/adaptive-locators/learn",
                                 {{"fingerprint", page}, {"observation", missing}}, n.tokens.owner);
  EXPECT_EQ(unreadable->status, 422);
  json blank = observation;
  blank["target_key"] = "   ";
  const auto blank_key =
      n.post("/api/adaptive-locators/learn", {{"fingerprint", page}, {"observation", blank}}, n.tokens.owner);
  EXPECT_EQ(blank_key->status, 400);
  // The failure and repair records: a missing or mistyped field is named before anything is read,
  // then the fingerprint is read, then the other fields; a blank key is refused only after them.
  struct Refusal {
    const char* route;
    json body;
    int status;
    const char* says;
  };
  const Refusal refusals[] = {
      {"/api/adaptive-locators/failure",
       {{"fingerprint", page}},
       422,
       "missing field `target_key` or `fingerprint`"},
      {"/api/adaptive-locators/failure",
       {{"target_key", 5}, {"fingerprint", page}},
       422,
       "missing field `target_key` or `fingerprint`"},
      {"/api/adaptive-locators/failure",
       {{"target_key", "a"}, {"fingerprint", "page"}},
       422,
       "fingerprint must be an object"},
      {"/api/adaptive-locators/failure",
       {{"target_key", " "}, {"fingerprint", page}, {"failed_selector", 1}},
       422,
       "`failed_selector` must be text"},
      {"/api/adaptive-locators/failure",
       {{"target_key", " "}, {"fingerprint", page}},
       400,
       "target_key is required"},
      {"/api/adaptive-locators/repair",
       {{"target_key", "a"}, {"fingerprint", "page"}, {"candidates", json::object()}},
       422,
       "missing field `target_key`, `fingerprint` or `candidates`"},
      {"/api/adaptive-locators/repair",
       {{"target_key", "a"}, {"fingerprint", "page"}, {"candidates", json::array()}},
       422,
       "fingerprint must be an object"},
      {"/api/adaptive-locators/repair",
       {{"target_key", " "}, {"fingerprint", page}, {"candidates", json::array({5})}},
       422,
       "candidate must be an object"},
      {"/api/adaptive-locators/repair",
       {{"target_key", " "}, {"fingerprint", page}, {"candidates", json::array()}},
       400,
       "target_key is required"},
  };
  for (const Refusal& r : refusals) {
    const auto refused = n.post(r.route, r.body, n.tokens.owner);
    ASSERT_TRUE(refused) << r.route << " " << r.body.dump();
    EXPECT_EQ(refused->status, r.status) << r.route << " " << r.body.dump() << ": " << refused->body;
    EXPECT_NE(refused->body.find(r.says), std::string::npos)
        << r.route << " " << r.body.dump() << ": " << refused->body;
  }
  EXPECT_EQ(n.post("/api/adaptive-locators/learn", {{"fingerprint", page}, {"observation", observation}},
                   n.tokens.guest)
                ->status,
            403);
}

}  // namespace
}  // namespace sivo::e2e
