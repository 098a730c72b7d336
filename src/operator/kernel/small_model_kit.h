// What a small local model is sent instead of the whole kit: a few tools for the phase it is in
// with short schemas, and a short system text with one worked example of a call with real
// arguments. A page a single file holds is asked for as that one file. The whole kit (about 17
// tools and several thousand words of rules) fills most of a small model's window and its
// attention; these fit in a fraction of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// What the system text and tool list of a small model's turn may take together, in characters of
// the request's JSON (about a quarter of that in tokens on the SmolLM2 vocabulary).
inline constexpr size_t kSmallModelKitChars = 6000;

// The worked example the small model's page request carries: a whole page of another goal (a lamp
// switched on and off), whose script keeps its state in a variable and shows it in an element of
// its own id. A small model given only an edit as its example wrote a page with no control at all.
inline constexpr std::string_view kSmallModelExamplePage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Lamp</title>\n<style>\n"
    "body { font-family: sans-serif; margin: 2em; }\nbutton { font-size: 1.2em; padding: 0.4em 1em; }\n"
    "</style>\n</head>\n<body>\n<h1>Lamp</h1>\n<button id=\"lamp-button\">Switch</button>\n"
    "<p>The lamp is <span id=\"lamp-text\">off</span>.</p>\n<script>\nlet on = false;\n"
    "const text = document.getElementById(\"lamp-text\");\n"
    "document.getElementById(\"lamp-button\").addEventListener(\"click\", () => {\n  on = !on;\n"
    "  text.textContent = on ? \"on\" : \"off\";\n});\n</script>\n</body>\n</html>\n";

// The refusal of a write_file whose content is the worked example page copied (the example's own
// control in it), so a copy is never checked and shipped as the page the goal asked for. None for
// any other call.
std::optional<std::string> example_page_copy_refusal(std::string_view tool, const nlohmann::json& args);

// The turn's tools cut to the small model's kit: the file tools and task_complete for a page (the
// shell too for any other deliverable), each description cut to its first sentence and each
// property's to its first sentence. The tools are in the kernel's form (name, input_schema).
nlohmann::json small_model_tools(const nlohmann::json& tools, bool page);

// The script files made already beside a page (relative to it) and the element ids they use.
struct PageScripts {
  std::vector<std::string> names;
  std::vector<std::string> ids;
};

// The element ids a script looks up (getElementById, querySelector of an id), in order, once each,
// at most 12.
std::vector<std::string> script_element_ids(std::string_view script);

// The small model's system text for the run's deliverable `file` (none: a task with no file): what
// to make, as one complete file when it is a page, one call per turn, one worked example of a call
// with real arguments, and that a refused call says what would pass. A page whose scripts are made
// already loads them and holds the elements of their ids, in place of a script of its own; its
// example page loads its script the same way.
std::string small_model_system_text(const std::optional<std::filesystem::path>& file,
                                    const PageScripts& scripts = {});

}  // namespace sivo::operator_::kernel
