#include "self_extension/tool_package.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "self_extension/tool_command.h"

namespace sivo::self_extension {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> kFileKinds = {"py", "js", "mjs", "sh", "ps1", "json", "md", "txt"};
constexpr size_t kMaxFileBytes = 65536;

bool write_text(const fs::path& path, std::string_view body, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) error = std::strerror(errno);
  return static_cast<bool>(out);
}

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

bool plain_character(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_');
}

// The first broken rule of a builder file's name and content, or empty.
std::string file_refusal(const std::string& name, const std::string& content) {
  if (name.empty()) return "a file with no name";
  if (name.size() >= 101) return fmt::format("the name \"{}\" is too long", name);
  if (name.starts_with('/') || name.starts_with('\\') || name.find(':') != std::string::npos)
    return fmt::format("\"{}\" is an absolute path", name);
  if (name.find("..") != std::string::npos) return fmt::format("\"{}\" tries to leave the tool folder", name);
  std::vector<std::string> parts;
  {
    std::string current;
    for (char c : name) {
      if (c == '/' || c == '\\')
        parts.push_back(std::exchange(current, {}));
      else
        current.push_back(c);
    }
    parts.push_back(current);
  }
  if (parts.size() > 2) return fmt::format("\"{}\" is more than one folder deep", name);
  for (const auto& part : parts) {
    if (part.empty() || part.starts_with('.')) return fmt::format("\"{}\" is not a plain file name", name);
    if (!std::ranges::all_of(part, plain_character))
      return fmt::format("\"{}\" has characters a tool file may not have", name);
  }
  const std::string& last = parts.back();
  if (text::ascii_iequals(last, "tool.json") || text::ascii_iequals(last, "SKILL.md") ||
      text::ascii_lower(last).starts_with("previous_selftest"))
    return fmt::format("\"{}\" is written by Sivo itself, not by the builder", name);
  if (std::ranges::find(kFileKinds, file_extension(last)) == kFileKinds.end() ||
      last.find('.') == std::string::npos)
    return fmt::format("\"{}\" is not a kind of file a tool may be made of", name);
  if (content.size() > kMaxFileBytes) return fmt::format("\"{}\" is bigger than a tool file should be", name);
  if (text::trim(content).empty()) return fmt::format("\"{}\" is empty", name);
  return "";
}

std::string skill_page(const ToolManifest& m, const SelfExtensionTask& job) {
  std::string list;
  if (!m.also_called.empty()) {
    list = "\n## Ask for it any of these ways\n\n";
    for (const auto& a : m.also_called) list += "- " + a + "\n";
    list +=
        "\nIf what someone wants is one of these, this tool already does it. Use it rather than writing "
        "another "
        "one.\n";
  }
  return fmt::format(
      "---\nname: {name}\ndescription: {summary}\n---\n\n# {name}\n\nSivo wrote this tool for itself, after "
      "finding "
      "twice that it could not do this:\n**{missing}**\n\n## What it does\n\n{summary}\n{list}## What Sivo "
      "was "
      "trying to do at the time\n\n{goal}\n\n## How to run it\n\nFrom inside this folder:\n\n    {run}\n\n## "
      "How to "
      "check it still works\n\nFrom inside this folder:\n\n    {selftest}\n\nThat command prints what it "
      "checked and "
      "exits 0 when the tool is healthy. Sivo ran it here before this tool was kept, and again after it was "
      "put in "
      "place. It is also the CONTRACT: if this tool is ever improved, this same command has to keep passing, "
      "or the "
      "change is put back.\n\n## Where it came from\n\nGap: `{gap}`\n\nDelete this folder and the tool is "
      "gone; "
      "nothing else in Sivo depends on it.\n",
      fmt::arg("name", m.name), fmt::arg("summary", m.summary), fmt::arg("missing", job.missing_capability),
      fmt::arg("list", list), fmt::arg("goal", job.goal), fmt::arg("run", joined(m.run)),
      fmt::arg("selftest", joined(m.selftest)), fmt::arg("gap", m.gap));
}

void walk_tool_files(const fs::path& root, const fs::path& folder, size_t depth,
                     std::vector<std::string>& out, std::string& failure) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    failure = fmt::format("cannot read {}: {}", folder.string(), ec.message());
    return;
  }
  for (; failure.empty() && it != fs::directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) {
      failure = fmt::format("a tool may not contain hidden files: {}", name);
    } else if (ec) {
      failure = fmt::format("cannot look at {}: {}", it->path().string(), ec.message());
    } else if (fs::is_symlink(st)) {
      failure = fmt::format("a tool may not contain links: {}", name);
    } else if (fs::is_directory(st)) {
      if (depth >= 1)
        failure = "a tool may be one folder deep, no more";
      else
        walk_tool_files(root, it->path(), depth + 1, out, failure);
    } else if (!fs::is_regular_file(st)) {
      failure = fmt::format("{} is not a plain file", name);
    } else if (fs::file_size(it->path(), ec) > kMaxFileBytes) {
      failure = fmt::format("{} is bigger than a tool file should be", name);
    } else if (std::ranges::find(kFileKinds, file_extension(name)) == kFileKinds.end()) {
      failure = fmt::format("{} is not a kind of file a tool may be made of", name);
    } else {
      out.push_back(rel);
    }
  }
}

}  // namespace

std::string file_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::ascii_lower(name.substr(dot + 1));
}

std::string join_first_lines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  for (auto line : text::split_lines(text)) {
    if (lines.size() >= n) break;
    lines.emplace_back(line);
  }
  return fmt::format("{}", fmt::join(lines, " / "));
}

std::expected<ToolManifest, std::string> parse_tool_manifest(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json& d = *parsed;
  if (!d.is_object()) return std::unexpected(std::string("it is not a JSON object"));
  ToolManifest m;
  std::string missing;
  const auto text_of = [&](const char* key, std::string& out) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) {
      if (missing.empty()) missing = fmt::format("\"{}\" is missing or not a text", key);
      return;
    }
    out = it->get<std::string>();
  };
  const auto list_of = [&](const char* key, std::vector<std::string>& out, bool required) {
    auto it = d.find(key);
    if (it == d.end() && !required) return;
    if (it == d.end() || !it->is_array() ||
        !std::ranges::all_of(*it, [](const json& v) { return v.is_string(); })) {
      if (missing.empty()) missing = fmt::format("\"{}\" is missing or not a list of texts", key);
      return;
    }
    for (const json& v : *it) out.push_back(v.get<std::string>());
  };
  text_of("name", m.name);
  text_of("summary", m.summary);
  text_of("gap", m.gap);
  text_of("made_for", m.made_for);
  list_of("run", m.run, true);
  list_of("selftest", m.selftest, true);
  list_of("also_called", m.also_called, false);
  if (!missing.empty()) return std::unexpected(missing);
  return m;
}

std::string tool_manifest_text(const ToolManifest& m) {
  ordered o;
  o["name"] = m.name;
  o["summary"] = m.summary;
  o["gap"] = m.gap;
  o["made_for"] = m.made_for;
  o["run"] = m.run;
  o["selftest"] = m.selftest;
  o["also_called"] = m.also_called;
  return o.dump(2, ' ', false, json::error_handler_t::replace);
}

bool is_tool_file_name(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  return std::ranges::any_of(kFileKinds, [&lower](std::string_view kind) {
    return lower.size() > kind.size() && lower.ends_with(kind) && lower[lower.size() - kind.size() - 1] == '.';
  });
}

void add_also_called_name(std::vector<std::string>& also_called, std::string_view candidate) {
  const std::string name(text::trim(candidate));
  if (name.size() < 3 || name.size() > 120) return;
  if (std::ranges::any_of(also_called, [&name](const std::string& k) { return text::ascii_iequals(k, name); }))
    return;
  also_called.push_back(name);
}

Checked<Text> find_check_file(const std::vector<std::string>& run, const std::vector<std::string>& selftest) {
  std::set<std::string> run_files;
  for (const auto& w : run)
    if (is_tool_file_name(w)) run_files.insert(w);
  for (const auto& w : selftest)
    if (is_tool_file_name(w) && !run_files.contains(w)) return Text{w};
  return fmt::format(
      "the check has to be its own file, not part of the tool. \"{}\" checks \"{}\" from inside itself, so "
      "improving the tool later would replace the check too and nobody could tell whether anything was lost. "
      "Put the "
      "check in {} and have it RUN the tool.",
      joined(selftest), joined(run), kCheckFileName);
}

Checked<ToolManifest> write_tool_package(const fs::path& folder, const std::string& name,
                                         const SelfExtensionTask& job, const BuilderAnswer& answer) {
  if (answer.files.empty()) return std::string("the builder returned no files, so there is no tool");
  if (answer.files.size() > kMaxToolFiles)
    return fmt::format("the builder returned {} files; a tool may have {}", answer.files.size(),
                       kMaxToolFiles);
  if (text::trim(answer.summary).empty()) return std::string("the builder did not say what the tool is for");
  std::set<std::string> seen;
  for (const auto& [raw_name, content] : answer.files) {
    const std::string file(text::trim(raw_name));
    if (std::string refused = file_refusal(file, content); !refused.empty()) return refused;
    std::string normal = file;
    std::ranges::replace(normal, '\\', '/');
    if (!seen.insert(normal).second) return fmt::format("\"{}\" was given twice", file);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fmt::format("could not make {}: {}", folder.string(), ec.message());
  for (const auto& [raw_name, content] : answer.files) {
    std::string normal(text::trim(raw_name));
    std::ranges::replace(normal, '\\', '/');
    const fs::path path = folder / normal;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fmt::format("could not make room for {}: {}", normal, ec.message());
    std::string error;
    if (!write_text(path, content, error)) return fmt::format("could not write {}: {}", normal, error);
  }
  ToolManifest m;
  m.name = name;
  m.summary = text::utf8_prefix_chars(text::trim(answer.summary), 300);
  m.gap = job.fingerprint;
  m.made_for = job.goal;
  m.run = answer.run;
  m.selftest = answer.selftest;
  std::vector<std::string> aliases = {job.missing_capability, job.goal};
  aliases.insert(aliases.end(), answer.also_called.begin(), answer.also_called.end());
  for (const auto& raw : aliases) add_also_called_name(m.also_called, raw);
  if (m.also_called.size() > 8) m.also_called.resize(8);
  if (std::string refused = check_tool_command(m.run, folder, "run"); !refused.empty()) return refused;
  if (std::string refused = check_tool_command(m.selftest, folder, "selftest"); !refused.empty())
    return refused;
  if (auto check = find_check_file(m.run, m.selftest); std::holds_alternative<std::string>(check))
    return std::get<std::string>(check);
  std::string error;
  if (!write_text(folder / "tool.json", tool_manifest_text(m), error))
    return fmt::format("could not write tool.json: {}", error);
  if (!write_text(folder / "SKILL.md", skill_page(m, job), error))
    return fmt::format("could not write SKILL.md: {}", error);
  return m;
}

Checked<std::vector<std::string>> collect_tool_files(const fs::path& folder) {
  std::vector<std::string> files;
  std::string failure;
  walk_tool_files(folder, folder, 0, files, failure);
  if (!failure.empty()) return failure;
  return files;
}

Checked<std::vector<std::string>> count_tool_files(const fs::path& folder) {
  auto collected = collect_tool_files(folder);
  if (auto* failed = std::get_if<std::string>(&collected)) return *failed;
  std::vector<std::string> files = std::move(std::get<std::vector<std::string>>(collected));
  std::ranges::sort(files);
  if (files.size() > kMaxToolFiles)
    return fmt::format("a tool is meant to be small: {} files, at most {} allowed", files.size(),
                       kMaxToolFiles);
  return files;
}

Checked<ToolCheck> check_tool_package(const BrokerHost& host, const fs::path& folder,
                                      const std::string& expected) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)))
    return fmt::format("there is no tool at {}", folder.string());
  const auto manifest_text = read_file_or_reason(folder / "tool.json");
  if (!manifest_text)
    return fmt::format("no readable tool.json in {}: {}", folder.string(), manifest_text.error());
  const auto m = parse_tool_manifest(*manifest_text);
  if (!m) return fmt::format("tool.json is not a manifest: {}", m.error());
  if (m->name != expected)
    return fmt::format("tool.json says it is \"{}\" but it is sitting in \"{}\"", m->name, expected);
  if (text::trim(m->summary).empty())
    return std::string("tool.json has no summary, so nobody can tell what it is for");
  const auto page = read_file_or_reason(folder / "SKILL.md");
  if (!page) return fmt::format("no readable SKILL.md, so Sivo would never find this again: {}", page.error());
  if (page->size() <= 199) return std::string("SKILL.md is too thin to be worth reading");
  auto files = count_tool_files(folder);
  if (auto* failed = std::get_if<std::string>(&files)) return *failed;
  if (std::string refused = check_tool_command(m->run, folder, "run"); !refused.empty()) return refused;
  if (std::string refused = check_tool_command(m->selftest, folder, "selftest"); !refused.empty())
    return refused;
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  const BrokerResult result = run_in_broker(host, {m->selftest, folder, selftest_time_limit_secs(env)});
  if (const auto* failure = std::get_if<BrokerFailure>(&result)) return failure->text();
  const BrokerRun& run = std::get<BrokerRun>(result);
  if (run.exit_code != 0) {
    const std::string code = run.exit_code
                                 ? std::to_string(*run.exit_code)
                                 : std::string(run.stop == StopReason::Timeout ? "timed out" : "killed");
    return fmt::format("the tool's own self-test failed (exit {}): {}", code,
                       join_first_lines(run.output, 6));
  }
  if (std::ranges::none_of(text::split_lines(run.output),
                           [](std::string_view l) { return !text::trim(l).empty(); }))
    return std::string("the self-test exited 0 but printed nothing, so it checked nothing");
  return ToolCheck{m->name, std::get<std::vector<std::string>>(files), m->selftest, run.output,
                   containment_label(run.containment)};
}

Checked<Text> run_previous_check(const BrokerHost& host, const fs::path& folder,
                                 const std::vector<std::string>& selftest) {
  if (std::string refused = check_tool_command(selftest, folder, "selftest"); !refused.empty())
    return refused;
  const Env& env = host.env ? *host.env : ProcessEnv::instance();
  const BrokerResult result = run_in_broker(host, {selftest, folder, selftest_time_limit_secs(env)});
  if (const auto* failure = std::get_if<BrokerFailure>(&result)) return failure->text();
  const BrokerRun& run = std::get<BrokerRun>(result);
  if (run.exit_code != 0)
    return fmt::format("exit {}: {}", run.exit_code ? std::to_string(*run.exit_code) : std::string("none"),
                       text::utf8_prefix_chars(join_first_lines(run.output, 6), 300));
  if (std::ranges::none_of(text::split_lines(run.output),
                           [](std::string_view l) { return !text::trim(l).empty(); }))
    return std::string("it exited 0 but printed nothing, so it checked nothing");
  return Text{run.output};
}

}  // namespace sivo::self_extension
