// Request telemetry of traced model calls: one record per call with the request's sizes, the
// model, the outcome and its error class, printed as one "[ReqTelemetry]" line and appended as one
// JSON line to `request_log.jsonl` in the data folder's `telemetry` folder, which is rotated to a
// single older copy once it passes 64 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::providers {

struct RequestLogRecord {
  std::string err_class;
  uint64_t latency_ms = 0;
  uint64_t max_tokens = 0;
  uint64_t messages_bytes = 0;
  std::string model;
  uint64_t out_bytes = 0;
  std::string phase;
  std::string status;
  uint64_t system_bytes = 0;
  uint64_t tool_count = 0;
  uint64_t tool_schema_bytes = 0;
  uint64_t total_bytes = 0;
};

// The class of a failure by words of its text (ASCII case ignored), first match of a fixed list;
// "other" when none matches.
std::string classify_request_error(std::string_view error);

// True when the model reference goes to Ollama: its provider part is "ollama" (every reference
// without a slash), or its model part holds ':' and does not end in ".gguf".
bool is_ollama_style_model(std::string_view model);

// The request's part of the record: sizes, counts, output limit and phase, for the call's model.
RequestLogRecord measure_request(const nlohmann::json& request, std::string_view model, const Env& env);

// The record as one JSON object, keys in ascending order.
nlohmann::json request_log_json(const RequestLogRecord& record);
// "[ReqTelemetry] model=... out_kb=..." (sizes in whole KiB, an empty phase or class as "-").
std::string request_telemetry_line(const RequestLogRecord& record);

// SIVO_REQUEST_TELEMETRY_FILE: off only for the trimmed values "0", "false", "no" and "off"
// (case counts); the value is never used as a path.
bool request_log_file_enabled(const Env& env);

// The request log file of one data folder. One lock serialises the size check, the rotation and
// the append, so lines never interleave. The application state holds one; tests build their own.
class RequestLog {
 public:
  static constexpr uint64_t kRotateAboveBytes = 64ull * 1024 * 1024;

  explicit RequestLog(std::filesystem::path data_dir) : folder_(std::move(data_dir) / "telemetry") {}

  // Appends the record as one line; every failure (folder, rename, open, write) is ignored.
  void append(const RequestLogRecord& record);
  std::filesystem::path file() const { return folder_ / "request_log.jsonl"; }

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
};

}  // namespace sivo::providers
