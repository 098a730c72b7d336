// The small shared steps of the page builds: text searches, the page read and written whole, a progress line
// to the panel, the run's cancel, and a list joined for a message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/finish_within.h"
#include "core/whole_file.h"
#include "operator/builder/web_repair.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::builder::page_io {

using ::sivo::operator_::contains;
using ::sivo::operator_::contains_any;

inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  return read_whole_file(path);
}

inline bool write_text(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

inline void thinking(WebRepairPorts& ports, std::string label) {
  ports.emit(nlohmann::json{{"type", "op_thinking"}, {"label", std::move(label)}});
}

inline bool cancelled(const WebRepairPorts& ports) { return ports.cancel && ports.cancel->is_cancelled(); }

using ::sivo::operator_::joined;

// A build that has no model for a role: "No {role} model is configured right now. Open Models: ..."
inline std::string no_model_configured_error(std::string_view role) {
  return "No " + std::string(role) +
         " model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
         "dashboard.html?tab=agents to choose a healthy model.";
}

// The page builds' bounded steps (a lane start, a model repair call) cannot be interrupted: they
// run on past their limit and their late result is dropped.
using ::sivo::finish_within;

// How every page the builds write by hand opens: the doctype, the English root, and the head's
// character set and phone-width viewport; the title and the rest of the head follow.
inline constexpr std::string_view kPageOpening =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

}  // namespace sivo::operator_::builder::page_io
