#include "chat/tools/chat_tool_schemas.h"

#include <string>

namespace sivo::chat::tools {

nlohmann::json chat_tool_schema(std::string_view name, std::string_view description,
                                const std::vector<ChatToolParam>& properties,
                                const std::vector<std::string_view>& required) {
  nlohmann::json props = nlohmann::json::object();
  for (const auto& p : properties) {
    props[std::string(p.name)] = {{"type", std::string(p.type)}, {"description", std::string(p.description)}};
  }
  nlohmann::json req = nlohmann::json::array();
  for (auto r : required) req.push_back(std::string(r));
  return {{"name", std::string(name)},
          {"description", std::string(description)},
          {"input_schema", {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}}}};
}

nlohmann::json build_chat_tool_schemas() {
  nlohmann::json list = nlohmann::json::array();
  list.push_back(chat_tool_schema(
      "record_capability_gap",
      "Write down something you cannot do yet. Call this the MOMENT you conclude Sivo is not capable enough to do "
      "what the person asked, before you tell them you cannot. Saying you cannot and stopping loses the matter; "
      "recording it puts the job of adding the ability on record, so the second time it comes up Sivo works on "
      "itself.",
      {{"app", "string", "Which part of Sivo is missing it, e.g. notes, browser, world-lab."},
       {"missing_capability", "string", "The missing ability in a few plain words."},
       {"goal", "string", "What you were trying to do when you ran out of road."},
       {"evidence", "string", "What you checked that shows it is missing."}},
      {"app", "missing_capability"}));
  list.push_back(chat_tool_schema(
      "system_status",
      "Read your OWN live state - the running model name, tools you have, operator/queue/lane/disk. Call this "
      "instead of guessing or reciting a canned block. Never claim a limitation without reading this first.",
      {}, {}));
  list.push_back(chat_tool_schema("recall_memory",
                                  "Search your durable memory for something the user told you or you saved "
                                  "earlier. Use it before saying you don't know or can't recall.",
                                  {{"query", "string", "What to look up (a topic, a fact, a name)."}}, {"query"}));
  list.push_back(chat_tool_schema(
      "remember_fact",
      "Save a durable fact the user stated (a preference, a name, a detail) so you recall it in future turns.",
      {{"fact", "string", "The fact to remember, in a short sentence."}}, {"fact"}));
  list.push_back(chat_tool_schema(
      "set_timer",
      "Create a timer or reminder. Work the moment out yourself from what the person said and the current time "
      "you were given, and hand it over as numbers: a delay in seconds (due_in_secs), or a local clock time (at) "
      "as YYYY-MM-DD HH:MM.",
      {{"label", "string", "What the reminder is for, in the person's words."},
       {"due_in_secs", "integer", "Seconds from now until it fires - for a delay (ten minutes is 600)."},
       {"at", "string", "The local clock time it fires, as YYYY-MM-DD HH:MM - for a named time."}},
      {"label"}));
  list.push_back(chat_tool_schema(
      "web_search",
      "Look up a current, external, or source-backed fact on the web. Compose your answer ONLY from what the "
      "results actually say and cite the source; if the results don't contain it, say so - never invent a "
      "figure.",
      {{"query", "string",
        "A context-aware search query (resolve typos and pronouns from the conversation first)."}},
      {"query"}));
  list.push_back(chat_tool_schema(
      "generate_image",
      "Make an image from a prompt YOU compose from the user's request. Write a full, vivid prompt - never send "
      "an empty or one-word prompt.",
      {{"prompt", "string", "The full image prompt you composed from the user's request."}}, {"prompt"}));
  list.push_back(chat_tool_schema(
      "read_self_source",
      "Read your OWN source code to quote or analyze how you work. Use it instead of claiming you have no access "
      "to your implementation.",
      {{"path", "string", "Repo-relative path or a symbol/topic to locate in your source."}}, {"path"}));
  list.push_back(chat_tool_schema(
      "audit_live_ui",
      "Open a page that is RUNNING and look at it - including your own interface - and report what is actually "
      "on screen: the title, the visible controls, whether it rendered blank, and any console errors. Use it "
      "when asked what your UI looks like, whether something is broken on screen, or to check your own work in "
      "the live app instead of guessing.",
      {{"url", "string", "Local URL to open; omit for your own interface."}}, {}));
  list.push_back(chat_tool_schema(
      "watch_video",
      "Actually watch an online video and read what is said or sung in it. Give a link, or just a title/artist "
      "you name yourself - Sivo finds it, samples frames, views them, and pulls the video's own captions. For a "
      "song those captions ARE the lyrics: use this instead of reciting lyrics from memory, and use it before "
      "giving an opinion on a video. Report only what comes back; if it says the picture could not be seen, say "
      "that.",
      {{"source", "string",
        "A video URL, or the title and artist to search for (e.g. \"Never Gonna Give You Up Rick Astley\")."}},
      {"source"}));
  list.push_back(chat_tool_schema(
      "operator_status",
      "Read the live state of an operator run - its steps, current action, and status - so you can watch and "
      "report progress instead of dispatching blind.",
      {{"run_id", "string", "Optional run id; omit for the current/most-recent run."}}, {}));
  list.push_back(chat_tool_schema(
      "calculate",
      "Work out a number exactly instead of doing arithmetic in your head: sums, tips, percentages, splits, unit "
      "conversions (you supply the factor). Give one arithmetic expression using digits and + - * / % ^ ( ). For "
      "15 percent of 80 write 80*0.15.",
      {{"expression", "string", "The arithmetic to evaluate, e.g. \"48.50*0.20\" or \"(120+45)/4\"."}},
      {"expression"}));
  list.push_back(chat_tool_schema(
      "random_number",
      "A genuinely random whole number when the person wants chance decided - a coin (1 to 2), a die (1 to 6), "
      "a pick from a range. Never invent a random result yourself.",
      {{"min", "integer", "Lowest value, inclusive (default 1)."},
       {"max", "integer", "Highest value, inclusive (default 100)."}},
      {}));
  list.push_back(chat_tool_schema(
      "date_offset",
      "The calendar date and weekday a number of days from today, on this device's clock. Use it for 'what date "
      "is 45 days from now' or 'how many days until' style questions: pass the day count (negative for the past) "
      "and read the date back.",
      {{"days", "integer", "Days from today; 0 is today, negative is in the past."}}, {"days"}));
  return list;
}

nlohmann::json chat_tool_summaries(const nlohmann::json& tools) {
  nlohmann::json out = nlohmann::json::array();
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    auto desc = tool.find("description");
    std::string description = (desc != tool.end() && desc->is_string()) ? desc->get<std::string>() : "";
    out.push_back({{"name", *name}, {"description", std::move(description)}});
  }
  return out;
}

}  // namespace sivo::chat::tools
