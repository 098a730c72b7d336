// The known-good record-keeping app a step-by-step build falls back to when the app it authored
// for a clear add/edit/delete tracker request fails the exit gate: a fixed single-file tracker
// (running total, categories, chart, search, localStorage, the behaviour contract), checked in
// the browser like any page before it replaces the authored one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

// An interactive app whose request names an app, a dashboard, a tracker or a tool; asks for add,
// edit and delete (or CRUD); and names persistence, a running total, a chart, a graph or categories.
bool crud_fallback_applies(std::string_view request, bool interactive_app);

struct CrudFallbackFill {
  std::string title, item_label, storage_key;
};
CrudFallbackFill crud_fallback_fill(std::string_view request);
// The template with its fill values, each HTML-escaped.
std::string crud_fallback_page(std::string_view request);

// Writes the fallback over `target`, renders it and asks the behaviour verifier (with the
// build's game flag). Nothing when it was accepted (the page is on disk and in `current`); else the
// error that ends the build, led by the exit gate's failure. A failed fallback stays on disk.
boost::asio::awaitable<std::optional<std::string>> run_crud_fallback(WebRepairPorts& ports,
                                                                     std::filesystem::path target,
                                                                     std::string request,
                                                                     std::string gate_failure,
                                                                     bool realtime_3d, bool is_game,
                                                                     std::string& current);

}  // namespace sivo::operator_::builder
