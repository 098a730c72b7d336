#include "app/desktop/window/desktop_app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/family_deps.h"
#include "api/models/model_file_install.h"
#include "app/data_dir.h"
#include "app/desktop/app_origin.h"
#include "app/desktop/bridge.h"
#include "app/desktop/deep_links.h"
#include "app/desktop/display.h"
#include "app/desktop/heartbeat_model.h"
#include "app/desktop/lan_announce.h"
#include "app/desktop/microphone_rule.h"
#include "app/desktop/page_files.h"
#include "app/desktop/runtime_startup.h"
#include "app/desktop/single_instance.h"
#include "app/desktop/window/desktop_window.h"
#include "app/desktop/window/tray.h"
#include "app/node_start.h"
#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_supervisor.h"
#include "mesh/peer_list.h"
#include "server/app_state.h"
#include "server/auth/key_files.h"

namespace sivo::app::desktop {
namespace {

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 860;
constexpr int kMinWidth = 360;
constexpr int kMinHeight = 640;

DesktopApp* g_app = nullptr;  // the one window of this process, for the C callbacks' user data

struct Redelivery {
  std::string payload;
  std::string route;
  std::shared_ptr<bool> reached;  // shared by the deliveries of one link
};

void emit_deep_link(DesktopApp& app, const Redelivery& link) {
  show_main_window(app);
  if (emit_to_page(app, "sivo://deep-link", link.payload) && !*link.reached) {
    *link.reached = true;
    log::out("[Sivo] Deep link delivered to the page: " + link.route);
  }
}

}  // namespace

// --- events to the page ------------------------------------------------------------------------

bool emit_to_page(DesktopApp& app, const std::string& event, const std::string& payload_json) {
  if (!app.view || !app.listened.contains(event)) return false;
  const std::string script =
      "window.dispatchEvent(new CustomEvent('sivo:event', {detail: {event: " + nlohmann::json(event).dump() +
      ", payload: " + payload_json + "}}));";
  webkit_web_view_evaluate_javascript(app.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return true;
}

void show_main_window(DesktopApp& app) {
  if (!app.window) return;
  gtk_widget_show(app.window);
  gtk_window_deiconify(GTK_WINDOW(app.window));
  gtk_window_present(GTK_WINDOW(app.window));
}

// --- deep links --------------------------------------------------------------------------------

MainLoopTimer glib_main_loop_timer() {
  return [](int delay_ms, std::function<void()> fire) {
    using Fire = std::function<void()>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
        [](gpointer d) -> gboolean {
          (*static_cast<Fire*>(d))();
          return G_SOURCE_REMOVE;
        },
        new Fire(std::move(fire)), [](gpointer d) { delete static_cast<Fire*>(d); });
  };
}

// The page may still be loading or signing in when a link arrives: it gets the link again at
// each delay, and treats repeats as one.
void handle_deep_links(DesktopApp& app, const std::vector<std::string>& links) {
  if (!app.page_loaded) {
    app.waiting_links.insert(app.waiting_links.end(), links.begin(), links.end());
    return;
  }
  auto intent = first_deep_link_intent(links);
  if (!intent) return;
  const Redelivery link{deep_link_intent_json(*intent), intent->route, std::make_shared<bool>(false)};
  for (int delay : kDeepLinkDeliveryDelaysMs) {
    if (delay == 0) {
      emit_deep_link(app, link);
      continue;
    }
    app.after(delay, [&app, link] { emit_deep_link(app, link); });
  }
}

void mark_start_ended(DesktopApp& app) {
  {
    std::lock_guard lock(app.start_mutex);
    app.started = true;
  }
  app.start_done.notify_all();
}

namespace {

// --- quitting ----------------------------------------------------------------------------------

void quit_app(DesktopApp& app) {
  if (app.quitting) return;
  app.quitting = true;
  if (app.window) gtk_widget_hide(app.window);
  if (app.starter.joinable()) app.starter.join();
  if (app.node) {
    app.node->stop();
    log::out("[Sivo] desktop stopped");
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// --- the app origin ----------------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<DesktopApp*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin_uri(uri)) return finish_with_error(request, "not an app page");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = app.pages.resolve(path ? path : "/");
  if (!file) return finish_with_error(request, "no page");
  auto bytes = decompress_page_file(*file);
  if (!bytes) return finish_with_error(request, bytes.error().message);
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page_file_headers(file->key)) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Navigations stay on the app origin; a deep link clicked inside the page is handled as one, and
// nothing opens another window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& app = *static_cast<DesktopApp*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && window_may_navigate(uri)) return FALSE;
  if (parse_deep_link(uri)) handle_deep_links(app, {uri});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto& app = *static_cast<DesktopApp*>(data);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: deny
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (!webkit_user_media_permission_is_for_audio_device(media) ||
      webkit_user_media_permission_is_for_video_device(media))
    return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && microphone_allowed(uri, app.port.load()))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& app = *static_cast<DesktopApp*>(data);
  if (event != WEBKIT_LOAD_FINISHED || app.page_loaded) return;
  app.page_loaded = true;
  // The page installs its listeners while it loads; links that waited for it go now.
  auto links = std::move(app.waiting_links);
  app.waiting_links.clear();
  if (!links.empty()) handle_deep_links(app, links);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);  // closing only hides: the node and the tray stay
  return TRUE;
}

// --- the bridge --------------------------------------------------------------------------------

struct BridgeCall {
  DesktopApp* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;  // the page's script context, where the answer's value is made
  BridgeAnswer answer;
};

gboolean answer_bridge_call(gpointer data) {
  std::unique_ptr<BridgeCall> call(static_cast<BridgeCall*>(data));
  JSCContext* context = call->context;
  if (call->answer.ok) {
    const std::string json =
        call->answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(context, json.c_str());
    webkit_script_message_reply_return_value(call->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(call->reply, call->answer.error.c_str());
  }
  g_object_unref(context);
  webkit_script_message_reply_unref(call->reply);
  return G_SOURCE_REMOVE;
}

// An event for the page from another thread, handed to the main loop.
struct PageEvent {
  DesktopApp* app;
  std::string event;
  std::string payload;
};

gboolean emit_page_event(gpointer data) {
  std::unique_ptr<PageEvent> e(static_cast<PageEvent*>(data));
  emit_to_page(*e->app, e->event, e->payload);
  return G_SOURCE_REMOVE;
}

BridgeContext bridge_context(DesktopApp& app) {
  BridgeContext context;
  context.lanes = app.desktop_state->read([](const server::DesktopState& d) { return d.lanes; });
  if (app.node && app.node->server.state) {
    std::shared_ptr<server::AppState> state = app.node->server.state;
    context.node = state;
    context.download_model = [state](const std::string& url, const std::string& filename,
                                     DownloadProgressEmit emit) {
      return api::models::desktop_download_model(api::models_deps(*state), url, filename, std::move(emit));
    };
  }
  context.emit = [&app](const std::string& event, const std::string& payload) {
    g_main_context_invoke(nullptr, emit_page_event, new PageEvent{&app, event, payload});
  };
  context.models_dir = app_local_data_dir(app.env) / "models";
  // The port the shell's record holds once the start has ended (0 when the server did not start).
  context.server_port = [&app] {
    std::unique_lock lock(app.start_mutex);
    app.start_done.wait_for(lock, std::chrono::seconds(60), [&app] { return app.started; });
    return app.desktop_state->read([](const server::DesktopState& d) { return d.device.port; });
  };
  context.env = &app.env;
  return context;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& app = *static_cast<DesktopApp*>(data);
  const char* page = app.view ? webkit_web_view_get_uri(app.view) : nullptr;
  if (!page || !is_app_origin_uri(page)) {
    webkit_script_message_reply_return_error_message(reply, "the bridge answers only the app's own pages");
    return TRUE;
  }
  char* text = jsc_value_to_json(message, 0);
  const auto parsed = parse_json_or_discarded(text ? text : "null");
  g_free(text);
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "a bridge call names its command");
    return TRUE;
  }
  const std::string command = parsed["command"];
  const nlohmann::json args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
  if (command == "listen" || command == "unlisten") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      webkit_script_message_reply_return_error_message(
          reply, ("invalid args `event` for command `" + command + "`").c_str());
      return TRUE;
    }
    if (command == "listen")
      app.listened.insert(args["event"].get<std::string>());
    else
      app.listened.erase(args["event"].get<std::string>());
    JSCValue* value = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }
  // Commands can take seconds (a lane launch, the GPU inventory): they run off the window's thread
  // and answer from the main loop.
  auto* call = new BridgeCall{&app,
                              webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                              {}};
  std::thread([call, context = bridge_context(app), command, args] {
    call->answer = invoke_bridge_command(context, command, args);
    g_main_context_invoke(nullptr, answer_bridge_call, call);
  }).detach();
  return TRUE;
}

// --- start-up ----------------------------------------------------------------------------------

struct StartOutcome {
  DesktopApp* app;
  std::expected<std::unique_ptr<RunningNode>, NodeStartError> result;
};

void publish_server_port(const std::filesystem::path& folder, uint16_t port) {
  const auto path = folder / "server_port";
  const auto temporary = folder / "server_port.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port;
    if (!out) {
      log::err("[Sivo] could not publish server port for the assist sheet: cannot write " +
               text::quoted_escaped(temporary.string()));
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) log::err("[Sivo] could not publish server port for the assist sheet: " + ec.message());
}

gboolean on_node_started(gpointer data) {
  std::unique_ptr<StartOutcome> outcome(static_cast<StartOutcome*>(data));
  auto& app = *outcome->app;
  if (!outcome->result) {
    const auto& error = outcome->result.error();
    if (error.step == NodeStartStep::kInstanceLock)
      log::err("[Sivo] FATAL: " + error.message);
    else
      log::err("[Sivo] desktop start failed: " + error.message);
    std::fflush(stdout);
    std::_Exit(1);
  }
  app.node = std::move(*outcome->result);
  const uint16_t port = app.node->port();
  if (port > 0) {
    app.port = port;
    log::out("[Sivo] HTTP server started on port " + std::to_string(port));
    publish_server_port(app.data_dir, port);
  }
  // LAN announce feeds the node's one mesh peer list and follows its LAN discovery switch (off
  // unless the owner allowed it in the domain settings). Without a server the node has no state,
  // and the list of its database stands alone.
  auto peers = app.node->server.state ? app.node->server.state->mesh_peers
                                      : mesh::node_mesh_peer_list(app.node->database.get());
  const bool lan_enabled = peers->lan_discovery();
  app.lan_announcer = std::make_unique<LanAnnouncer>(
      lan_announce_config(app.env, app.node->device_id, app.node->device_name, port), std::move(peers),
      app.desktop_state);
  if (app.lan_announcer->start())
    log::out("[Sivo] Device mesh discovery thread started (device: " + app.node->device_id +
             ", lan_enabled: " + (lan_enabled ? "true" : "false") + ")");
  log::out("[Sivo] Owner user_id=" + std::to_string(app.node->owner_id) + ", device registered as " +
           app.node->device_name);
  log::out("[Sivo] Desktop window running: device=" + app.node->device_id +
           ", name=" + app.node->device_name + ", port=" + std::to_string(port));
  mark_start_ended(app);
  return G_SOURCE_REMOVE;
}

}  // namespace

void build_window(DesktopApp& app) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_scheme, &app,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "sivo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::sivo", G_CALLBACK(on_bridge_message), &app);

  app.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::out("[Sivo] No GPU render node: the page is drawn without hardware acceleration");
  }
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(app.view, "permission-request", G_CALLBACK(on_permission_request), &app);
  log::out("[Sivo] Microphone requests from the app's own pages are answered");
  g_signal_connect(app.view, "load-changed", G_CALLBACK(on_load_changed), &app);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "Sivora");
  gtk_window_set_default_size(GTK_WINDOW(app.window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "delete-event", G_CALLBACK(on_delete_event), &app);
  gtk_widget_show_all(app.window);
}

namespace {

gboolean on_stop_signal(gpointer data) {
  quit_app(*static_cast<DesktopApp*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int run_desktop(const Env& env, int argc, char** argv) {
  auto app = std::make_unique<DesktopApp>(env);
  g_app = app.get();
  // The data folder is settled before any window or thread exists: everything later (the lock,
  // the database, the device id, every other part of the node) follows the same folder.
  app->data_dir = app_local_data_dir(env);
  if (auto created = create_data_dir(app->data_dir); !created) {
    log::err("[Sivo] FATAL: " + created.error().message);
    return 1;
  }
  if (!env.get("SIVO_APP_DATA_DIR") || text::trim(*env.get("SIVO_APP_DATA_DIR")).empty())
    ::setenv("SIVO_APP_DATA_DIR", app->data_dir.c_str(), 1);

  std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool many = env::on(env, "SIVO_ALLOW_MULTIPLE_INSTANCES");
  if (!many) {
    auto guard =
        claim_single_instance(instance_runtime_dir(env, app->data_dir), argv[0] ? argv[0] : "", arguments);
    if (!guard) {
      log::err("[Sivo] FATAL: " + guard.error().message);
      return 1;
    }
    if (!guard->first) return 0;  // handed over to the running window
    app->instance_listener = std::move(guard->listener);
  }

  gtk_init(&argc, &argv);
  build_window(*app);

  if (app->instance_listener) {
    app->instance_listener->start([raw = app.get()](std::vector<std::string> args) {
      // A second start: its links go to the page, and the window comes to the front.
      struct Handover {
        DesktopApp* app;
        std::vector<std::string> args;
      };
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer d) -> gboolean {
            auto* h = static_cast<Handover*>(d);
            std::string joined;
            for (const auto& arg : h->args) joined += (joined.empty() ? "" : " ") + text::lossy_utf8(arg);
            log::out("[Sivo] Second start handed over: " + joined);
            if (h->args.size() == 1) handle_deep_links(*h->app, h->args);
            show_main_window(*h->app);
            return G_SOURCE_REMOVE;
          },
          new Handover{raw, std::move(args)}, [](gpointer d) { delete static_cast<Handover*>(d); });
    });
  }

  TrayActions actions;
  actions.open = [raw = app.get()] { show_main_window(*raw); };
  actions.new_chat = [raw = app.get()] {
    show_main_window(*raw);
    emit_to_page(*raw, "new-chat", "null");
  };
  actions.quit = [raw = app.get()] { quit_app(*raw); };
  app->tray = start_tray(std::move(actions));

  g_unix_signal_add(SIGTERM, on_stop_signal, app.get());
  g_unix_signal_add(SIGINT, on_stop_signal, app.get());

  // The page loads while the node starts: it signs in with the local key from its own address,
  // takes it out of the address at once and keeps only the access token (the window never stores
  // the key), and asks the bridge for the server's port, which answers once the server is up.
  auto keys = server::auth::load_or_create_auth_keys(app->data_dir);
  if (!keys) {
    log::err("[Sivo] FATAL: " + keys.error().message);
    return 1;
  }
  const std::string start_page = std::string(kAppOrigin) + "/index.html#key=" + keys->local_key;
  webkit_web_view_load_uri(app->view, start_page.c_str());

  // Links this program was started with wait for the page.
  if (arguments.size() == 1 && parse_deep_link(arguments[0])) app->waiting_links = arguments;

  std::error_code exe_error;
  const auto resource_dir = std::filesystem::read_symlink("/proc/self/exe", exe_error).parent_path();
  app->starter = std::thread([raw = app.get(), resource_dir] {
    install_heartbeat_model(resource_dir, app_local_data_dir(raw->env) / "models");
    NodeStartOptions options;
    options.headless = false;
    options.in_memory_database_fallback = true;
    options.keep_going_without_server = true;
    options.desktop_state = raw->desktop_state;
    // Once the node serves: the shell's record gets the database, this device and the lanes (the
    // bridge's commands read them there), then the local model runtimes start.
    options.start_runtimes = [raw](RunningNode& node) {
      raw->desktop_state->write([&node](server::DesktopState& d) {
        d.database = node.database;
        d.device.device_id = node.device_id;
        d.device.device_name = node.device_name;
        d.device.port = node.port();
        d.lanes = node.lanes;
      });
      const auto switches =
          read_runtime_switches(raw->env, node.lanes->read_setting("media_runtime_autostart"));
      // A node whose server did not start has no media runtime of its own to clear or start.
      std::unique_ptr<MediaRuntimeDoor> media =
          node.server.state ? node_media_runtime_door(*node.server.state) : nullptr;
      start_desktop_runtimes(*node.lanes, switches, node.main_lane_port, node.operator_lane_port,
                             media.get());
    };
    auto* outcome = new StartOutcome{raw, start_node(raw->env, raw->data_dir, std::move(options))};
    g_main_context_invoke(nullptr, on_node_started, outcome);
  });

  gtk_main();
  quit_app(*app);
  return 0;
}

}  // namespace sivo::app::desktop
