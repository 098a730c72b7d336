#include "media/image/media_runtime.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/usable_cores.h"
#include "core/whole_file.h"
#include "lanes/engine_ownership.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string lower_name(const fs::path& p) { return text::ascii_lower(p.filename().string()); }

fs::path own_executable_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
}

bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & events) != 0;
}

}  // namespace

MediaRuntimeConfig media_runtime_config(const Env& env, const fs::path& data_dir) {
  MediaRuntimeConfig config;
  config.port = static_cast<uint16_t>(
      env::clamped_int(env, "SIVO_MEDIA_RUNTIME_PORT", kDefaultMediaRuntimePort, 1, 65535));
  if (auto given = env::non_blank(env, "SIVO_SD_SERVER_BIN"))
    config.executable = fs::path(*given);
  else
    config.executable = own_executable_folder() / "sd-server";
  config.log_file = (data_dir.empty() ? fs::path(".") : data_dir) / "logs" / "media-runtime.log";
  config.data_dir = data_dir;
  return config;
}

uint64_t media_runtime_threads(unsigned usable) {
  const uint64_t cores = std::max(usable, 1u);
  const uint64_t t = cores * 3 / 4;
  return t < 3 ? std::min<uint64_t>(2, cores) : t;
}

uint64_t media_runtime_threads() { return media_runtime_threads(usable_cores()); }

bool media_runtime_loads_model(std::string_view file_name) { return !is_ltx_model(file_name); }

Result<std::vector<std::string>> media_runtime_args(const fs::path& model, uint16_t port,
                                                    const ModelDirs& dirs,
                                                    const std::vector<lanes::GpuInfo>& gpus, const Env& env) {
  std::vector<std::string> args{"--listen-ip",
                                "127.0.0.1",
                                "--listen-port",
                                std::to_string(port),
                                "--threads",
                                std::to_string(media_runtime_threads()),
                                "--disable-image-metadata"};
  const std::string name = lower_name(model);
  auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  auto companion = [&](std::vector<std::string> keywords) {
    return find_media_companion(dirs, keywords, gpus);
  };
  if (!media_runtime_loads_model(name)) {
    return std::unexpected(Error{
        "Selected LTX video model needs its Gemma text encoder and LTX companions, which this node's media "
        "runtime does not load; choose a Wan model."});
  }
  if (is_wan_model(name)) {
    // The text encoder: a UMT5-XXL file the runtime reads (GGUF, or FP16 safetensors), FP16 first,
    // then Q8, then the rest, each in media file order.
    std::optional<fs::path> encoder;
    for (const fs::path& d : dirs) {
      std::error_code ec;
      for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry;
        if (!it->is_regular_file(entry)) continue;
        const std::string n = lower_name(it->path());
        const bool fits =
            n.find("umt5") != std::string::npos && n.find("xxl") != std::string::npos &&
            (n.ends_with(".gguf") || (n.ends_with(".safetensors") && n.find("fp16") != std::string::npos));
        if (!fits) continue;
        if (!encoder || media_encoder_sort_key(it->path(), gpus) < media_encoder_sort_key(*encoder, gpus))
          encoder = it->path();
      }
    }
    if (!encoder)
      return std::unexpected(
          Error{"Selected Wan video model needs a native-compatible UMT5-XXL FP16 safetensors or GGUF text "
                "encoder in the "
                "Sivo models directory. Comfy FP8-scaled encoders are not compatible with the bundled native "
                "runtime."});
    // The low-noise expert by the family's rule, and by the names the VRAM swap knows too.
    const bool low = is_wan_i2v_14b_low_noise_model(name) || is_wan_i2v_lownoise_model(name);
    auto vae = find_media_model_by_name(dirs, low ? "wan_2.1_vae.safetensors" : "wan2.2_vae.safetensors");
    if (!vae) vae = companion({"wan", "vae"});
    if (!vae)
      return std::unexpected(
          Error{"Selected Wan video model needs its Wan VAE in the Sivo models directory."});
    add({"--diffusion-model", model.string(), "--t5xxl", encoder->string(), "--vae", vae->string()});
    if (low) {
      std::optional<fs::path> high;
      const std::string file = model.filename().string();
      const std::string lower = lower_name(model.filename());
      for (auto [from, to] : {std::pair{"low_noise", "high_noise"}, std::pair{"low-noise", "high-noise"},
                              std::pair{"lownoise", "HighNoise"}, std::pair{"low", "high"}}) {
        const size_t at = lower.find(from);
        if (at == std::string::npos) continue;
        high = find_media_model_by_name(
            dirs, file.substr(0, at) + to + file.substr(at + std::string_view(from).size()));
        break;
      }
      if (!high) high = companion({"wan2.2", "i2v", "14b", "high", "noise"});
      if (!high)
        return std::unexpected(
            Error{"Selected native Wan 2.2 I2V 14B low-noise model needs its matching high-noise model in "
                  "Sivo media "
                  "storage."});
      add({"--high-noise-diffusion-model", high->string(), "--offload-to-cpu"});
    }
    return args;
  }
  if (is_z_image_model(name)) {
    auto qwen = companion({"z_image", "qwen3"});
    if (!qwen) qwen = companion({"qwen3", "4b", "instruct", "2507"});
    if (!qwen)
      return std::unexpected(
          Error{"Selected Z-Image model needs its Qwen3 4B text encoder in the Sivo models directory."});
    auto vae = find_media_model_by_name(dirs, "z_image_vae.safetensors");
    if (!vae) vae = companion({"z_image", "vae"});
    if (!vae)
      return std::unexpected(
          Error{"Selected Z-Image model needs z_image_vae.safetensors in the Sivo models directory."});
    add({"--diffusion-model", model.string(), "--llm", qwen->string(), "--vae", vae->string()});
  } else {
    add({"--model", model.string()});
  }
  if (name.find("sdxs") != std::string::npos) add({"--diffusion-fa"});
  if (is_sdxl_family_model(name)) add({"--force-sdxl-vae-conv-scale"});
  if (is_sdxl_fast_gguf_model(name)) {
    std::optional<fs::path> vae;
    std::vector<fs::path> folders{model.parent_path()};
    for (const fs::path& d : dirs)
      if (std::find(folders.begin(), folders.end(), d) == folders.end()) folders.push_back(d);
    for (const fs::path& d : folders) {
      std::error_code ec;
      if (fs::is_regular_file(d / "vae.safetensors", ec)) {
        vae = d / "vae.safetensors";
        break;
      }
    }
    if (vae) add({"--vae", vae->string()});
    add({"--diffusion-fa"});
    if (!env::only_one(env, "SIVO_MEDIA_FORCE_CPU")) add({"--vae-tiling", "--vae-tile-size", "32x32"});
  }
  if (is_z_image_model(name)) {
    add({"--diffusion-fa", "--vae-conv-direct", "--flow-shift", "2", "--rng", "cpu"});
  } else if (is_sdxl_fast_checkpoint(name) ||
             (name.ends_with(".gguf") && name.find(".native.") != std::string::npos &&
              (name.find("realvis") != std::string::npos || name.find("segmind") != std::string::npos) &&
              (name.find("lightning") != std::string::npos || name.find("turbo") != std::string::npos))) {
    add({"--diffusion-fa", "--vae-tiling", "--vae-tile-size", "32x32"});
  }
  static constexpr std::string_view kPhotorealBases[] = {
      "realvis",   "juggernaut", "epicrealism",        "dreamshaper-xl",
      "sdxl_base", "sd_xl_base", "stable-diffusion-xl"};
  const bool photoreal_base =
      name.ends_with(".gguf") && name.find("lightning") == std::string::npos &&
      name.find("turbo") == std::string::npos &&
      std::any_of(std::begin(kPhotorealBases), std::end(kPhotorealBases),
                  [&](std::string_view k) { return name.find(k) != std::string::npos; });
  if (photoreal_base) {
    auto clip_l = companion({"clip_l"});
    if (!clip_l) clip_l = companion({"clip", "l"});
    if (!clip_l)
      return std::unexpected(
          Error{"Selected SDXL native model needs a companion clip_l encoder in the models directory."});
    auto clip_g = companion({"clip_g"});
    if (!clip_g) clip_g = companion({"clip", "g"});
    if (!clip_g)
      return std::unexpected(
          Error{"Selected SDXL native model needs a companion clip_g encoder in the models directory."});
    auto vae = companion({"vae"});
    if (!vae)
      return std::unexpected(
          Error{"Selected SDXL native model needs a companion VAE in the models directory."});
    add({"--clip_l", clip_l->string(), "--clip_g", clip_g->string(), "--vae", vae->string()});
  }
  return args;
}

bool probe_media_runtime_port(uint16_t port, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !wait_fd(fd.get(), POLLOUT, timeout)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  const std::string request =
      fmt::format("GET /sdapi/v1/options HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  if (!wait_fd(fd.get(), POLLOUT, std::chrono::milliseconds(500)) ||
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  if (!wait_fd(fd.get(), POLLIN, std::max(timeout, std::chrono::milliseconds(300)))) return false;
  char head[64];
  const ssize_t got = ::recv(fd.get(), head, sizeof head, 0);
  if (got <= 0) return false;
  const std::string_view reply(head, static_cast<size_t>(got));
  if (!text::is_valid_utf8(reply)) return false;
  return reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200");
}

Result<fs::path> MediaRuntime::launch(const fs::path& model, const ModelDirs& dirs,
                                      const std::vector<lanes::GpuInfo>& gpus, const Env& env,
                                      const std::optional<std::string>& cuda_devices) {
  stop_child();
  kill_port_processes();
  std::error_code ec;
  if (!fs::is_regular_file(config_.executable, ec))
    return std::unexpected(Error{"sd-server binary not found at: " + config_.executable.string()});
  auto args = media_runtime_args(model, config_.port, dirs, gpus, env);
  if (!args) return std::unexpected(args.error());
  fs::create_directories(config_.log_file.parent_path(), ec);
  if (ec) return std::unexpected(Error{"Failed to create media runtime log directory: " + ec.message()});
  ChildSpec spec;
  spec.program = config_.executable;
  spec.args = std::move(*args);
  spec.working_dir = config_.executable.parent_path();
  spec.allow_listed_env = true;
  spec.env["CUDA_DEVICE_ORDER"] = "PCI_BUS_ID";
  if (cuda_devices) spec.env["CUDA_VISIBLE_DEVICES"] = *cuda_devices;
  spec.stderr_file = config_.log_file;
  log::err("[Sivo] media runtime log: " + config_.log_file.string());
  auto child = ChildProcess::spawn(spec);
  if (!child) return std::unexpected(Error{"Failed to spawn sd-server: " + child.error().message});
  // Only a runtime this node started is ever ended by it (kill_port_processes).
  if (!config_.data_dir.empty()) lanes::StartedEngineRecord(config_.data_dir).note((*child)->pid());
  std::lock_guard lock(mutex_);
  child_ = std::move(*child);
  model_ = model;
  return model;
}

void MediaRuntime::stop_child() {
  std::unique_ptr<ChildProcess> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(child_);
    model_.reset();
  }
  if (child) child->kill_and_wait();
}

bool MediaRuntime::child_alive() {
  std::lock_guard lock(mutex_);
  if (!child_) return false;
  if (child_->try_wait()) {
    child_.reset();
    model_.reset();
    return false;
  }
  return true;
}

bool MediaRuntime::is_up() {
  if (child_alive()) return true;
  return probe_media_runtime_port(config_.port, std::chrono::milliseconds(300));
}

bool MediaRuntime::serves_model(const fs::path& model) {
  std::lock_guard lock(mutex_);
  return model_ && canonical_or_same(*model_) == canonical_or_same(model);
}

std::optional<fs::path> MediaRuntime::model_path() {
  std::lock_guard lock(mutex_);
  return model_;
}

std::vector<pid_t> MediaRuntime::find_pids() const {
  std::vector<pid_t> found;
  const fs::path candidate = canonical_or_same(config_.executable);
  const std::string port = std::to_string(config_.port);
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid_text = it->path().filename().string();
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    const auto cmdline = read_whole_file(it->path() / "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::vector<std::string> argv;
    for (size_t start = 0; start < cmdline->size();) {
      const size_t zero = cmdline->find('\0', start);
      argv.push_back(cmdline->substr(start, zero == std::string::npos ? std::string::npos : zero - start));
      if (zero == std::string::npos) break;
      start = zero + 1;
    }
    // Our executable runs the process itself, or an interpreter runs it as its script.
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    bool ours = !link_ec && canonical_or_same(exe) == candidate;
    for (size_t i = 0; !ours && i < std::min<size_t>(argv.size(), 2); ++i)
      ours = !argv[i].empty() && canonical_or_same(argv[i]) == candidate;
    if (!ours) continue;
    bool on_port = false;
    for (size_t i = 0; i < argv.size(); ++i)
      if ((argv[i] == "--listen-port" && i + 1 < argv.size() && argv[i + 1] == port) ||
          argv[i] == "--listen-port=" + port)
        on_port = true;
    if (on_port) found.push_back(static_cast<pid_t>(std::stol(pid_text)));
  }
  return found;
}

size_t MediaRuntime::kill_port_processes() const {
  size_t killed = 0;
  // Another node's runtime of the same program on the same port (another user's, another
  // container's) is left running: only a child this node started and recorded is ended.
  const lanes::StartedEngineRecord record(config_.data_dir);
  for (pid_t pid : find_pids()) {
    if (auto why = lanes::why_not_our_child(pid, record)) {
      log::out(fmt::format("[Sivo] leaving the media runtime on port {} (pid {}) running: {}", config_.port, pid,
                           *why));
      continue;
    }
    const pid_t group = ::getpgid(pid);
    const int done = group == pid ? ::kill(-pid, SIGKILL) : ::kill(pid, SIGKILL);
    if (done == 0) ++killed;
  }
  return killed;
}

}  // namespace sivo::media
