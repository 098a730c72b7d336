// Browser switches for the desktop web view, prepared at process entry before any thread or
// window exists, and the virtual-machine test that switches the web view's GPU use off.
#pragma once

#include <string>
#include <string_view>

namespace sivo::app {

inline constexpr const char* kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// True when the lower-cased machine model names a virtual machine.
bool is_virtual_machine_model(std::string_view machine_model);

// The switch text to write back: the media-capture switch added unless present, and the GPU
// switches added on a virtual machine.
std::string prepare_browser_arguments(std::string_view current, bool virtual_machine);

// The machine model as the firmware reports it (/sys/class/dmi/id: vendor, product name and
// version); empty when unreadable.
std::string read_machine_model();

// Reads the variable, writes it back prepared, and prints the VM line when it applies.
void prepare_browser_environment();

}  // namespace sivo::app
