// The route contract of a request: a handler for a quoted path, declared with the app's route
// decorator in a named Python file, that must return a literal tuple when the app's `handle` is
// called with the path. The reading and the handler text are pure; the phase that probes and adds
// the handler is route_phase.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::contracts {

struct RouteContract {
  std::string file;       // bare Python file name, such as handlers.py
  std::string app;        // the module whose `handle` dispatches ("app" unless named)
  std::string route;      // begins with "/"
  std::string returns;    // the parenthesised tuple as the request writes it
  std::string decorator;  // always "route"

  bool operator==(const RouteContract&) const = default;
};

// The contract a request states, or none when any of path, value or file is missing.
std::optional<RouteContract> check_route_contract(std::string_view request);

// The first bare ".py" file name written after the first case-blind occurrence of `phrase`.
std::optional<std::string> file_after_phrase(std::string_view text, std::string_view phrase);

// The identifier parts of a route path's segments, one per call: empty segments are skipped and
// every character other than an ASCII letter or digit becomes "_".
class RouteSegments {
 public:
  explicit RouteSegments(std::string_view route);
  std::optional<std::string> next();

 private:
  std::vector<std::string_view> segments_;
  size_t at_ = 0;
};

// The handler's function name: the parts joined with "_", lower-cased, "_" in front of a leading
// digit; none for a path without segments.
std::optional<std::string> route_handler_name(std::string_view route);

// The Python script that imports the module (registering its routes), calls the app's `handle`
// with the path and exits 0 when the result equals the contract's value; none when the module or
// app name is not an identifier, or the value is not a plain literal tuple, so that nothing from
// the request is ever run as code.
std::optional<std::string> route_probe_script(const RouteContract& contract);

// The module text with the decorated handler appended (two line feeds after the kept text).
std::string text_with_route_handler(std::string_view kept, const RouteContract& contract,
                                    std::string_view handler);

// True when `value` is a parenthesised tuple of plain literals only (quoted texts, numbers, True,
// False, None, nested tuples): no name, call or attribute.
bool is_literal_tuple(std::string_view value);

// True when the module text already declares the route with the decorator, in either quote.
bool declares_route(std::string_view text, const RouteContract& contract);

}  // namespace sivo::operator_::contracts
