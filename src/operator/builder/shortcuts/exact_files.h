// The routes of requests that spell out file contents word for word: check that a file holds a
// text, write several files with their exact contents, write one. No model is asked: the contents
// come from the request, every write is read back and compared, and the answer says what was
// proven.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kExactTextVerifyRoute = "shortcut_exact_text_verify";
inline constexpr std::string_view kMultiFileCreateRoute = "shortcut_multi_file_create";
inline constexpr std::string_view kExactTextFileRoute = "shortcut_exact_text_file_create";

// A plain text as a whole page: "<!doctype html>" with the escaped text as title and main.
std::string fallback_page_html(std::string_view text);
// What is written for `content` at `path`: an HTML path gets a page around the visible text unless
// the content already is HTML; anything else is the content byte for byte.
std::string exact_file_text(std::string_view path, std::string_view content);

bool exact_text_verify_trigger(const ShortcutRequest& r);
bool multi_file_create_trigger(const ShortcutRequest& r);
bool exact_text_file_trigger(const ShortcutRequest& r);

boost::asio::awaitable<std::optional<OperatorResult>> run_exact_text_verify(ShortcutScope scope);
// Passes on (after its lesson and a hand-off note) when any write or read-back fails: the files
// already written stay.
boost::asio::awaitable<std::optional<OperatorResult>> run_multi_file_create(ShortcutScope scope);
boost::asio::awaitable<std::optional<OperatorResult>> run_exact_text_file(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
