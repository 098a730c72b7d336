// Fuzzes the tool-call parser on model-written text, and the JSON repair it falls back on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json.h"
#include "providers/json_repair.h"
#include "tools/tool_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  for (const auto& call : sivo::tools::parse_tool_calls(reply)) (void)sivo::dump_json(call.args);
  (void)sivo::providers::repair_model_json(reply);
  (void)sivo::providers::extract_content_string(reply);
  return 0;
}
