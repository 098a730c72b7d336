// append_json_string: writes one JSON string (quoted and escaped) straight into a string, for hot
// answers assembled from constant runs (the health report), where building a value tree first
// costs more than the answer. Its text is byte for byte what dump_json writes for the same string.
#pragma once

#include <string>
#include <string_view>

namespace sivo {

// Appends `s` as a JSON string, exactly as dump_json writes it.
void append_json_string(std::string& out, std::string_view s);

}  // namespace sivo
