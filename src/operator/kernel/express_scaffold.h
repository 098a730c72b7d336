// The vetted Express scaffold a task that needs a server starts from: a minimal package.json and a
// server.js beside the page, its routes taken from the task (stubs for the routes it names, or
// working list/add/delete routes for the resource it names), and the note that tells the model
// what is already there. A file already in the folder is never overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

// The package.json the scaffold writes (158 bytes).
std::string_view express_package_json();
// The server.js of the task: the vetted template with the task's routes block.
std::string express_server_js(std::string_view goal);

// Writes what the folder lacks of the scaffold; the note for the goal message when something was
// written, none otherwise.
std::optional<std::string> seed_express_scaffold(const std::filesystem::path& folder, std::string_view goal);

}  // namespace sivo::operator_::kernel
