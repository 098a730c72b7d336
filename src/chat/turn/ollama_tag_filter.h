// The special-tag step of an Ollama stream: template tags of the form "<|name|>" that some models
// write into their visible text never reach the client, and neither does the text such a tag
// opens up to its closing tag. A tag that a piece boundary splits is held until the next piece.
#pragma once

#include <string>
#include <string_view>

namespace sivo::chat {

class OllamaTagFilter {
 public:
  // The text of `piece` (after what was held back) that may be shown now; may be empty.
  std::string feed(std::string_view piece);

 private:
  std::string pending_;
  std::string awaited_;  // the closing tag that ends hidden text; empty when none is awaited
};

}  // namespace sivo::chat
