// The media runtime: the one sd-server child of this node on its loopback port, serving one model
// file. This object owns the child (launch, stop, liveness) and finds runtimes of our executable
// left on the port by an earlier run. Launches and stops block (spawn, kill, reap): call them from
// blocking work.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/env.h"
#include "core/result.h"
#include "lanes/gpu_selection.h"
#include "media/image/media_models.h"

namespace sivo::media {

inline constexpr uint16_t kDefaultMediaRuntimePort = 18092;

struct MediaRuntimeConfig {
  uint16_t port = kDefaultMediaRuntimePort;
  std::filesystem::path executable;  // the sd-server program
  std::filesystem::path log_file;    // its standard error, truncated at every launch
  std::filesystem::path data_dir;    // the node's, which keeps the record of the children it started
};

// SIVO_MEDIA_RUNTIME_PORT (default 18092); SIVO_SD_SERVER_BIN, else "sd-server" beside our own
// executable; <data>/logs/media-runtime.log.
MediaRuntimeConfig media_runtime_config(const Env& env, const std::filesystem::path& data_dir);

// "--threads" for a process that may use `usable` cores: three quarters of them, 2 where that
// gives fewer than 3, and never more than `usable` (at least 1).
uint64_t media_runtime_threads(unsigned usable);
// The same for the cores this process may use (its affinity and cgroup quota, core/usable_cores).
uint64_t media_runtime_threads();

// Whether this runtime can serve a model file of this name's family: every family but LTX, whose
// Gemma text encoder and LTX companions it does not load. `media_runtime_args` refuses exactly
// what this answers false for, so a caller choosing a model asks here first.
bool media_runtime_loads_model(std::string_view file_name);

// The runtime's arguments for a model: the listen address and threads, then the family's model
// and companion files and its memory flags. The error names the missing companion, or says the
// runtime does not load the family.
Result<std::vector<std::string>> media_runtime_args(const std::filesystem::path& model, uint16_t port,
                                                    const ModelDirs& dirs,
                                                    const std::vector<lanes::GpuInfo>& gpus, const Env& env);

// A raw "GET /sdapi/v1/options" that counts a reply beginning "HTTP/1.x 200" as up.
bool probe_media_runtime_port(uint16_t port, std::chrono::milliseconds timeout);

class MediaRuntime {
 public:
  explicit MediaRuntime(MediaRuntimeConfig config) : config_(std::move(config)) {}
  MediaRuntime(const MediaRuntime&) = delete;
  MediaRuntime& operator=(const MediaRuntime&) = delete;

  const MediaRuntimeConfig& config() const { return config_; }
  uint16_t port() const { return config_.port; }

  // Replaces whatever runs on the port by a fresh child serving `model`, given the GPUs of
  // `cuda_devices` as its CUDA_VISIBLE_DEVICES (none: the node's own value, unrestricted); does
  // not wait for it to answer. The error says which step failed ("sd-server binary not found at: ...").
  Result<std::filesystem::path> launch(const std::filesystem::path& model, const ModelDirs& dirs,
                                       const std::vector<lanes::GpuInfo>& gpus, const Env& env,
                                       const std::optional<std::string>& cuda_devices = std::nullopt);
  // Ends our child (its whole group) and forgets it.
  void stop_child();
  // Our child still runs (false once it has exited, or when there is none).
  bool child_alive();
  // Our child runs, or something answers the port.
  bool is_up();
  // Our child was launched with this model (paths compared after canonicalising).
  bool serves_model(const std::filesystem::path& model);
  std::optional<std::filesystem::path> model_path();

  // Processes of our executable listening on the port ("--listen-port <port>" in their arguments).
  std::vector<pid_t> find_pids() const;
  // Kills each of them that this node started (its record, its user, its network namespace),
  // with its group; how many were killed.
  size_t kill_port_processes() const;

 private:
  MediaRuntimeConfig config_;
  std::mutex mutex_;
  std::unique_ptr<ChildProcess> child_;
  std::optional<std::filesystem::path> model_;
};

}  // namespace sivo::media
