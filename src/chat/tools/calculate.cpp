#include "chat/tools/calculate.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat::tools {

namespace {

constexpr int kMaxNesting = 64;

std::string prepare_expression(std::string_view expression) {
  std::string replaced;
  replaced.reserve(expression.size());
  for (size_t i = 0; i < expression.size();) {
    const std::string_view rest = expression.substr(i);
    if (rest.starts_with("**")) {
      replaced += '^';
      i += 2;
    } else if (rest.starts_with("\u00D7")) {
      replaced += '*';
      i += 2;
    } else if (rest.starts_with("\u00F7")) {
      replaced += '/';
      i += 2;
    } else if (rest[0] == ',') {
      ++i;
    } else {
      replaced += rest[0];
      ++i;
    }
  }
  std::string out;
  out.reserve(replaced.size());
  for (const auto& ch : text::decode_chars(replaced)) {
    if (text::is_unicode_space(ch.cp)) continue;
    out.append(replaced, ch.offset, ch.size);
  }
  return out;
}

// Reads the prepared text; positions reported to the model count characters from 1.
class ExpressionReader {
 public:
  explicit ExpressionReader(std::string_view text) : text_(text) {}

  Result<double> read_all() {
    auto value = expression();
    if (!value) return value;
    if (pos_ < text_.size()) {
      return fail(fmt::format("could not read {} at position {}", text_.substr(pos_), char_position(pos_)));
    }
    return value;
  }

 private:
  size_t char_position(size_t byte) const { return text::char_count(text_.substr(0, byte)) + 1; }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  Result<double> expression() {
    auto left = term();
    if (!left) return left;
    double value = *left;
    while (at('+') || at('-')) {
      const char op = text_[pos_++];
      auto right = term();
      if (!right) return right;
      value = op == '+' ? value + *right : value - *right;
    }
    return value;
  }

  Result<double> term() {
    auto left = power();
    if (!left) return left;
    double value = *left;
    while (at('*') || at('/') || at('%')) {
      const char op = text_[pos_++];
      auto right = power();
      if (!right) return right;
      if (op == '*') {
        value *= *right;
      } else if (op == '/') {
        value /= *right;
      } else {
        value = std::fmod(value, *right);
      }
    }
    return value;
  }

  Result<double> power() {
    auto base = unary();
    if (!base) return base;
    if (!at('^')) return base;
    ++pos_;
    auto exponent = power();
    if (!exponent) return exponent;
    return std::pow(*base, *exponent);
  }

  // Signs are read in a loop, so a long run of them costs no stack.
  Result<double> unary() {
    bool negate = false;
    while (at('+') || at('-')) {
      if (text_[pos_] == '-') negate = !negate;
      ++pos_;
    }
    auto value = operand();
    if (!value) return value;
    return negate ? -*value : *value;
  }

  Result<double> operand() {
    if (depth_ > kMaxNesting) return fail("expression nests too deeply");
    if (pos_ >= text_.size()) return fail("expression ends where a number was expected");
    if (at('(')) {
      ++pos_;
      ++depth_;
      auto inner = expression();
      if (!inner) return inner;
      if (!at(')')) return fail("missing closing parenthesis");
      ++pos_;
      --depth_;
      return inner;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
      ++pos_;
    }
    if (pos_ == start) {
      const auto chars = text::decode_chars(text_.substr(start));
      const std::string_view ch = text_.substr(start, chars.empty() ? 1 : chars.front().size);
      return fail(fmt::format("unexpected '{}' at position {}", ch, char_position(start)));
    }
    const std::string run(text_.substr(start, pos_ - start));
    char* end = nullptr;
    const double value = std::strtod(run.c_str(), &end);
    if (end != run.c_str() + run.size()) return fail(fmt::format("{} is not a number", run));
    return value;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<double> evaluate_expression(std::string_view expression) {
  const std::string prepared = prepare_expression(expression);
  if (prepared.empty()) return fail("empty expression");
  ExpressionReader reader(prepared);
  auto value = reader.read_all();
  if (!value) return value;
  if (!std::isfinite(*value)) return fail("the result is not a finite number (division by zero?)");
  return value;
}

std::string format_calculated_value(double value) {
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  std::string out = fmt::format("{:.10f}", value);
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  if (out == "-0") out = "0";
  return out;
}

std::optional<SpokenArithmetic> spoken_arithmetic(std::string_view message) {
  static const std::regex percent(R"((\d+(?:\.\d+)?)\s*(?:%|percent|per cent)\s+of\s+(\d+(?:\.\d+)?))",
                                  std::regex::icase);
  static const std::regex binary(
      R"((?:^|[^\w.])(\d+(?:\.\d+)?)\s*(times|multiplied by|\*|\xC3\x97|plus|\+|minus|divided by|/|\xC3\xB7)\s*(\d+(?:\.\d+)?)(?![\w.]))",
      std::regex::icase);
  const std::string text(message);
  std::smatch m;
  if (std::regex_search(text, m, percent)) return SpokenArithmetic{m[0].str(), m[2].str() + "*" + m[1].str() + "/100"};
  if (!std::regex_search(text, m, binary)) return std::nullopt;
  const std::string op = text::ascii_lower(m[2].str());
  const char* sign = op == "plus" || op == "+"                          ? "+"
                     : op == "minus"                                    ? "-"
                     : op == "divided by" || op == "/" || op == "\xC3\xB7" ? "/"
                                                                        : "*";
  const std::string words = m[1].str() + " " + m[2].str() + " " + m[3].str();
  return SpokenArithmetic{words, m[1].str() + sign + m[3].str()};
}

}  // namespace sivo::chat::tools
