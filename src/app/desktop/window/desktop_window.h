// The window of the desktop program apart from the node's start: the web view on the app origin
// with the page-file table behind it, the bridge to the page, events to the page, deep-link
// deliveries and close handling. run_desktop builds one around the node; the window's own tests
// drive one on a display of their own.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/lan_announce.h"
#include "app/desktop/page_files.h"
#include "app/desktop/single_instance.h"
#include "app/desktop/window/tray.h"
#include "app/node_start.h"
#include "core/env.h"
#include "server/desktop_state.h"

namespace sivo::app::desktop {

// Runs `fire` once on the main loop, `delay_ms` from now.
using MainLoopTimer = std::function<void(int delay_ms, std::function<void()> fire)>;

// The main loop's own timers (g_timeout_add).
MainLoopTimer glib_main_loop_timer();

struct DesktopApp {
  const Env& env;
  std::filesystem::path data_dir;
  PageFileTable pages;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<SingleInstanceListener> instance_listener;

  std::unique_ptr<RunningNode> node;
  std::atomic<uint16_t> port{0};
  // Set once the start sequence has ended (with or without a server): the bridge's port answer
  // waits for it, so the page can load while the node starts.
  std::mutex start_mutex;
  std::condition_variable start_done;
  bool started = false;
  std::thread starter;
  bool quitting = false;
  // The shell's record, handed to the server start and filled once the node is up.
  server::DesktopStateHandle desktop_state = std::make_shared<server::Guarded<server::DesktopState>>();
  std::unique_ptr<LanAnnouncer> lan_announcer;

  // Event names the page listens to; events to others are not sent.
  std::set<std::string> listened;
  // Links that arrived before the page could take them.
  std::vector<std::string> waiting_links;
  bool page_loaded = false;
  // Where the re-deliveries of a deep link are timed.
  MainLoopTimer after = glib_main_loop_timer();

  explicit DesktopApp(const Env& e) : env(e) {}
};

// The web view on its own context (the app scheme secure and CORS-enabled, the bridge's message
// handler, navigation, permission and load handlers) inside the main window, shown.
void build_window(DesktopApp& app);

// Sends the event to the page when the page listens to it; true when it was sent.
bool emit_to_page(DesktopApp& app, const std::string& event, const std::string& payload_json);

// Shows, un-minimises and raises the main window.
void show_main_window(DesktopApp& app);

// The first link of the list that yields an intent goes to the page now and again at 0.5, 2 and
// 6 seconds; before the page has loaded, the links wait for it.
void handle_deep_links(DesktopApp& app, const std::vector<std::string>& links);

// Ends the wait of the bridge's port answer: the start sequence is over.
void mark_start_ended(DesktopApp& app);

}  // namespace sivo::app::desktop
