// The routes of small documents made from a marker value: a Markdown report ("# heading" and the
// marker line) or a JSON object {"marker": value} at the one file the request names. The whole
// content comes from the request; it is written, read back and checked (the JSON parsed), and the
// answer gives the proof.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kMarkdownReportRoute = "shortcut_markdown_report_create";
inline constexpr std::string_view kJsonObjectRoute = "shortcut_json_object_create";

// The value after "marker " (past spaces and ":", "-", "="): the quoted text when a quote opens
// it, else the next word; trimmed of quotes and closing punctuation. None when empty.
std::optional<std::string> extract_marker_value(std::string_view text);
// The quoted title after "heading", else "Report".
std::string markdown_heading(std::string_view text);

std::string markdown_report_text(std::string_view heading, std::string_view marker);
std::string json_marker_text(std::string_view marker);

bool markdown_report_trigger(const ShortcutRequest& r);
// Tested only when the Markdown trigger did not hold.
bool json_object_trigger(const ShortcutRequest& r);

boost::asio::awaitable<std::optional<OperatorResult>> run_markdown_report(ShortcutScope scope);
boost::asio::awaitable<std::optional<OperatorResult>> run_json_object(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
