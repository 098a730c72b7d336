// Consent after untrusted content. Once a run has executed a tool that brings in content written
// by someone else (web pages, search results, browser pages, e-mail, MCP tools), that content may
// carry instructions to send the person's data away; from then on every call that could carry data
// out of the machine asks the person first. Outward here is wider than the messaging tools: a
// shell command that can reach the network and any URL that carries a query (data rides in it)
// are outward too. The run's flag is raised before the untrusted tool runs, so a tool that fails
// or is stopped half-way still counts, and it is never lowered.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_ {

struct RunContext;

// The tools whose only job is to send something out.
bool is_outward_tool(std::string_view tool);
// A shell command that names a program or form that reaches the network (curl, wget, ssh, nc,
// git push, /dev/tcp/ and the like), in any of its pipeline or list parts.
bool shell_command_reaches_network(std::string_view command);
// A URL argument ("url", "href", "link" or "endpoint") with a non-empty query.
bool call_url_carries_query(const nlohmann::json& args);

// The run, or a run it is part of, has read content from outside the machine.
bool run_read_untrusted(const RunContext& run);
// Marks the run and every run it is part of: the next call, in a context of its own, still knows.
void note_untrusted_read(const RunContext& run);

// The reason to ask before this call when the run has read untrusted content and the call can
// send data outward; none otherwise.
std::optional<std::string> exfiltration_reason(bool read_untrusted, std::string_view tool,
                                               const nlohmann::json& args);

}  // namespace sivo::operator_
