// Install-to-healthy of the real node: the node runs under sivora-launcher, a signed copy of it with
// bytes appended is staged in the updates folder beside the program, and the owner asks for the
// install. Per round: the install answer, the node answering again with the new build, and the
// launcher's end of the trial (the trial itself is BENCH_TRIAL_SECS long, 3 unless set).
// One JSON line per round, then the spread.
//   sivo_self_update_install_bench <sivora> <sivora-launcher> [rounds]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using sivo::e2e::NodeProcess;

double secs_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double quantile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(share * static_cast<double>(v.size())))];
}

bool shell(const std::string& command) {
  return sivo::e2e::command_output("{ " + command + "; } >/dev/null 2>&1; echo rc=$?").find("rc=0") !=
         std::string::npos;
}

std::string sha256_of(const fs::path& file) {
  return sivo::e2e::command_output("sha256sum " + sivo::e2e::shell_quoted(file.string())).substr(0, 64);
}

// `file`.sig: base64 of the key's Ed25519 signature over the update message of the file.
bool sign(const fs::path& file, const fs::path& key) {
  const fs::path message = file.string() + ".msg";
  std::ofstream(message) << "sivora-update-v1\n" << sha256_of(file) << "\n";
  const bool ok = shell("openssl pkeyutl -sign -inkey " + sivo::e2e::shell_quoted(key.string()) + " -rawin -in " +
                        sivo::e2e::shell_quoted(message.string()) + " -out " +
                        sivo::e2e::shell_quoted(file.string() + ".bin")) &&
                  shell("base64 -w0 " + sivo::e2e::shell_quoted(file.string() + ".bin") + " > " +
                        sivo::e2e::shell_quoted(file.string() + ".sig"));
  fs::remove(message);
  fs::remove(file.string() + ".bin");
  ::chmod((file.string() + ".sig").c_str(), 0600);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <sivora> <sivora-launcher> [rounds]\n", argv[0]);
    return 2;
  }
  const fs::path binary = fs::absolute(argv[1]);
  const fs::path launcher = fs::absolute(argv[2]);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const char* trial_env = std::getenv("BENCH_TRIAL_SECS");
  const std::string trial = trial_env != nullptr && std::atoi(trial_env) > 0 ? trial_env : "3";

  sivo::testing::TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path bin = work.path() / "bin";
  const fs::path keys = work.path() / "keys";
  const fs::path updates = bin / "updates";
  for (const auto& folder : {bin, keys, updates}) fs::create_directories(folder);
  ::chmod(keys.c_str(), 0700);
  const fs::path program = bin / "sivora";
  fs::copy_file(binary, program);
  ::chmod(program.c_str(), 0755);
  const fs::path pem = work.path() / "release.pem";
  if (!shell("openssl genpkey -algorithm ed25519 -out " + sivo::e2e::shell_quoted(pem.string())) ||
      !shell("openssl pkey -in " + sivo::e2e::shell_quoted(pem.string()) + " -pubout -out " +
             sivo::e2e::shell_quoted((keys / "release.pub").string()))) {
    std::fprintf(stderr, "openssl could not make the signing key\n");
    return 1;
  }
  ::chmod((keys / "release.pub").c_str(), 0600);

  const uint16_t port = sivo::e2e::free_port();
  NodeProcess node(sivo::e2e::headless_node_env(data, port, sivo::e2e::free_port(),
                                                {{"SIVO_SELF_UPDATE_KEYS_DIR", keys.string()},
                                                 {"SIVO_SELF_UPDATE_TRIAL_SECS", trial}}),
                   work.path(), {launcher.string(), program.string()});
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) {
    std::fprintf(stderr, "the node did not come up\n%s", node.output().c_str());
    return 1;
  }
  const std::string key = sivo::e2e::read_local_key(data);
  const auto fingerprint = [&] {
    auto got = sivo::e2e::http_request(port, "GET", "/api/self_update", {{"x-sivo-local-key", key}});
    if (!got || got->status != 200) return std::string();
    const json doc = json::parse(got->body, nullptr, false);
    return doc.is_object() ? doc.value("fingerprint", "") : std::string();
  };

  std::vector<double> answered, back, proved;
  for (int round = 0; round < rounds; ++round) {
    // Each round's build differs from the running one by its appended line.
    const fs::path staged = updates / "sivora";
    fs::copy_file(program, staged, fs::copy_options::overwrite_existing);
    std::ofstream(staged, std::ios::app) << "\nself-update bench round " << round << "\n";
    ::chmod(staged.c_str(), 0755);
    if (!sign(staged, pem)) {
      std::fprintf(stderr, "the staged build could not be signed\n");
      return 1;
    }
    const std::string wanted = sha256_of(staged).substr(0, 16);
    const std::string trial_line = "[Launcher] the new build answered for its whole trial";
    const size_t trials_before = [&] {
      const std::string out = node.output();
      size_t n = 0;
      for (size_t at = out.find(trial_line); at != std::string::npos; at = out.find(trial_line, at + 1)) ++n;
      return n;
    }();
    const Clock::time_point asked = Clock::now();
    auto reply = sivo::e2e::post_json_with_local_key(port, key, "/api/self_update/install", "", 60s);
    const Clock::time_point answer = Clock::now();
    if (!reply || reply->status != 200 || json::parse(reply->body, nullptr, false).value("ok", false) != true) {
      std::fprintf(stderr, "the install was not made: %s\n%s", reply ? reply->body.c_str() : "no answer",
                   node.output().c_str());
      return 1;
    }
    Clock::time_point running_new{};
    if (!sivo::e2e::wait_until(
            [&] {
              if (fingerprint() != wanted) return false;
              running_new = Clock::now();
              return true;
            },
            120s)) {
      std::fprintf(stderr, "the new build did not come up\n%s", node.output().c_str());
      return 1;
    }
    Clock::time_point trial_done{};
    if (!sivo::e2e::wait_until(
            [&] {
              const std::string out = node.output();
              size_t n = 0;
              for (size_t at = out.find(trial_line); at != std::string::npos; at = out.find(trial_line, at + 1)) ++n;
              if (n <= trials_before) return false;
              trial_done = Clock::now();
              return true;
            },
            120s)) {
      std::fprintf(stderr, "the trial did not end\n%s", node.output().c_str());
      return 1;
    }
    answered.push_back(secs_between(asked, answer));
    back.push_back(secs_between(asked, running_new));
    proved.push_back(secs_between(asked, trial_done));
    std::printf("%s\n", json{{"round", round},
                             {"install_answer_s", answered.back()},
                             {"install_to_healthy_s", back.back()},
                             {"install_to_trial_proved_s", proved.back()},
                             {"trial_secs", std::atoi(trial.c_str())}}
                            .dump()
                            .c_str());
    std::fflush(stdout);
  }
  std::printf("%s\n", json{{"install_to_healthy_s_p50", quantile(back, 0.5)},
                           {"install_to_healthy_s_max", quantile(back, 1)},
                           {"install_to_trial_proved_s_p50", quantile(proved, 0.5)},
                           {"rounds", rounds}}
                          .dump()
                          .c_str());
  return 0;
}
