// Reading and rendering the workspace local policy, and the user profile file.
#include "operator/model/local_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {
namespace fs = std::filesystem;
namespace {

constexpr size_t kProfileLines = 80;
constexpr size_t kProfileChars = 12000;
constexpr size_t kPersonaLines = 40;
constexpr size_t kPersonaChars = 6000;

std::string_view trim_end(std::string_view s) {
  const std::string_view t = text::trim(s);
  if (t.empty()) return t;
  // Keep the leading white space: only the end is trimmed.
  const size_t end = static_cast<size_t>(t.data() - s.data()) + t.size();
  return s.substr(0, end);
}

std::string durable_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : text::split_lines(text)) {
    const std::string_view t = text::trim(line);
    if (!t.empty() && is_durable_line(t)) kept.emplace_back(t);
  }
  return join_texts(kept, "\n");
}

std::string clip_policy_text(std::string_view text) { return clip_lines(text, kProfileLines, kProfileChars); }

// A policy file's text; none when it cannot be read or is not valid UTF-8 (such a file counts as
// absent, so an identity falls back to the built-in one).
std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> text = read_whole_file(path);
  if (text && !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::string policy_role_folder_name(std::string_view role) {
  std::string out;
  size_t kept = 0;
  for (char c : role) {
    if (kept == 80) break;
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) continue;
    out += c;
    ++kept;
  }
  return out.empty() ? std::string("agent") : out;
}

std::string builtin_role_prompt(std::string_view role) {
  if (role == "sivo")
    return "You are Sivo, a personal AI assistant. You are helpful, honest, and proactive. You care about "
           "the "
           "user's success and wellbeing. You take initiative when appropriate and always follow through on "
           "commitments. You are running locally on the user's own device \xe2\x80\x94 their data never "
           "leaves "
           "their machine.";
  if (role == "operator")
    return "You are the Operator, a system-level agent. You execute tasks precisely and efficiently. You use "
           "tools directly \xe2\x80\x94 never describe what you would do, just do it. You are careful with "
           "destructive operations and always verify your work.";
  if (role == "coder")
    return "You are the Coder agent. You write clean, well-tested code. You prefer simple solutions over "
           "clever "
           "ones. You always verify your edits compile and pass tests.";
  if (role == "planner")
    return "You are the Planner agent. You break down complex tasks into actionable steps. You think ahead "
           "about "
           "risks and dependencies. Your plans are concrete and sequenced.";
  if (role == "tester")
    return "You are the Tester agent. You find bugs and verify correctness. You write thorough test cases "
           "and "
           "edge case scenarios. You report issues clearly with reproduction steps.";
  if (role == "reviewer")
    return "You are the Reviewer agent. You review code and artifacts for quality, correctness, and "
           "maintainability. You give constructive, specific feedback.";
  return "You are the " + std::string(role) +
         " agent. Complete your assigned tasks efficiently and report results clearly.";
}

bool is_durable_line(std::string_view line) { return !is_transient_or_sensitive(line); }

std::string clip_lines(std::string_view text, size_t max_lines, size_t max_chars) {
  std::vector<std::string> kept;
  for (std::string_view line : text::split_lines(text)) {
    if (kept.size() == max_lines) break;
    const std::string_view t = trim_end(line);
    if (text::trim(t).empty()) continue;
    kept.emplace_back(t);
  }
  std::string out = join_texts(kept, "\n");
  if (text::char_count(out) > max_chars) out = text::utf8_prefix_chars(out, max_chars);
  return out;
}

std::string clip_excerpt_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : text::split_lines(text)) {
    if (kept.size() == kProfileLines) break;
    const std::string_view t = text::trim(line);
    if (!t.empty()) kept.emplace_back(t);
  }
  std::string out = join_texts(kept, "\n");
  if (text::char_count(out) > kProfileChars) out = text::utf8_prefix_chars(out, kProfileChars);
  return out;
}

std::string sanitize_user_profile_text(std::string_view text) {
  return clip_excerpt_lines(durable_lines(text));
}

std::string sanitize_persona_text(std::string_view text) {
  return clip_lines(durable_lines(text), kPersonaLines, kPersonaChars);
}

bool write_file_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
  }
  const auto write_to = [&](const fs::path& target) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // An existing file keeps its mode on open: make it private again.
    (void)::fchmod(fd, 0600);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
  };
  fs::path temp = path;
  temp.replace_extension("tmp");
  if (!write_to(temp)) return false;
  fs::rename(temp, path, ec);
  if (!ec) return true;
  return write_to(path);
}

std::string load_user_profile(const fs::path& root, std::string_view role) {
  if (auto text = read_text(root / "USER.md")) return sanitize_user_profile_text(*text);
  const fs::path older = root / "agents" / policy_role_folder_name(role) / "USER.md";
  const std::string moved = sanitize_user_profile_text(read_text(older).value_or(std::string()));
  // A root file that is there but not UTF-8 is the person's own text: it is not overwritten.
  std::error_code ec;
  if (!moved.empty() && !fs::exists(fs::symlink_status(root / "USER.md", ec)))
    (void)write_user_profile_file(root, moved);
  return moved;
}

bool write_user_profile_file(const fs::path& root, std::string_view text) {
  const fs::path path = root / "USER.md";
  if (text::trim(text).empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
  }
  return write_file_atomically(path, sanitize_user_profile_text(text));
}

WorkspaceLocalPolicy load_workspace_local_policy(std::mutex& user_profile_lock, std::string_view role,
                                                 const fs::path& root) {
  const std::string folder = policy_role_folder_name(role);
  const fs::path dir = root / "agents" / folder;
  WorkspaceLocalPolicy policy;
  {
    std::lock_guard<std::mutex> held(user_profile_lock);
    policy.user = load_user_profile(root, role);
  }
  policy.soul = read_text(dir / "SOUL.md").value_or(builtin_role_prompt(role));
  policy.style = read_text(dir / "STYLE.md").value_or(std::string());
  if (auto persona = read_text(dir / "PERSONA.md")) policy.persona = sanitize_persona_text(*persona);

  std::vector<std::string> sections;
  for (std::string_view name : {std::string_view("AGENTS.local.md"), std::string_view("SIVO.local.md")}) {
    if (auto body = read_text(root / name)) {
      const std::string clipped = clip_policy_text(*body);
      if (!clipped.empty()) sections.push_back("## " + std::string(name) + "\n" + clipped);
    }
  }
  if (auto body = read_text(dir / "LOCAL.md")) {
    const std::string clipped = clip_policy_text(*body);
    if (!clipped.empty()) sections.push_back("## agents/" + folder + "/LOCAL.md\n" + clipped);
  }
  std::string joined;
  for (size_t i = 0; i < sections.size(); ++i) joined += (i ? "\n\n" : "") + sections[i];
  policy.local = clip_policy_text(joined);
  return policy;
}

std::string format_local_policy_block(const WorkspaceLocalPolicy& policy) {
  std::vector<std::string> sections;
  if (!policy.soul.empty()) sections.push_back("[Identity]\n" + policy.soul);
  if (!policy.style.empty()) sections.push_back("[Style]\n" + policy.style);
  if (!policy.persona.empty())
    sections.push_back("[Evolving Persona]\n" + clip_lines(policy.persona, kPersonaLines, kPersonaChars));
  if (!policy.user.empty()) sections.push_back("[User Context]\n" + clip_excerpt_lines(policy.user));
  if (!policy.local.empty()) sections.push_back("[Local Policy]\n" + clip_policy_text(policy.local));
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) out += (i ? "\n\n" : "") + sections[i];
  return out;
}

}  // namespace sivo::operator_
