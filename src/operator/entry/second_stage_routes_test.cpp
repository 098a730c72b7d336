#include "operator/entry/second_stage_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(AppOpening, TheNameIsOneOrTwoWordsAfterTheOpeningVerb) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"open spotify", "spotify"},
      {"Open up Spotify", "spotify"},
      {"launch the calculator app please", "calculator"},
      {"open google chrome", "googlechrome"},
      {"start the \"xev\" program for me", "xev"},
      {"open notepad and write a poem", std::nullopt},  // a second step
      {"open visual studio code", std::nullopt},        // three words
      {"open notes.txt", "notes.txt"},                  // a name by its words; nothing installed is called so
      {"open https://example.com", std::nullopt},
      {"start the server", "server"},  // a name; whether it is an application is the resolver's
      {"please open spotify", std::nullopt},
      {"open spotify!", std::nullopt},
  };
  for (const auto& [request, name] : cases) EXPECT_EQ(app_opening_name(request), name) << request;
}

TEST(AppOpening, OnlyAnInstalledApplicationResolves) {
  sivo::testing::TempDir dir;
  const fs::path apps = dir.path() / "apps";
  fs::create_directories(apps);
  std::ofstream(apps / "xev.desktop") << "[Desktop Entry]\nName=Event Tester\nExec=xev\n";
  std::ofstream(apps / "google-chrome.desktop") << "[Desktop Entry]\nName=Google Chrome\nExec=chrome\n";
  std::ofstream(apps / "org.gnome.Calculator.desktop") << "[Desktop Entry]\nName=Calculator\nExec=calc\n";
  std::ofstream(apps / "notes.txt") << "Name=server\n";
  const std::vector<fs::path> dirs{dir.path() / "missing", apps};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"xev", "xev"},
      {"googlechrome", "google-chrome"},
      {"calculator", "org.gnome.Calculator"},
      {"eventtester", "xev"},
      // Nothing installed answers to "server": it is never run as a program of that name.
      {"server", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, app] : cases) EXPECT_EQ(resolve_installed_app(dirs, name), app) << name;
}

TEST(WebSearchRoute, TheQueryIsCutFromTheRequestInItsOwnCase) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Find a lofi playlist on youtube and play it", "lofi playlist on youtube"},
      {"search the web for Rust Async Book and open the first result", "Rust Async Book"},
      {"pull up the \"Fox Facts\" website", "the \"Fox Facts\" website"},
      {"open the website https://example.com", std::nullopt},  // an address of its own
      {"find x and play it online", std::nullopt},             // "x" alone is not a query after the cuts
      {"find me a recipe", std::nullopt},                      // no web word
      {"search the web for kittens", std::nullopt},            // no open word
  };
  for (const auto& [request, query] : cases) EXPECT_EQ(web_search_query(request), query) << request;
}

TEST(WebSearchRoute, TheLinkIsTheFirstAddressWithoutWhatClosesIt) {
  EXPECT_EQ(first_openable_link("- Lofi (https://music.example/lofi).\n  calm beats"), std::nullopt);
  EXPECT_EQ(first_openable_link("- Lofi https://music.example/lofi.\n  see http://b.example"),
            "https://music.example/lofi");
  EXPECT_EQ(first_openable_link("\"https://a.example/x\")],"), std::nullopt);
  EXPECT_EQ(first_openable_link("see https://a.example/x\"),]"), "https://a.example/x");
  EXPECT_EQ(first_openable_link("No results for that."), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_
