// The Sivolith family's release cards (one per size class: naming, lineage, licence note, quant
// files, hardware, known weaknesses, scaffold compatibility), its upgrade path and adapter policy,
// from a compiled-in registry marked with what this device has installed and runs; and the
// family's behaviour contract for machines and for people. GET /api/sivolith/release and GET
// /api/sivolith/contract serve them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// The release registry document validated; or the first failure's message.
std::variant<nlohmann::json, std::string> parse_sivolith_release_registry(std::string_view text);
// The compiled-in registry, parsed and validated on every call (it always validates).
nlohmann::json load_sivolith_release_registry();

// The release answer for the installed model keys and the model the device runs now (none or a
// key of nothing: no current core).
nlohmann::json sivolith_release_answer(const nlohmann::json& registry, const std::set<std::string>& installed_keys,
                                       std::optional<std::string_view> current_model);
// The compiled-in Markdown form of the behaviour contract.
std::string_view sivolith_contract_markdown();

boost::asio::awaitable<http::Response> get_sivolith_release(http::Request& request, const ModelsDeps& deps);
boost::asio::awaitable<http::Response> get_sivolith_contract(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
