// A request that says its JSON config must define a port often gets a config that holds the port
// only nested ("server": {"port": 8080}) or quoted ("port": "8080"), so whatever reads the
// top-level integer finds nothing. After the run the required value is made directly reachable by
// an additive edit of the text: a top-level key copied from the application section, or the quoted
// number unquoted. Nothing the file held is lost: the edit is written only when the old document's
// every top-level value is still there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::contracts {

// The last path component of the first token naming a ".json" file, as written; nothing without one.
std::optional<std::string> config_file_name(std::string_view request);
// The known keys ("port") the request requires: a whole-word mention with a requirement word
// ("must", "include", "with a", ...) in the 64 bytes before it.
std::vector<std::string> required_config_keys(std::string_view request);

struct SurfacedConfig {
  std::string text;                // the edited document
  std::vector<std::string> notes;  // "port", or "port (coerced string→int)"
};
// The document with each required key made a valid top-level integer where that can be done
// additively, once the edit keeps every old value; nothing when no edit is made or it fails that
// check.
std::optional<SurfacedConfig> surface_required_keys(std::string_view document,
                                                     const std::vector<std::string>& required);

// The check after a run: the named config among the changed files, edited and written when a
// required key is missing or quoted at its top level; the file is added to `files_changed` and the
// label returned. Nothing (and nothing written) when any condition is unmet.
std::optional<std::string> run_config_intent_check(std::string_view request,
                                                   std::vector<std::string>& files_changed);

}  // namespace sivo::operator_::contracts
