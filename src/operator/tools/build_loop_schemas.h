// The tool definitions the model-directed build loop sends with every model request, and the
// reference the tool gate reads for tool names and required properties.
#pragma once

#include <nlohmann/json.hpp>

namespace sivo::operator_ {

// The 14 build-loop tools in their fixed order (write_file, read_file, str_replace,
// replace_lines, insert_after_line, delete_lines, generate_image, generate_video, web_search,
// web_fetch, watch_video, learn_skill_from_video, drive_studio_app, run_and_verify), each
// {"name", "description", "input_schema": {"type": "object", "properties", ["required"],
// "additionalProperties": false}}. Built anew on each call.
nlohmann::json build_loop_tool_schemas();

// The tool gate's catalogue of the build-loop tool schemas.
nlohmann::json gate_prompt_catalogue();

}  // namespace sivo::operator_
