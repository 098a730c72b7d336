// Two cheap routes tried after the read shortcut declined a run and before the multi-file
// project routes: opening an installed application the request names ("open spotify", "launch
// the calculator app please"), and a web search whose top link is handed back to be opened
// ("find a lofi playlist on youtube and play it"). Each, once taken, ends the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;

// The application an opening request names: after "open up ", "open ", "launch " or "start ", cut
// at its tail words (" please", " app", ...), leading "the " dropped; one or two words of ASCII
// letters, digits, "-", "." and "_", joined without a separator ("open google chrome" names
// googlechrome). None for a request that does more than open (it names a file, a web address, a
// download, a second step...).
std::optional<std::string> app_opening_name(std::string_view core_request);

// The desktop entry (its file name without ".desktop") in the application folders that the name
// means: the entry of that name, else one whose file name or Name= line, with everything but
// letters and digits dropped and lower-cased, is the name. None when no installed application
// answers to it: "start the server" names no application, and nothing called "server" is run.
std::optional<std::string> resolve_installed_app(const std::vector<std::filesystem::path>& dirs,
                                                 std::string_view name);

// The query of a request to find something on the web and open it, in the person's own case; none
// when the request is not one (no web word, no open word, a web address of its own, a query shorter
// than 2 or longer than 200 bytes).
std::optional<std::string> web_search_query(std::string_view core_request);

// The first word of a search text that begins with "http://" or "https://", without the quotation
// marks, brackets, commas and full stops that close it.
std::optional<std::string> first_openable_link(std::string_view search_text);

// The run's result when one of the two routes took the request; none and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> second_stage_routes(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          Run& run);

}  // namespace sivo::operator_
