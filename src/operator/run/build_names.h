// The names a finished site goes by (its title, its first heading, its folder), kept per
// conversation, so that a later run in the same conversation can leave them out of the context it
// starts from and a new build does not carry the old site's brand over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The names a finished page goes by: from its title, its first h1 and its folder's name, each cut
// at its first "|", "–" or "—", " - " and ":"; a candidate of stop words only gives none, else its
// words as one name and each capitalised word of four or more characters that is no stop word.
// Each name once, ASCII case ignored.
std::vector<std::string> site_names(std::string_view page, const std::filesystem::path& page_path);

class BuildNames {
 public:
  static constexpr size_t kPerConversation = 40;
  static constexpr size_t kConversations = 512;
  // Adds the names the conversation's list does not hold yet (ASCII case ignored), dropping its
  // oldest beyond 40. A run outside a conversation (id below 1) keeps nothing: no later run is in
  // its conversation. Beyond 512 conversations the lowest id (the oldest) is forgotten.
  void add(int64_t conversation_id, const std::vector<std::string>& names);
  std::vector<std::string> of(int64_t conversation_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::vector<std::string>> names_;
};

// The text the run's starter breakdown reads: the core request, except that when earlier names are
// given and the core request itself holds an "## Operator request" block, the lines before that
// block that name any of them (ASCII case ignored) are left out; with none left out, unchanged.
std::string starter_text_without_names(std::string_view core_request, const std::vector<std::string>& names);

}  // namespace sivo::operator_
