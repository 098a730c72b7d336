// The assistant's own systems as the operator reaches them through tools (workspace, shell, git,
// the app, calendar, mail, messengers, the web, tool servers, the model runtime, the studios and
// the desktop): a fixed catalogue, which systems a request names, whether it spans several of
// them, and the read/status tools it asks to be called before anything is reported.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

struct InternalSystem {
  std::string_view id;
  std::string_view label;
  std::string_view scope;
  std::vector<std::string_view> read_tools;
  std::vector<std::string_view> write_tools;
  std::vector<std::string_view> hard_gate_tools;
  std::string_view notes;
  bool private_by_default = true;
};

// The twelve systems, in catalogue order.
std::span<const InternalSystem> internal_systems();

// The systems one of whose keywords is a whole word of the text, sorted by id.
std::vector<const InternalSystem*> systems_named_by_request(std::string_view text);

// A request that asks to look at the state of two or more systems at once.
bool is_cross_system_request(std::string_view request);

// The read/status tools the request asks for, in table order.
std::vector<std::string> cross_system_intent_tools(std::string_view request);

// The first path-like word of the text ("/x", "~/x", "C:\x"), not a web address or an HTTP route.
std::optional<std::string> extract_path_mentions(std::string_view text);
bool is_http_route_mention(std::string_view word, std::string_view previous);

// The internal_systems tool's answer. A request about the shell (the call's intent `intent` and its
// `request` argument, lower-cased together, name a command, a shell or a folder) is sent to the
// bash tool in one sentence; otherwise the manifest as indented JSON, keys in alphabetical order:
// every system of the catalogue and the ids of those that `request` (else the run's request
// text) names, ready for a cross-system check when there are four or more.
std::string internal_systems_answer(std::string_view intent, std::optional<std::string_view> request,
                                   std::string_view run_request);

}  // namespace sivo::operator_
