#include "server/server_start.h"

#include "core/log.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/serve_steps.h"
#include "server/startup_continuity.h"
#include "server/startup_preparation.h"
#include "server/startup_pruning.h"

namespace sivo::server {

Result<StartedServer> bind_server_listener(ServerStartArgs args) {
  const Env& env = *args.env;
  auto binding = http::bind_main_listener(env, args.preferred_port, args.sleep);
  if (!binding) return fail(binding.error().message);
  const uint16_t port = binding->socket.port();

  std::optional<http::TailscaleListener> tailscale;
  if (http::tailscale_listener_wanted(env)) {
    const http::ToolRunner runner =
        args.tailscale_runner ? args.tailscale_runner : http::system_tool_runner();
    if (auto address = http::find_tailscale_ipv4(runner))
      tailscale = http::bind_tailscale_listener(*address, port);
  }

  // The quick tunnel's origin: loopback on a port of its own, so a request the tunnel forwards is
  // never taken for one of this machine's own.
  std::optional<http::ListenSocket> tunnel_origin;
  if (auto origin = http::bind_listen_socket(http::kLoopbackHost, 0); !origin) {
    log::err("[Sivo] Tunnel origin listener unavailable: " + origin.error().message);
  } else if (auto st = origin->set_non_blocking(); !st) {
    log::err("[Sivo] Tunnel origin listener failed nonblocking setup: " + st.error().message);
  } else {
    tunnel_origin = std::move(*origin);
  }

  StartupInputs inputs;
  inputs.database = args.database;
  inputs.device_id = std::move(args.device_id);
  inputs.device_name = std::move(args.device_name);
  inputs.desktop_state = std::move(args.desktop_state);
  inputs.jwt_secret = std::move(args.jwt_secret);
  inputs.local_key = std::move(args.local_key);
  inputs.port = port;
  inputs.canonical_port = binding->canonical_port;
  inputs.lanes = args.lanes ? std::move(args.lanes)
                            : std::make_shared<lanes::LaneRuntimeState>(lanes::init_lane_ports(env));
  inputs.now_unix_ms = unix_millis(args.clock->system_now());
  inputs.env = &env;
  inputs.executable = std::move(args.executable);
  inputs.data_dir = std::move(args.data_dir);
  inputs.provider_client_settings = args.provider_client_settings;
  std::shared_ptr<AppState> state = prepare_startup(std::move(inputs));

  prune_at_startup(*state->database, env, state->device_id, args.clock->system_now());
  run_continuity_at_startup(state, port);

  ServerHandover handover;
  handover.ui_folder = std::move(args.ui_folder);
  handover.bind_host = std::move(binding->bind_host);
  handover.tailscale_listener = std::move(tailscale);
  if (tunnel_origin) state->tunnel_origin_port = tunnel_origin->port();
  handover.tunnel_origin_listener = std::move(tunnel_origin);
  handover.state = state;
  handover.listener = std::move(binding->socket);
  handover.port = port;
  handover.register_routes = std::move(args.register_routes);
  handover.tasks = std::move(args.background_tasks);
  handover.warm_before_serving = std::move(args.warm_before_serving);
  handover.clock = args.clock;
  handover.connection_limits = http::connection_limits_from_env(env);
  handover.tls = std::move(args.tls);
  state->node_id = std::move(args.node_id);

  // The returned value owns the server thread; a thread that cannot be created throws (a panic).
  std::jthread server_thread([handover = std::move(handover),
                              reporter = std::move(args.panic_reporter)](std::stop_token stop) mutable {
    run_server_runtime(std::move(handover), std::move(reporter), std::move(stop));
  });
  return StartedServer{port, std::move(state), std::move(server_thread)};
}

void StartedServer::stop() {
  if (!server_thread.joinable()) return;
  server_thread.request_stop();
  server_thread.join();
}

}  // namespace sivo::server
