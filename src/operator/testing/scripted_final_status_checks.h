// The final-status decision's checks as a test scripts them: each check the test sets is offered
// and answers as it says; what it leaves unset is not offered, as on a node without that check.
#pragma once

#include <functional>

#include "operator/entry/final_status_rules.h"

namespace sivo::operator_::testing {

struct ScriptedFinalStatusChecks final : FinalStatusChecks {
  using Path = std::filesystem::path;

  std::function<boost::asio::awaitable<verify::Verdict>(Path page)> on_render;
  std::function<boost::asio::awaitable<PlayTestVerdict>(Path page)> on_play_test;
  std::function<boost::asio::awaitable<std::string>(Path file)> on_compile_python;
  std::function<boost::asio::awaitable<std::pair<bool, std::string>>(Path folder)> on_run_tests;

  bool has_render() const override { return static_cast<bool>(on_render); }
  boost::asio::awaitable<verify::Verdict> render(Path page) const override {
    return on_render(std::move(page));
  }
  bool has_play_test() const override { return static_cast<bool>(on_play_test); }
  boost::asio::awaitable<PlayTestVerdict> play_test(Path page) const override {
    return on_play_test(std::move(page));
  }
  bool has_compile_python() const override { return static_cast<bool>(on_compile_python); }
  boost::asio::awaitable<std::string> compile_python(Path file) const override {
    return on_compile_python(std::move(file));
  }
  bool has_run_tests() const override { return static_cast<bool>(on_run_tests); }
  boost::asio::awaitable<std::pair<bool, std::string>> run_tests(Path folder) const override {
    return on_run_tests(std::move(folder));
  }
};

}  // namespace sivo::operator_::testing
