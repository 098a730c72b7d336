#include "operator/contracts/csv_contract.h"

#include <fmt/format.h>

#include <vector>

#include "core/text.h"
#include "operator/contracts/name_lookups.h"
#include "operator/contracts/test_step_checks.h"

namespace sivo::operator_::contracts {
namespace {

// Request tokens split at white space, ',', ':' and ';' with quotes, brackets, periods and
// backquotes trimmed off both ends.
std::vector<std::string_view> name_tokens(std::string_view request) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  auto flush = [&](size_t end) {
    std::string_view token = request.substr(start, end - start);
    while (!token.empty() && is_value_edge_punctuation(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_value_edge_punctuation(token.back())) token.remove_suffix(1);
    if (!token.empty()) tokens.push_back(token);
  };
  for (size_t i = 0; i < request.size(); ++i) {
    const char c = request[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' || c == ':' ||
        c == ';') {
      flush(i);
      start = i + 1;
    }
  }
  flush(request.size());
  return tokens;
}

std::vector<std::string> csv_file_names(std::string_view request) {
  std::vector<std::string> names;
  for (std::string_view token : name_tokens(request)) {
    if (token.size() <= 4 || !text::ascii_lower(token).ends_with(".csv")) continue;
    const size_t slash = token.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? token : token.substr(slash + 1);
    if (name.size() < 5) continue;
    bool seen = false;
    for (const std::string& earlier : names) seen = seen || text::ascii_iequals(earlier, name);
    if (!seen) names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> column_name(std::string_view lower) {
  const size_t at = lower.find(" column");
  if (at != std::string_view::npos) {
    size_t end = at;
    while (end > 0 && !is_identifier_char(lower[end - 1])) --end;
    size_t start = end;
    while (start > 0 && is_identifier_char(lower[start - 1])) --start;
    if (start < end) return std::string(lower.substr(start, end - start));
  }
  if (contains_whole_identifier(lower, "name") || contains_whole_identifier(lower, "names")) return "name";
  return std::nullopt;
}

struct ParsedPair {
  CsvTable input;
  CsvTable output;
  size_t in_col = 0;
  size_t out_col = 0;
};

std::optional<ParsedPair> parse_pair(std::string_view input, std::string_view output,
                                     const CsvTransformContract& contract) {
  std::optional<CsvTable> in = parse_csv_table(input);
  std::optional<CsvTable> out = parse_csv_table(output);
  if (!in || !out) return std::nullopt;
  const std::optional<size_t> in_col = find_column_index(in->header, contract.column);
  const std::optional<size_t> out_col = find_column_index(out->header, contract.column);
  if (!in_col || !out_col) return std::nullopt;
  return ParsedPair{std::move(*in), std::move(*out), *in_col, *out_col};
}

// Same non-zero row count and every output cell of the column is the transformed input cell.
bool values_follow(const ParsedPair& p, const CsvTransformContract& contract) {
  if (p.input.rows.empty() || p.input.rows.size() != p.output.rows.size()) return false;
  for (size_t r = 0; r < p.input.rows.size(); ++r) {
    const auto& in_row = p.input.rows[r];
    const auto& out_row = p.output.rows[r];
    if (p.in_col >= in_row.size() || p.out_col >= out_row.size()) return false;
    if (apply_case(in_row[p.in_col], contract.lower) != out_row[p.out_col]) return false;
  }
  return true;
}

std::string joined_row(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += cells[i];
  }
  line += '\n';
  return line;
}

}  // namespace

std::optional<CsvTransformContract> read_csv_transform_contract(std::string_view request) {
  const std::vector<std::string> names = csv_file_names(request);
  if (names.size() != 2) return std::nullopt;
  const std::string lower = text::to_lower(request);
  CsvTransformContract contract;
  if (lower.find("uppercas") != std::string::npos || lower.find("upper case") != std::string::npos ||
      lower.find("upper-case") != std::string::npos) {
    contract.lower = false;
  } else if (lower.find("lowercas") != std::string::npos || lower.find("lower case") != std::string::npos ||
             lower.find("lower-case") != std::string::npos) {
    contract.lower = true;
  } else {
    return std::nullopt;
  }
  std::optional<std::string> column = column_name(lower);
  if (!column) return std::nullopt;
  contract.column = std::move(*column);
  // The first name holding "out" is the output; with neither holding it, the first is the input.
  const bool first_out = text::ascii_lower(names[0]).find("out") != std::string::npos;
  contract.input_file = first_out ? names[1] : names[0];
  contract.output_file = first_out ? names[0] : names[1];
  return contract;
}

bool csv_contract_satisfied(std::string_view input, std::string_view output, const CsvTransformContract& contract) {
  const std::optional<ParsedPair> p = parse_pair(input, output, contract);
  return p && !string_lists_differ(p->input.header, p->output.header) && values_follow(*p, contract);
}

std::optional<std::string> normalize_csv_header(std::string_view input, std::string_view output,
                                                const CsvTransformContract& contract) {
  const std::optional<ParsedPair> p = parse_pair(input, output, contract);
  if (!p || !string_lists_differ(p->input.header, p->output.header) ||
      p->input.header.size() != p->output.header.size() || !values_follow(*p, contract))
    return std::nullopt;
  std::string text = joined_row(p->input.header);
  for (const auto& row : p->output.rows) text += joined_row(row);
  return text;
}

std::string_view csv_case_word(const CsvTransformContract& contract) {
  return contract.lower ? "lowercase" : "uppercase";
}

std::string csv_redrive_instruction(const CsvTransformContract& contract, std::string_view pipeline_name,
                                    std::string_view input_path, std::string_view output_path) {
  return fmt::format(
      "Write a complete Python program in {0} that:\n1) reads the CSV file at {1} (it has a header row that "
      "includes a `{2}` column),\n2) builds an output with the SAME rows in the SAME order and the SAME header, "
      "but with every value in the `{2}` column replaced by its {3},\n3) writes that output as a CSV to {4}.\n"
      "Preserve the header text exactly as it appears in {1}; if the header is `{2}`, the output header must be "
      "`{2}`, not `{5}`. Read {1} at runtime with the csv module - do NOT hard-code its contents. Use only the "
      "Python standard library. Then it will be run.",
      pipeline_name, input_path, contract.column, csv_case_word(contract), output_path,
      apply_case(contract.column, contract.lower));
}

}  // namespace sivo::operator_::contracts
