#include "operator/contracts/csv_contract.h"

#include <gtest/gtest.h>

namespace sivo::operator_::contracts {
namespace {

TEST(CsvContract, ReadingTheContractFromTheRequest) {
  using C = CsvTransformContract;
  const std::pair<const char*, std::optional<C>> cases[] = {
      {"read people.csv and write people_out.csv with the name column in upper case",
       C{"people.csv", "people_out.csv", "name", false}},
      // Roles: the first name holding "out" is the output, wherever it stands.
      {"Write output.csv from /data/in/source.csv: lower-case the City column.",
       C{"source.csv", "output.csv", "city", true}},
      {"Convert a.csv into b.csv, uppercasing the names", C{"a.csv", "b.csv", "name", false}},
      // Upper wins when both directions are written.
      {"read x1.csv, write y1.csv: the code column upper case, not lower case", C{"x1.csv", "y1.csv", "code", false}},
      {"read data.csv and write DATA.csv with the name column upper case", std::nullopt},  // one name
      {"merge a1.csv and b1.csv into c1.csv, the name column in upper case", std::nullopt},  // three
      {"read .csv and write out.csv with the name column upper case", std::nullopt},  // ".csv" is no name
      {"read in.csv and write out.csv with the name column reversed", std::nullopt},   // no direction
      {"read in.csv and write out.csv in upper case", std::nullopt},                   // no column
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(read_csv_transform_contract(request), expected) << request;
}

TEST(CsvContract, AnOutputSatisfiesTheContractOrOnlyItsHeaderIsFixed) {
  const CsvTransformContract upper{"people.csv", "people_out.csv", "name", false};
  const std::string input = "id,name,city\n1,alice,paris\n2,\xC3\xA9lodie,nice\n";
  struct Case {
    const char* why;
    std::string output;
    bool satisfied;
    std::optional<std::string> fixed;
  };
  const Case cases[] = {
      {"right", "id, name ,city\n\n1,ALICE,paris\n2,\xC3\x89LODIE,nice\n", true, std::nullopt},
      {"header upper-cased too", "id,NAME,city\n1,ALICE,paris\n2,\xC3\x89LODIE,nice\n", false,
       "id,name,city\n1,ALICE,paris\n2,\xC3\x89LODIE,nice\n"},
      {"a value left as it was", "id,NAME,city\n1,ALICE,paris\n2,\xC3\xA9lodie,nice\n", false, std::nullopt},
      {"one row more", "id,NAME,city\n1,ALICE,paris\n2,\xC3\x89LODIE,nice\n3,BO,lyon\n", false, std::nullopt},
      {"a header cell fewer", "id,NAME\n1,ALICE\n2,\xC3\x89LODIE\n", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(csv_contract_satisfied(input, c.output, upper), c.satisfied);
    EXPECT_EQ(normalize_csv_header(input, c.output, upper), c.fixed);
    if (c.fixed) {
      EXPECT_TRUE(csv_contract_satisfied(input, *c.fixed, upper));
    }
  }
  // An input without rows satisfies nothing, even copied as it is.
  EXPECT_FALSE(csv_contract_satisfied("id,name\n", "id,name\n", upper));
  // A comma inside quotes shifts the cells after it: a right output is judged wrong, never a
  // wrong one right.
  EXPECT_FALSE(csv_contract_satisfied("name,city\n\"smith, j\",paris\n", "name,city\n\"smith, j\",PARIS\n",
                                      {"a.csv", "b.csv", "city", false}));
}

TEST(CsvContract, TheRedriveInstructionNamesTheFilesAndTheHeaderToKeep) {
  const CsvTransformContract lower{"in.csv", "out.csv", "city", true};
  const std::string text = csv_redrive_instruction(lower, "csv_pipeline.py", "/w/in.csv", "/w/out.csv");
  EXPECT_TRUE(text.starts_with("Write a complete Python program in csv_pipeline.py that:\n1) reads the CSV file at "
                               "/w/in.csv (it has a header row that includes a `city` column),\n"))
      << text;
  EXPECT_NE(text.find("replaced by its lowercase,\n3) writes that output as a CSV to /w/out.csv.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the output header must be `city`, not `city`."), std::string::npos) << text;
  EXPECT_NE(csv_redrive_instruction({"in.csv", "out.csv", "name", false}, "main.py", "i", "o").find("not `NAME`."),
            std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::contracts
