// Which flags the engine build understands, learned from its own --help text and cached per
// executable and flag for the life of the process, and the optional accelerations a launch adds
// when the engine has them (reasoning off, prompt-cache reuse, context checkpoints, n-gram
// speculative decoding) with the report of the optional features it lacks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::lanes {

// True when some white-space token of the help text, trimmed of ( ) , ; [ ], equals the flag.
bool help_text_lists_flag(std::string_view help, std::string_view flag);
bool engine_supports_flag(const std::filesystem::path& executable, std::string_view flag);
void reset_engine_flag_cache_for_tests();

// The optional features the last launch found missing, as "{description} ({flag})".
std::vector<std::string> engine_missing_features();

using FlagProbe = std::function<bool(std::string_view)>;
// "--cache-reuse N" from the long_context_cache_reuse_tokens setting.
void append_cache_reuse(const std::optional<std::string>& setting, std::vector<std::string>& args);
// The feature report (replaces engine_missing_features), checkpoints and n-gram speculation.
void append_optional_features(const std::string& executable, const std::string& lane_name,
                              const std::optional<std::string>& ngram_setting, const FlagProbe& supports,
                              std::vector<std::string>& args, std::vector<std::string>& log,
                              std::vector<std::string>* missing_out = nullptr);

}  // namespace sivo::lanes
