// The route of a request that carries one complete tool call in the operator's tool-call markup
// and says that exactly this call is to be made: the call runs once through the run's tool door
// (its access rules and the consent of destructive tools apply as to any call), is shown like an
// execute-phase step, and its result ends the run. Only the owner's own requests take it. The
// panel gets the arguments and result with secrets hidden; the operator's learning records the
// tool and how it ended, never its output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/shortcuts/shortcut_kit.h"
#include "tools/tool_call_recovery.h"

namespace sivo::operator_::shortcuts {

// The tools a spelled-out call may name.
bool is_explicit_call_tool(std::string_view name);
// The one call of an allowed tool the request spells out; none for zero, two or more calls, or a
// tool outside the list.
std::optional<tools::ParsedToolCall> explicit_tool_call(std::string_view core);

bool explicit_tool_call_trigger(const ShortcutRequest& r);
boost::asio::awaitable<std::optional<OperatorResult>> run_explicit_tool_call(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
