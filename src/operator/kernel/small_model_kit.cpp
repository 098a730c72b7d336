#include "operator/kernel/small_model_kit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <set>
#include <string_view>

#include "core/text.h"

namespace sivo::operator_::kernel {

namespace {

using nlohmann::json;

// What no page but a copy of the worked example, or of its script, holds: its control and the
// statement that switches its state (a counter that switches on and off still "does something"
// when clicked, so no browser look tells it from a counter).
constexpr std::array<std::string_view, 2> kExampleMarks = {"id=\"lamp-button\"", "on = !on"};

// The text up to and including its first sentence's stop (". " or the end).
std::string first_sentence(std::string_view text) {
  const size_t stop = text.find(". ");
  return std::string(text::trim(stop == std::string_view::npos ? text : text.substr(0, stop + 1)));
}

void shorten_schema(json& schema) {
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return;
  for (auto& [name, property] : schema["properties"].items())
    if (property.is_object() && property.value("description", json()).is_string())
      property["description"] = first_sentence(property["description"].get<std::string>());
}

bool ends_with_page(const std::filesystem::path& file) {
  const std::string ext = text::ascii_lower(file.extension().string());
  return ext == ".html" || ext == ".htm";
}

}  // namespace

std::optional<std::string> example_page_copy_refusal(std::string_view tool, const json& args) {
  if (tool != "write_file" || !args.is_object() || !args.value("content", json()).is_string())
    return std::nullopt;
  const std::string& content = args["content"].get_ref<const std::string&>();
  // What was copied is named, so the next write can leave exactly that out.
  std::string copied;
  for (std::string_view mark : kExampleMarks)
    if (content.find(mark) != std::string::npos) copied += (copied.empty() ? "`" : " and `") + std::string(mark) + "`";
  if (copied.empty()) return std::nullopt;
  return "Error: refused: this content is the example page from your instructions (the lamp) or its script, not "
         "the page the goal asks for: it holds the lamp's " +
         copied +
         ". Write the page the goal asks for, with its own elements, ids and a script that does what the goal "
         "asks.";
}

json small_model_tools(const json& tools, bool page) {
  static const std::set<std::string, std::less<>> kPage = {"write_file", "read_file", "str_replace",
                                                           "task_complete"};
  static const std::set<std::string, std::less<>> kOther = {"write_file", "read_file", "str_replace", "bash",
                                                            "task_complete"};
  const auto& kept = page ? kPage : kOther;
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const auto& def : tools) {
    if (!def.is_object() || !kept.contains(def.value("name", std::string()))) continue;
    json copy = def;
    if (copy.value("description", json()).is_string())
      copy["description"] = first_sentence(copy["description"].get<std::string>());
    if (copy.contains("input_schema")) shorten_schema(copy["input_schema"]);
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::string> script_element_ids(std::string_view script) {
  static const std::regex kId(R"re((?:getElementById\(\s*|querySelector(?:All)?\(\s*)["'`]#?([A-Za-z][\w-]*)["'`])re");
  std::vector<std::string> out;
  const std::string text(script);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kId); it != std::sregex_iterator(); ++it)
    if (std::ranges::find(out, (*it)[1].str()) == out.end() && out.size() < 12) out.push_back((*it)[1].str());
  return out;
}

std::string small_model_system_text(const std::optional<std::filesystem::path>& file, const PageScripts& scripts) {
  std::string out =
      "You finish a task on this computer with tools. Each turn, call exactly one tool with real values "
      "in its arguments. A refused or failed call tells you what was wrong and what would pass: change "
      "your call to that, and never send the same call again.";
  if (file && ends_with_page(*file)) {
    const std::string name = file->filename().string();
    const json example = {
        {"name", "write_file"},
        {"args", {{"path", "lamp.html"}, {"content", std::string(kSmallModelExamplePage)}}}};
    if (scripts.names.empty()) {
      out += fmt::format(
          "\n\nMake {0} as ONE complete HTML file with write_file: its content starts with <!doctype html>, "
          "ends with </html>, and holds its CSS in <style> and its JavaScript in <script>. Write no other "
          "file. Its body holds every element the script uses, each with that id, before the <script>; no two "
          "elements share an id, and each button does what the goal asks when it is clicked.\n\nAn example of "
          "a call with real arguments, for another goal (\"Make a page with a button that switches a lamp on "
          "and off.\"):\n{1}\n\nWhen the file is written, call task_complete {{\"summary\": \"one sentence "
          "saying what was made\"}}; the page is checked before it is accepted.",
          name, example.dump());
      return out;
    }
    // The page's script is a file made already: the page loads it and holds the elements of the ids
    // it uses, and the example loads its own script the same way. Given no example page there,
    // SmolLM2-1.7B called task_complete and never wrote the page.
    std::string page(kSmallModelExamplePage);
    const size_t open = page.find("<script>"), close = page.find("</script>");
    page.replace(open, close + 9 - open, "<script src=\"lamp.js\"></script>");
    const json loading = {{"name", "write_file"}, {"args", {{"path", "lamp.html"}, {"content", page}}}};
    std::string tags, ids;
    for (const std::string& script : scripts.names)
      tags += fmt::format("{}<script src=\"{}\"></script>", tags.empty() ? "" : " ", script);
    for (const std::string& id : scripts.ids) ids += fmt::format("{}id=\"{}\"", ids.empty() ? "" : ", ", id);
    out += fmt::format(
        "\n\nMake {0} as ONE complete HTML file with write_file: its content starts with <!doctype html>, "
        "ends with </html>, and holds its CSS in <style>. Its script is made already and shown in the goal: "
        "load it with {1} as the last element of the body, and write no script of your own and no other "
        "file. The body holds every element that script uses, each once with the id the script gives it{2}, "
        "and each button does what the goal asks when it is clicked.\n\nAn example of a call with real "
        "arguments, for another goal (\"Make a page with a button that switches a lamp on and off.\", its "
        "script in lamp.js); use the ids of your own script, not these:\n{3}\n\nWhen the file is written, call "
        "task_complete {{\"summary\": \"one sentence saying what was made\"}}; the page is checked before it "
        "is accepted.",
        name, tags, ids.empty() ? "" : " (" + ids + ")", loading.dump());
  } else if (file) {
    out += fmt::format(
        "\n\nWrite the complete {0} with write_file, or change it with str_replace on text you read with "
        "read_file. An example of a call: read_file {{\"path\": \"{0}\"}}. When it is done, call "
        "task_complete {{\"summary\": \"one sentence saying what was made\"}}.",
        file->filename().string());
  } else {
    out +=
        "\n\nAn example of a call: bash {\"command\": \"ls\"}. When it is done, call task_complete "
        "{\"summary\": \"one sentence saying what was done\"}.";
  }
  return out;
}

}  // namespace sivo::operator_::kernel
