// The one check both chat transports run on a finished local answer for the node's own texts:
// whatever the node wrote into the request for itself (the system prompt, its private notes, the
// recall block) and the fixed texts the prompt builder writes from is taken out of the answer,
// sentence by sentence, so none of it reaches the page.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chat/reply/node_texts.h"

namespace sivo::chat {

// The fixed texts of the chat prompt builders, in every size they are written in.
std::vector<std::string> known_node_texts();

// `answer` without the sentences that repeat the request's node texts or the fixed ones; the
// person's own words of the request may be repeated.
NodeTextRemoval strip_node_texts(std::string_view answer, const nlohmann::json& request_messages);

}  // namespace sivo::chat
