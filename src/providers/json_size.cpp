// JSON byte sizes.
#include "providers/json_size.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo::providers {

uint64_t json_byte_size(const nlohmann::json& value) { return dump_json(value).size(); }

}  // namespace sivo::providers
