// The date paragraphs of a prompt text ("Today is ..."), which must stay out of the stable front
// of a prompt, and the local time zone's name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// The paragraphs (split at "\n\n") except those that, trimmed and without leading
// "<system-reminder>" tags, begin "Today is "; the others unchanged, in order.
std::vector<std::string> drop_date_paragraphs(std::string_view text);

// True for a paragraph that, without leading white space, begins "Today is ".
bool is_date_paragraph(std::string_view paragraph);

// /etc/timezone's trimmed text; else the zone part of the /etc/localtime link; else "UTC+hh:mm".
std::string detect_local_timezone(const std::filesystem::path& timezone_file = "/etc/timezone",
                                  const std::filesystem::path& localtime_link = "/etc/localtime");

}  // namespace sivo::chat
