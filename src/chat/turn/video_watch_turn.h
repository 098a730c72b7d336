// A chat message that points at a video is watched before it is answered: what to watch (the
// link, or a title given in words) read from the message, and the message the model then answers
// from the record of what was seen and heard, or from why the video could not be fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

struct VideoWatchSource {
  std::string source;  // an address, or a title
  bool is_address = false;
};

// Whether the message points at a video (a video site's page, a stream, or a link to a video
// file), and then what to watch: its first link, else a title said in words; none otherwise.
std::optional<VideoWatchSource> video_watch_source(std::string_view message);

// The message the model answers once the video was watched (`ok`, `record` the watch report) or
// could not be (`record` the reason).
std::string watched_video_message(std::string_view source, bool ok, std::string_view record,
                                  std::string_view message, std::string_view observed_at);

}  // namespace sivo::chat
