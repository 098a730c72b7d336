// Links of the schemes sivo:// and sivora:// turned into what the page should open: a screen, a
// session, or text for the chat input (never sent by itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::app::desktop {

struct DeepLinkIntent {
  std::string route;  // "chat", "session", "rarerorid", "dashboard" or "operator"
  std::optional<std::string> session_id;
  std::optional<std::string> message;
  std::optional<std::string> task;
  bool confirm_required = false;
  std::string source_url;  // the link as received, trimmed

  bool operator==(const DeepLinkIntent&) const = default;
};

// The decoded value of the first usable pair named `name` in a link's query ("+" is a space,
// then percent-decoding; a value that is not UTF-8 ends the search with nothing; an empty or
// over-long value is passed over).
std::optional<std::string> deep_link_query_param(std::string_view query, std::string_view name);

// One link turned into its intent; nothing when the link breaks a rule.
std::optional<DeepLinkIntent> parse_deep_link(std::string_view link);

// The first link of the list that yields an intent.
std::optional<DeepLinkIntent> first_deep_link_intent(const std::vector<std::string>& links);

// The intent as compact JSON, members in the order route, session_id, message, task,
// confirm_required, source_url (absent texts as null).
std::string deep_link_intent_json(const DeepLinkIntent& intent);

// The delays after handling a link at which it is delivered to the page again (0 first).
inline constexpr int kDeepLinkDeliveryDelaysMs[] = {0, 500, 2000, 6000};

}  // namespace sivo::app::desktop
