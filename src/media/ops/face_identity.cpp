#include "media/ops/face_identity.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "media/ops/video_gates.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json failure(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

}  // namespace

fs::path face_identity_root(const Env& env) {
  if (auto given = env::non_blank(env, "SIVO_FACE_IDENTITY_ROOT")) return fs::path(*given);
  return fs::path(SIVO_BUILD_SOURCE_DIR);
}

json face_identity_answer(std::string_view out, std::string_view err) {
  const std::string text = text::lossy_utf8(out);
  const std::vector<std::string_view> lines = text::split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = text::trim(*it);
    if (line.empty()) continue;
    if (auto parsed = parse_json(line)) return std::move(*parsed);
  }
  return json{{"ok", false},
              {"error", "face identity returned no result"},
              {"detail", text::utf8_prefix_chars(text::lossy_utf8(err), 300)}};
}

json run_face_identity(const std::vector<std::string>& args, const Env& env) {
  const fs::path root = face_identity_root(env);
  const fs::path python = root / ".venv-face" / "bin" / "python";
  const fs::path script = root / "scripts" / "face_identity.py";
  for (const fs::path& file : {python, script}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return failure("face identity is not installed on this device");
  }
  // The script is run as our own code and handed face photos: one others may change is refused.
  for (const fs::path& file : {script, python})
    if (auto why = unsafe_program_reason(file)) return failure("could not run face identity: " + *why);
  ProcessSpec spec;
  spec.program = python;
  spec.args.push_back(script.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.allow_listed_env = true;
  spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
  const auto limit = std::chrono::seconds(env::clamped_int(env, "SIVO_FACE_IDENTITY_MAX_SECS", 600, 1, 86400));
  spec.time_limit = limit;
  auto run = run_process(spec);
  if (!run) return failure("could not run face identity: " + run.error().message);
  if (run->timed_out)
    return failure(fmt::format("could not run face identity: it ran past {} seconds and was stopped", limit.count()));
  return face_identity_answer(run->out, run->err);
}

}  // namespace sivo::media
