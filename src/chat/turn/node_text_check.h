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

// What of a rewrite of an answer to `request_messages` may be shown: the check above, and no call
// in the model's own syntax (a rewrite's call is never run).
std::string screened_rewrite_text(std::string_view rewrite, const nlohmann::json& request_messages);

// The same check on an answer that arrives in pieces: a sentence is let through once it is whole
// (the check decides sentence by sentence), so a piece that might begin a node text is held back
// until the sentence it belongs to ends, and what the check takes out never goes out. What goes
// out, joined, is the finished answer's check of the whole, white space at its ends trimmed.
class NodeTextStreamScreen {
 public:
  explicit NodeTextStreamScreen(const nlohmann::json& request_messages);
  // The text that may go out now, after what went out before; often empty.
  std::string feed(std::string_view piece);
  // At the end of the answer: the rest of it that may go out.
  std::string finish();

 private:
  std::string release(std::string_view decided);

  std::vector<std::string> texts_;
  std::string person_;
  std::string whole_;    // the answer so far, as the engine wrote it
  size_t decided_ = 0;   // bytes of whole_ in whole sentences, checked
  std::string sent_;     // what went out, joined
};

}  // namespace sivo::chat
