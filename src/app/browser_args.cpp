#include "app/browser_args.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::app {
namespace {
constexpr std::string_view kMediaSwitch = "--auto-accept-camera-and-microphone-capture";
constexpr std::string_view kGpuSwitches = " --disable-gpu --disable-software-rasterizer";
}  // namespace

bool is_virtual_machine_model(std::string_view machine_model) {
  const std::string lower = text::ascii_lower(machine_model);
  for (std::string_view marker : {"virtual", "vmware", "qemu", "kvm", "bochs", "xen", "hyperv"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string prepare_browser_arguments(std::string_view current, bool virtual_machine) {
  // A value that is not valid UTF-8 counts as unset: the web view would not read it either.
  std::string out = text::is_valid_utf8(current) ? std::string(current) : std::string();
  if (out.find(kMediaSwitch) == std::string::npos) {
    if (!out.empty()) out += ' ';
    out += kMediaSwitch;
  }
  if (virtual_machine) out += kGpuSwitches;
  return out;
}

std::string read_machine_model() {
  std::string model;
  for (const char* file : {"/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/product_name",
                           "/sys/class/dmi/id/product_version"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!model.empty()) model += ' ';
    model += text::trim(ss.str());
  }
  return text::lossy_utf8(model);
}

void prepare_browser_environment() {
  const auto current = ProcessEnv::instance().get(kBrowserArgsVariable).value_or("");
  const bool vm = is_virtual_machine_model(read_machine_model());
  const std::string prepared = prepare_browser_arguments(current, vm);
  if (vm) log::err("[Sivo] VM detected - disabling GPU acceleration for WebView2");
  if (::setenv(kBrowserArgsVariable, prepared.c_str(), 1) != 0)
    throw std::runtime_error("failed to set WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
}

}  // namespace sivo::app
