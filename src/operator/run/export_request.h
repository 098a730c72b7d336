// The exports a request asks a run to produce (an STL, a 3MF, an SVG...), and their check once
// the run's execute phase has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct PipelineState;

// The output formats the request asks to be made, bare and lower-cased ("stl"): the formats it
// names, less the ones it names only as files that already exist ("tests/fixture.stl fails to
// load; fix loader.py" names an STL as context), and kept only where a new file of the format is
// named or the request says to make something ("fix the png loader in image.py" asks for no PNG).
// `new_names` and `present_names`: the request's file names, as it writes them, that name files
// not there yet and files that exist.
std::vector<std::string> requested_export_extensions(std::string_view core_request,
                                                     const std::vector<std::string>& new_names,
                                                     const std::vector<std::string>& present_names);

// The exports of a run that asked for some, judged after its execute phase through the node's
// check (blocking work, it searches folders): the run started at `started`; `home` is the home
// folder whose usual folders are searched too, `shared_tmp` the shared temporary folder (/tmp unless
// the node names another). Nothing without extensions or without the check. The run's time and
// the blocking pool are those of the node the services reach.
boost::asio::awaitable<void> check_exports_after_execute(const OperatorServices& services,
                                                         std::vector<std::string> extensions,
                                                         std::chrono::steady_clock::time_point started,
                                                         std::string home, std::string shared_tmp,
                                                         PipelineState& st);

}  // namespace sivo::operator_
