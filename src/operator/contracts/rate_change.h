// A request that changes a rate ("change the VAT from 20% to 21%") names the old and the new rate
// in percent. Code keeps such a rate as a fraction (0.2) or a multiplier (1.2) among many numbers
// that must not change, so a literal counts as the rate only where it stands as one: multiplied
// ("price * 1.2"), or a fraction assigned on a line whose identifiers name a rate ("VAT_RATE = 0.2";
// not "separate_x = 0.2", where "rate" is only letters inside another word).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::contracts {

struct RateChange {
  double old_rate = 0;  // percent
  double new_rate = 0;  // percent
};

// "from A% to B%" among the request's words, with A and B different; nothing otherwise.
std::optional<RateChange> check_rate_change_contract(std::string_view request);
// "7%", "7.5%\"," ...: the percent of one word (trailing quotes and punctuation dropped), zero or a
// positive finite number; nothing without the percent sign.
std::optional<double> parse_percent_word(std::string_view word);
// Six decimals with the trailing zeros and point removed: 0.07, 1.07, 10, 0.
std::string format_rate_value(double value);

// What to write in place of a matched fraction or multiplier, and the values to match.
struct RateRewriteRule {
  std::string fraction_text;
  std::string multiplier_text;
  double fraction = 0;
  double multiplier = 1;
};
// The rule that rewrites the old rate of the change into the new one.
RateRewriteRule rate_rewrite_rule(const RateChange& change);
// The rule that matches the given rate (percent) and writes it unchanged.
RateRewriteRule rate_match_rule(double rate);

// The text with every rate literal the rule matches rewritten, or nothing when none matched.
std::optional<std::string> rewrite_rate_literals(std::string_view text, const RateRewriteRule& rule);

// The text with every old-rate factor (a literal equal to the old fraction or multiplier with a
// "*" right before or after it on its line) in the new rate's form; nothing when it holds none.
std::optional<std::string> find_old_rate_use(std::string_view text, const RateChange& change);
// The text holds the rate (percent) as a factor.
bool holds_rate_factor(std::string_view text, double rate);

// A file's compile report ("Syntax OK" when it compiles).
class CompileCheck {
 public:
  virtual ~CompileCheck() = default;
  virtual boost::asio::awaitable<std::string> compile(std::filesystem::path file) = 0;
};

// Every file readable, none holding an old-rate literal, at least one holding the new rate, and
// each such Python file compiling; stops at the first failing file. Only ".py" files are
// compiled: the check is Python's, and a script of another language holding the rate is judged by
// the text alone.
boost::asio::awaitable<bool> verify_rate_change_files(std::vector<std::filesystem::path> files,
                                                      RateChange change, CompileCheck& compile);

// The same over the walked files with the factor test only: no old-rate factor left, the new rate
// as a factor somewhere, and each such ".py" file compiling.
boost::asio::awaitable<bool> verify_rate_change(std::vector<std::filesystem::path> files, RateChange change,
                                                CompileCheck& compile);

// The Python files of a work folder, in walk order, at most 60: hidden folders and the dependency,
// cache and build folders are not entered.
std::vector<std::filesystem::path> walk_rate_files(const std::filesystem::path& folder);

}  // namespace sivo::operator_::contracts
