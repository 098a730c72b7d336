#include "app/panic_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/testing/app_fixtures.h"
#include "core/log.h"

namespace sivo::app {
namespace {

// Runs the test body with the working directory moved into a fresh folder.
class PanicLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  testing::TempDir tmp_;
  std::filesystem::path old_cwd_;
};

TEST(PanicMessage, Forms) {
  EXPECT_EQ(panic_description("src/x.cpp:10:5", std::optional<std::string_view>("boom\nline two")),
            "panicked at src/x.cpp:10:5:\nboom\nline two");
  EXPECT_EQ(panic_description("src/x.cpp:10:5", std::nullopt), "panicked at src/x.cpp:10:5");
  EXPECT_EQ(panic_message("sivo-server", "panicked at a:1:2"),
            "[PANIC] thread=sivo-server panicked at a:1:2");
  const auto where = std::source_location::current();
  const std::string non_text = panic_description(std::make_exception_ptr(42), where);
  EXPECT_EQ(non_text, "panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                          ":" + std::to_string(where.column()));
  EXPECT_NE(panic_description(std::make_exception_ptr(std::runtime_error("bad")), where).find(":\nbad"),
            std::string::npos);
}

TEST(ThreadNames, MainNamedAndUnnamed) {
  EXPECT_EQ(current_thread_name(), "main");
  install_panic_hook();  // remembers the process name that unnamed threads inherit
  std::string named, unnamed;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "sivo-server");
    named = current_thread_name();
  }).join();
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_EQ(named, "sivo-server");
  EXPECT_EQ(unnamed, "unnamed");
}

TEST_F(PanicLogTest, RecordGoesToLogsFolderWhenItExists) {
  std::filesystem::create_directory("logs");
  log::Capture capture;
  std::thread([] {
    pthread_setname_np(pthread_self(), "sivo-server");
    report_panic(current_thread_name(), "panicked at a.cpp:1:2:\nboom");
  }).join();
  const std::string record = testing::read_file(tmp_.path() / "logs" / "sivo-panics.log");
  // "YYYY-MM-DD HH:MM:SS [PANIC] thread=sivo-server panicked at ..."
  ASSERT_GT(record.size(), 20u);
  EXPECT_EQ(record[4], '-');
  EXPECT_EQ(record[10], ' ');
  EXPECT_EQ(record[13], ':');
  EXPECT_EQ(record.substr(19), " [PANIC] thread=sivo-server panicked at a.cpp:1:2:\nboom\n");
  EXPECT_TRUE(capture.contains(log::Stream::out, "[PANIC] thread=sivo-server panicked at"));
  EXPECT_TRUE(capture.contains(log::Stream::err, "[PANIC] thread=sivo-server panicked at"));
}

TEST_F(PanicLogTest, WithoutLogsFolderUsesTempAndCreatesNothing) {
  EXPECT_EQ(panic_log_folder(tmp_.path()), std::filesystem::temp_directory_path());
  log::Capture capture;
  report_panic("unnamed", "panicked at b.cpp:3:4");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "logs"));
  EXPECT_NE(testing::read_file(std::filesystem::temp_directory_path() / "sivo-panics.log")
                .find("[PANIC] thread=unnamed panicked at b.cpp:3:4"),
            std::string::npos);
}

TEST_F(PanicLogTest, ExceptionEscapingANamedThreadIsRecordedBeforeAbort) {
  std::filesystem::create_directory("logs");
  const pid_t child = ::fork();
  if (child == 0) {
    install_panic_hook();
    std::thread([] {
      pthread_setname_np(pthread_self(), "sivo-worker");
      throw std::runtime_error("worker gave up");
    }).join();
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  const std::string record = testing::read_file(tmp_.path() / "logs" / "sivo-panics.log");
  EXPECT_NE(record.find("[PANIC] thread=sivo-worker panicked at "), std::string::npos) << record;
  EXPECT_NE(record.find(":\nworker gave up\n"), std::string::npos) << record;
}

TEST_F(PanicLogTest, FatalSignalIsRecorded) {
  std::filesystem::create_directory("logs");
  const pid_t child = ::fork();
  if (child == 0) {
    install_panic_hook();
    ::raise(SIGSEGV);
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  EXPECT_NE(testing::read_file(tmp_.path() / "logs" / "sivo-panics.log")
                .find("[PANIC] thread=main panicked at <signal>:\nfatal signal SIGSEGV"),
            std::string::npos);
}

// A report that cannot finish (here its standard output is a full pipe nobody reads) must not
// keep a crashed process alive: it ends by the fatal signal within the report's deadline.
TEST_F(PanicLogTest, FatalSignalEndsTheProcessWhenTheReportBlocks) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, 0);
    install_panic_hook();
    ::raise(SIGSEGV);
    _exit(0);
  }
  ::close(out[1]);
  int status = 0;
  pid_t ended = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(out[0]);
  ASSERT_EQ(ended, child) << "the crashed process was still running";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
}

}  // namespace
}  // namespace sivo::app
