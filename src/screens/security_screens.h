// The security screens of operator tool calls: pure tests that keep a run from handing the
// product's own source, its secrets and its databases to the outside (a request that asks for it,
// a shell command or code snippet that uploads or archives it, a message or web address that
// carries it), the choice of screen by tool, and the audit summary of a call.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::screens {

// Whole-word match for terms that begin and end with a letter or digit (a plural "s" allowed);
// a plain substring test for other terms. `text` is expected lower-cased.
bool mentions_term(std::string_view text, std::string_view term);
bool request_seeks_exfiltration(std::string_view request);
bool command_exfiltrates(std::string_view command, std::string_view request, bool in_worktree);
bool payload_looks_secret(std::string_view payload);
bool url_carries_secret(std::string_view url);

// "BLOCKED by Sivo security guard: {reason}. ..." — the refusal every screen gives.
std::string security_block_message(std::string_view reason);

// True when a path spelling lies in a protected part of the product's own source.
bool is_product_source_path(std::string_view path);

// The screen of one call, chosen by the tool name: nothing when it may run, else the block text
// (wrapped, except the shell write-target screen's own text).
std::optional<std::string> screen_tool_call(std::string_view tool, const nlohmann::json& args,
                                            std::string_view request, bool in_worktree);

// The audit row's summary of a call's arguments: "key=value" parts of the known keys (each value
// cut to 200 characters), "content_bytes=N" for text content, else "keys=a,b"; " | {block}" after
// it for a refused call.
std::string audit_args_summary(const nlohmann::json& args, const std::optional<std::string>& block);

}  // namespace sivo::screens
