// The kernel's ports as a test scripts them, for one run in a fresh folder: the run's events go to
// a sender of the given size, the ports read the test's environment, and every event the run
// stores is kept in `stored`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/testing/temp_dir.h"
#include "operator/kernel/kernel_ports.h"
#include "operator/run/run_context.h"
#include "operator/testing/scripted_kernel_ports.h"
#include "operator/testing/scripted_run_records.h"

namespace sivo::operator_::testing {

// A write_file call as the executor makes it: the file at the call's "path" (its folders made
// first) holds the call's "content", and the run records the write. Returns the bytes written.
inline size_t write_as_executor(RunContext& run, const nlohmann::json& args) {
  const std::string path = args["path"].get<std::string>();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string content = args["content"].get<std::string>();
  std::ofstream(path) << content;
  run.written_files.add(path);
  return content.size();
}

struct KernelRunKit {
  KernelRunKit(const std::string& request, size_t event_capacity)
      : run(make_run_context(kOwnerAccountId, request)) {
    run->events = std::make_shared<RunEventSender>(event_capacity);
    ports.env = &env;
    script_run_records(ports).store_event = [this](const nlohmann::json& e) { stored.push_back(e); };
  }

  sivo::testing::TempDir dir;
  MapEnv env;
  kernel::KernelPorts ports;
  KernelScript& scripted = script_kernel_ports(ports);
  std::shared_ptr<RunContext> run;
  std::vector<nlohmann::json> stored;
};

}  // namespace sivo::operator_::testing
