// The CSV transform contract: a request that asks for a program reading one CSV file and writing
// another in which one column's values are upper- or lower-cased, everything else unchanged. These
// are its pure parts: reading the contract from the request, judging an output against its input,
// the deterministic header fix and the re-drive instruction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::contracts {

struct CsvTransformContract {
  std::string input_file;   // file names as written in the request
  std::string output_file;
  std::string column;       // lower case
  bool lower = false;       // false: the values are upper-cased

  bool operator==(const CsvTransformContract&) const = default;
};

// Exactly two distinct CSV names, a direction (upper wins), a column and the two roles (the first
// name holding "out" is the output); nothing when any is missing.
std::optional<CsvTransformContract> read_csv_transform_contract(std::string_view request);

// Both texts parse, the headers are equal cell by cell and hold the column, the row counts are
// equal and not zero, and every output cell of the column is the input cell with the case applied.
bool csv_contract_satisfied(std::string_view input, std::string_view output, const CsvTransformContract& contract);

// The output with the input's header in place of its own, when only the header is wrong (same
// cell count, same non-zero row count, every value right); otherwise nothing.
std::optional<std::string> normalize_csv_header(std::string_view input, std::string_view output,
                                                const CsvTransformContract& contract);

// The instruction that asks the model for a whole pipeline program.
std::string csv_redrive_instruction(const CsvTransformContract& contract, std::string_view pipeline_name,
                                    std::string_view input_path, std::string_view output_path);

// "uppercase" or "lowercase".
std::string_view csv_case_word(const CsvTransformContract& contract);

}  // namespace sivo::operator_::contracts
