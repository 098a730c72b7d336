// Which model the chat answers with now: the stored device-wide choice when it is remote or
// actually served (or worth waiting for), else the best model the local runtimes do serve, which
// is then stored. The decision reads its facts through `ActiveModelSources`, so it can be tested
// without servers; the state-bound call wires the real lanes and settings.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The facts the choice depends on. Every probe failure reads as "nothing".
class ActiveModelSources {
 public:
  virtual ~ActiveModelSources() = default;
  // The `active_model` setting of user 1, untrimmed; nothing when missing.
  virtual std::optional<std::string> read_active_model() = 0;
  // Stores the choice; a failed write is ignored by the caller.
  virtual void write_active_model(std::string_view model) = 0;
  // The distinct names the local servers report (the Ollama ports and the main chat lane).
  virtual std::vector<std::string> list_local_server_models() = 0;
  // The main chat lane's port or the second lane's port has an unexpired hold.
  virtual bool lane_ports_on_hold() = 0;
  // A bare ".gguf" file name found in one of the local model folders.
  virtual bool is_installed_gguf_file(std::string_view model) = 0;
  // The names one local server offers (empty on any failure).
  virtual std::vector<std::string> list_endpoint_model_names(uint16_t port) = 0;
};

// The preferred chat model among served names (the lanes' rule for installed names).
std::string pick_preferred_local_model(const std::vector<std::string>& names);

// Never fails: always yields a model spec. Blocking (it may probe servers and write the setting).
std::string resolve_active_model(ActiveModelSources& sources);

// Where the installed-model check comes from when the caller has a better one (the models
// route's scan); by default the model folders of the state's lane supervisor are searched.
using InstalledGgufCheck = std::function<bool(std::string_view model)>;

// The choice for the running server: settings of the state's database, the local model servers
// through the state's HTTP client, the port holds of the state's lane records. The work runs off the io
// threads.
boost::asio::awaitable<std::string> resolve_active_model(server::AppState& state,
                                                         InstalledGgufCheck installed = {});

// The same choice for background work (a prefill that warms the lane), which only looks: a model
// it picks is not stored as the device's, so nothing but a turn or the owner sets that.
boost::asio::awaitable<std::string> look_up_active_model(server::AppState& state);
// The same look made on the calling thread, for work that already runs off the io threads.
std::string look_up_active_model_now(server::AppState& state);

}  // namespace sivo::chat
