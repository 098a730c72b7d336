// The config intent-check: which file and keys a request names, and the additive edits it makes
// (or refuses) on the file the run changed.
#include "operator/contracts/config_intent.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/whole_file.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;

TEST(ConfigIntent, TheRequestNamesTheFileAndTheRequiredKeys) {
  EXPECT_EQ(config_file_name("write `conf/settings.json`, which must include the port"), "settings.json");
  EXPECT_EQ(config_file_name("make C:\\app\\server.json: define a port"), "server.json");
  EXPECT_FALSE(config_file_name("write config.yaml with a port")) << "not JSON";
  EXPECT_FALSE(config_file_name("write conf/.json with a port")) << "a bare extension is no name";
  EXPECT_EQ(required_config_keys("the config must include the port"), std::vector<std::string>{"port"});
  EXPECT_EQ(required_config_keys("config.json with a port field"), std::vector<std::string>{"port"});
  EXPECT_TRUE(required_config_keys("the port is 8080").empty()) << "no requirement word";
  EXPECT_TRUE(required_config_keys("it must list the ports").empty()) << "not the whole word";
  EXPECT_TRUE(required_config_keys("must " + std::string(70, 'x') + " port").empty()) << "too far back";
}

TEST(ConfigIntent, ARequiredPortIsSurfacedOnlyWhereThatIsSafeAndAdditive) {
  struct Case {
    const char* name;
    const char* before;
    std::optional<std::string> after;  // none: the file is left as it was
    const char* label_keys;
  };
  const std::vector<Case> cases = {
      {"server section", "{\n  \"server\": {\"port\": 8080}\n}\n",
       "{\n  \"port\": 8080,\n  \"server\": {\"port\": 8080}\n}\n", "[port]"},
      {"a lone service section", "{\"database\": {\"port\": 5432}}", std::nullopt, ""},
      {"the application section wins", "{\"admin\": {\"port\": 9090}, \"server\": {\"port\": 8080}}",
       "{\n  \"port\": 8080,\"admin\": {\"port\": 9090}, \"server\": {\"port\": 8080}}", "[port]"},
      {"disagreeing sections", "{\"api\": {\"port\": 8080}, \"admin\": {\"port\": 9090}}", std::nullopt, ""},
      {"one plain section", "{\"api\": {\"port\": \"8081\"}}", "{\n  \"port\": 8081,\"api\": {\"port\": \"8081\"}}",
       "[port]"},
      {"in an array of listeners", "{\"listen\": [{\"port\": 3000}]}",
       "{\n  \"port\": 3000,\"listen\": [{\"port\": 3000}]}", "[port]"},
      {"a quoted top-level port", "{\"port\": \"8080\", \"debug\": true}", "{\"port\": 8080, \"debug\": true}",
       "[port (coerced string→int)]"},
      {"already valid", "{\"port\": 8080}", std::nullopt, ""},
      {"out of range", "{\"port\": 70000}", std::nullopt, ""},
      {"an empty object", "{}", std::nullopt, ""},
      {"not an object", "[{\"port\": 1}]", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path file = sivo::testing::write_file(dir.path() / "app" / "config.json", c.before);
    std::vector<std::string> changed = {(dir.path() / "app" / "main.py").string(), file.string()};
    const auto label =
        run_config_intent_check("Write /srv/app/config.json; it must include the port to listen on.", changed);
    EXPECT_EQ(read_whole_file(file), c.after ? *c.after : std::string(c.before));
    ASSERT_EQ(label.has_value(), c.after.has_value());
    if (!label) continue;
    EXPECT_EQ(*label, std::string("Config intent-check: surfaced required top-level key(s) ") + c.label_keys +
                          " in config.json (additive - the spec's required value made directly accessible).");
    EXPECT_EQ(changed.size(), 2u) << "the file was listed already";
  }
}

TEST(ConfigIntent, NothingHappensWithoutTheNamedChangedFileOrARequirement) {
  sivo::testing::TempDir dir;
  const std::string before = "{\"server\": {\"port\": 8080}}";
  const fs::path file = sivo::testing::write_file(dir.path() / "config.json", before);
  std::vector<std::string> other = {(dir.path() / "Config.json").string()};
  EXPECT_FALSE(run_config_intent_check("config.json must include the port", other)) << "names compare exactly";
  std::vector<std::string> changed = {file.string()};
  EXPECT_FALSE(run_config_intent_check("config.yaml must include the port", changed));
  EXPECT_FALSE(run_config_intent_check("config.json listens on the port 8080", changed));
  EXPECT_EQ(read_whole_file(file), before);
}

}  // namespace
}  // namespace sivo::operator_::contracts
