// Quick questions put to a request without a model: does it name the studio app, name a source
// file, point at a web page, only ask to look at local files or at a page, or name no file at all.
// Word lists are fixed; tests are plain substring tests on the ASCII lower-cased text.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_ {

bool mentions_studio_app(std::string_view request);
// One of the source extensions (py, rs, go, c, h, ...) as ".ext" after a name.
bool request_names_source_file(std::string_view request);
bool is_url_edge_punctuation(char c);
// An address or a domain name: a web scheme or "www.", or a host with a dot whose top label has
// 2 to 24 letters and that is no file name.
bool looks_like_url_or_domain(std::string_view word);
// A web address, a web phrase, or "open"/"visit"/"browse"/"fetch"/"go to" before a domain.
bool mentions_web_target(std::string_view request);
// The lower-cased text with a space appended and each no-change phrase ("do not modify", ...)
// replaced by one space.
std::string blank_no_change_phrases(std::string_view lower);
bool is_local_read_request(std::string_view request);
bool is_web_read_request(std::string_view request);
// True when the request names no path and no file ("notes.txt") and the pre-read says it can be
// answered from the message alone. A token is a file name only when its stem has a letter, so a
// number such as 3.14 is none.
bool answerable_without_files(std::string_view request, bool answerable_from_message_alone);

}  // namespace sivo::operator_
