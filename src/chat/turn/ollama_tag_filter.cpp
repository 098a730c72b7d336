#include "chat/turn/ollama_tag_filter.h"

namespace sivo::chat {

std::string OllamaTagFilter::feed(std::string_view piece) {
  pending_.append(piece);
  std::string emitted;
  for (;;) {
    if (!awaited_.empty()) {
      const size_t at = pending_.find(awaited_);
      if (at == std::string::npos) break;
      pending_.erase(0, at + awaited_.size());
      awaited_.clear();
      continue;
    }
    const size_t open = pending_.find("<|");
    if (open != std::string::npos) {
      emitted.append(pending_, 0, open);
      pending_.erase(0, open);
      const size_t close = pending_.find("|>", 2);
      if (close == std::string::npos) break;  // the rest of the tag comes with a later piece
      const std::string name = pending_.substr(2, close - 2);
      pending_.erase(0, close + 2);
      if (name.ends_with("_start")) {
        awaited_ = "<|" + name.substr(0, name.size() - 6) + "_end|>";
      } else if (!name.starts_with("/") && !name.ends_with("_end")) {
        awaited_ = "<|/" + name + "|>";
      }
      continue;
    }
    if (!pending_.empty() && pending_.back() == '<') {
      emitted.append(pending_, 0, pending_.size() - 1);
      pending_.erase(0, pending_.size() - 1);
    } else {
      emitted += pending_;
      pending_.clear();
    }
    break;
  }
  return emitted;
}

}  // namespace sivo::chat
