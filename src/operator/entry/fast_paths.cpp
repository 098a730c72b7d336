#include "operator/entry/fast_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/text.h"
#include "gitops/gitops.h"
#include "operator/builder/bundles/app_bundles.h"
#include "operator/builder/python_project/python_file.h"
#include "operator/builder/schema_write.h"
#include "operator/builder/single_file_direct.h"
#include "operator/entry/app_bundle_steps.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/direct_tool_loop.h"
#include "operator/entry/kernel_route.h"
#include "operator/entry/interactive_route.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/operator_services.h"
#include "operator/run/pre_read.h"
#include "operator/run/route_tests.h"
#include "operator/run/service_ports.h"
#include "operator/text/internal_systems.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using code_checks::is_test_file_path;

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

constexpr std::string_view kSourceSuffixes[] = {
    ".py", ".rs",   ".js", ".ts", ".tsx", ".jsx", ".html", ".css",  ".json", ".toml", ".md", ".sh",
    ".go", ".java", ".c",  ".rb", ".ini", ".cfg", ".conf", ".yaml", ".yml",  ".env",  ".xml"};

std::vector<std::string> request_words(std::string_view request) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string_view w = cur;
    while (!w.empty() && std::string_view(".:<>").find(w.front()) != std::string_view::npos)
      w.remove_prefix(1);
    while (!w.empty() && std::string_view(".:<>").find(w.back()) != std::string_view::npos)
      w.remove_suffix(1);
    if (!w.empty()) out.emplace_back(w);
    cur.clear();
  };
  for (char c : request) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
        std::string_view("!\"'(),;`").find(c) != std::string_view::npos)
      flush();
    else
      cur += c;
  }
  flush();
  return out;
}

fs::path resolved(const std::string& word, const fs::path& base) {
  const fs::path p(word);
  return p.is_absolute() || base.empty() ? p : base / p;
}

// The folders the request names, in order of appearance.
std::vector<fs::path> directory_hints(std::string_view request, const fs::path& base) {
  std::vector<fs::path> out;
  for (const std::string& w : request_words(request)) {
    if (w.find('/') == std::string::npos) continue;
    const fs::path folder = resolved(w, base);
    if (is_folder(folder) && std::ranges::find(out, folder) == out.end()) out.push_back(folder);
  }
  return out;
}

std::optional<std::string> read_all(const fs::path& p, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = "the file cannot be opened";
    return std::nullopt;
  }
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The sections of the deterministic page edit. Each is a frame with placeholder content: the
// request named the section, not its prices, its customers' words or a number to call.
constexpr std::string_view kPricingBlock = R"(
<section id="pricing" style="padding:48px 24px;">
  <h2>Pricing</h2>
  <div style="display:grid;gap:16px;grid-template-columns:repeat(auto-fit,minmax(220px,1fr));">
    <article style="padding:18px;border-radius:14px;border:1px solid #d8dee8;"><h3>Plan name</h3><p>Describe what this plan includes.</p><strong>Price to be added</strong></article>
    <article style="padding:18px;border-radius:14px;border:1px solid #d8dee8;"><h3>Plan name</h3><p>Describe what this plan includes.</p><strong>Price to be added</strong></article>
    <article style="padding:18px;border-radius:14px;border:1px solid #d8dee8;"><h3>Plan name</h3><p>Describe what this plan includes.</p><strong>Price to be added</strong></article>
  </div>
</section>
)";
constexpr std::string_view kTestimonialsBlock = R"(
<section id="testimonials" style="padding:48px 24px;">
  <h2>What customers say</h2>
  <div style="display:grid;gap:14px;grid-template-columns:repeat(auto-fit,minmax(240px,1fr));">
    <blockquote style="margin:0;padding:16px;border-left:4px solid #16a34a;background:#f8fafc;">Add a customer's own words here, with their permission.</blockquote>
    <blockquote style="margin:0;padding:16px;border-left:4px solid #16a34a;background:#f8fafc;">Add a customer's own words here, with their permission.</blockquote>
    <blockquote style="margin:0;padding:16px;border-left:4px solid #16a34a;background:#f8fafc;">Add a customer's own words here, with their permission.</blockquote>
  </div>
</section>
)";
constexpr std::string_view kCallBlock = R"(
<style>.sticky-call-btn{position:fixed;right:18px;bottom:18px;z-index:9999;background:#16a34a;color:#fff;padding:12px 16px;border-radius:999px;text-decoration:none;font-weight:700;box-shadow:0 10px 24px rgba(22,163,74,.28);}</style>
<a class="sticky-call-btn" href="#contact" title="Add your phone number: href=&quot;tel:...&quot;">Call now</a>
)";

// Before the last "</main>", else the last "</body>" (both as written, lower case), else at the end.
void insert_before_page_end(std::string& page, std::string_view snippet) {
  size_t at = page.rfind("</main>");
  if (at == std::string::npos) at = page.rfind("</body>");
  if (at == std::string::npos) at = page.size();
  page.insert(at, snippet);
}

// Several named Python files are the multi-file route's, which runs before the fast paths; this
// step has no writer of its own: it says so and the chain goes on.
void log_unbuilt_writers(const DispatchFacts& facts) {
  constexpr std::string_view kNoWriter = "no direct writer for this request is built into this node";
  if (facts.multi_python_outputs)
    log::out(fmt::format("[Operator] multi-file Python direct-gen failed: {}", kNoWriter));
}

// The run's direct writer of one named file (its path resolved against the run's folder). The
// path is held by value: the call is awaited after the expression that made it has ended.
boost::asio::awaitable<builder::SingleFileDirectDone> write_named_file_directly(
    std::shared_ptr<OperatorServices> services, const Run& run, fs::path target) {
  builder::SingleFileDirectRequest ask{.run = run.ctx,
                                       .task = run.frame.task,
                                       .target = target.string(),
                                       .model = run.frame.model,
                                       .server_port = run.frame.server_port};
  auto writing = builder::write_text_file_directly(std::move(services), std::move(ask));
  builder::SingleFileDirectDone wrote = co_await std::move(writing);
  co_return wrote;
}

}  // namespace

bool asks_for_tests(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::string word;
  auto is_test_word = [](const std::string& w) {
    return w == "test" || w == "tests" || w == "pytest" || w == "unittest" || w == "unittests";
  };
  for (char c : lower + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
      continue;
    }
    if (is_test_word(word)) return true;
    word.clear();
  }
  return false;
}

namespace {

FastPathEnd fast_path_done(std::string label, std::string message, std::vector<std::string> changed) {
  log::out("[Operator] fast path done: " + label);
  return FastPathEnd{std::move(label), OperatorResult{.summary = std::move(message),
                                                      .files_changed = std::move(changed),
                                                      .iterations = 1,
                                                      .status = "done"}};
}

}  // namespace

bool is_runner_script_for_request(std::string_view request, std::string_view candidate) {
  const std::string lower = text::ascii_lower(request);
  const std::string path = text::ascii_lower(candidate);
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  // A file the request asks to make is the work itself, whatever its name.
  for (std::string_view verb : {"create ", "write ", "generate ", "author ", "add "})
    for (const std::string& named : {name, path})
      if (lower.find(std::string(verb) + named) != std::string::npos) return false;
  if (name.find("run_test") != std::string::npos || name.find("run-test") != std::string::npos) return true;
  if (!name.starts_with("run") || !(name.ends_with(".sh") || name.ends_with(".bash"))) return false;
  // The three words before the script's name ask to run it (or call it the runner).
  for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
    std::vector<std::string> before;
    for (std::string_view word : blank_separated_words(std::string_view(lower).substr(0, at)))
      before.emplace_back(word);
    // A folder written onto the name ("./run.sh", "scripts/run.sh") is part of it.
    if (!before.empty() && at > 0 && !std::isspace(static_cast<unsigned char>(lower[at - 1]))) before.pop_back();
    for (size_t k = before.size(); k > 0 && k + 3 > before.size(); --k) {
      std::string word = before[k - 1];
      std::erase_if(word, [](char c) { return !(c >= 'a' && c <= 'z'); });
      if (word == "run" || word == "execute" || word == "test" || word == "runner") return true;
    }
  }
  return false;
}

std::optional<std::string> single_edit_path(std::string_view core_request, const fs::path& base) {
  const std::string lowered = text::ascii_lower(core_request);
  const bool fix = has_any(lowered, {"fix ", " bug", "bug ", "correct ", "repair ", "debug "});
  const bool edit =
      !fix && has_any(lowered, {"edit ", "modify ", "update ", "refactor ", "rename ", "change ", "add "}) &&
      !has_any(lowered, {"create ", "generate ", "write a ", "write the "});
  if (!fix && !edit) return std::nullopt;
  const std::vector<fs::path> hints = directory_hints(core_request, base);
  std::vector<std::string> candidates;
  for (const std::string& word : request_words(core_request)) {
    if (word.size() < 3) continue;
    const std::string lw = text::ascii_lower(word);
    if (std::ranges::none_of(kSourceSuffixes, [&](std::string_view s) { return lw.ends_with(s); })) continue;
    std::optional<std::string> found;
    if (is_file(resolved(word, base))) {
      found = resolved(word, base).string();
    } else if (word.find('/') == std::string::npos && word.find('\\') == std::string::npos) {
      for (const fs::path& hint : hints)
        if (is_file(hint / word)) {
          found = (hint / word).string();
          break;
        }
    }
    if (found && std::ranges::find(candidates, *found) == candidates.end()) candidates.push_back(*found);
  }
  const bool protects_tests = lowered.find("test") != std::string::npos &&
                              has_any(lowered, {"do not", "don't", "dont", "without", "never"}) &&
                              has_any(lowered, {"edit", "chang", "modif", "touch"});
  // A script the request only runs to check the fix is no file to edit.
  std::erase_if(candidates, [&](const std::string& c) { return is_runner_script_for_request(core_request, c); });
  if (protects_tests) std::erase_if(candidates, [](const std::string& c) { return is_test_file_path(c); });
  const auto sources =
      std::ranges::count_if(candidates, [](const std::string& c) { return !is_test_file_path(c); });
  if (sources >= 2 || candidates.empty()) return std::nullopt;
  for (const std::string& c : candidates)
    if (!is_test_file_path(c)) return c;
  return candidates.front();
}

FastPathFacts decide_fast_path(const FastPathInputs& in) {
  FastPathFacts f;
  const std::string how_much = in.read ? in.read->how_much : std::string();
  const auto& named = in.facts.named_outputs;
  f.small_web_page = mentions_web_page(in.core_request) && !named.empty() && named.size() <= 3 && how_much == "small";
  f.notes_app_bundle = bundles::detect_notes_app_bundle_request(in.core_request, named);
  f.timer_app_bundle = bundles::detect_timer_app_bundle_request(in.core_request, named);
  f.contact_site_bundle = bundles::detect_contact_site_bundle_request(in.core_request, named);
  f.fastapi_app_bundle = bundles::detect_fastapi_app_bundle_request(in.core_request, named);
  f.single_edit_path = single_edit_path(in.core_request, in.base);
  const std::string core_lower = text::ascii_lower(in.core_request);
  const std::string task_lower = text::ascii_lower(in.task);
  bool rust_outside_cargo = false;
  if (f.single_edit_path && text::ascii_lower(*f.single_edit_path).ends_with(".rs")) {
    rust_outside_cargo = true;
    for (fs::path dir = fs::path(*f.single_edit_path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (is_file(dir / "Cargo.toml")) {
        rust_outside_cargo = false;
        break;
      }
      if (dir == dir.parent_path()) break;
    }
  }
  f.cargo_code_task =
      !rust_outside_cargo && in.facts.code_task && has_any(core_lower, {"cargo", ".rs", "rust", " crate"});
  if (named.size() == 1 && task_lower.find("file tools") != std::string::npos &&
      !in.facts.edits_existing_output && !in.desktop_task) {
    const std::string ext = text::ascii_lower(fs::path(named.front()).extension().string());
    f.schema_write_file = ext == ".txt" || ext == ".text" || ext == ".md" || ext == ".json" ||
                          ext == ".csv" || ext == ".tsv" || ext == ".log";
  }
  auto decide = [&]() -> bool {
    // A status question across the node's own systems is never a short build.
    if (f.cargo_code_task || in.desktop_task || is_cross_system_request(in.core_request)) return false;
    if (f.schema_write_file || f.notes_app_bundle || f.timer_app_bundle || f.contact_site_bundle ||
        f.fastapi_app_bundle || in.facts.coding_benchmark || in.facts.single_python_output ||
        in.facts.multi_python_outputs || in.facts.single_text_output_write || f.single_edit_path)
      return true;
    if (request_wants_support_model_build(in.task)) return false;
    if (f.small_web_page) return true;
    if (task_lower.starts_with("in ")) {
      const std::string_view rest = in.task.substr(3);
      const size_t p = rest.find(',');
      if (p != std::string_view::npos && p >= 4) {
        const std::string_view head = text::trim(rest.substr(0, p));
        const bool names_file =
            has_any(head, {".rs", ".py", ".ts", ".tsx", ".js", ".html", ".css", ".json", ".toml", ".md"});
        const std::string_view after =
            p + 3 < task_lower.size() ? std::string_view(task_lower).substr(p + 3) : std::string_view();
        if (names_file && has_any(after, {"add ", "fix ", "update ", "modify ", "delete ", "remove ",
                                          "replace ", "insert "}))
          return true;
      }
    }
    if (how_much != "small") return false;
    if (is_short_file_creation_request(in.task) || has_any(core_lower, {"create file", "write file", "echo "}))
      return true;
    if (core_lower.starts_with("touch ")) return true;
    return core_lower.find("file") != std::string::npos && core_lower.find("content") != std::string::npos;
  };
  f.fast_path = decide();
  if (f.fast_path) {
    f.run_and_show = has_any(task_lower, {"run ", "execute "}) &&
                     has_any(task_lower, {"show output", "print output", "and show", "verify", "test"});
    // A page that names a server, an API or a database beside it is not one landing page: the
    // build writes and checks the page against its backend.
    const bool names_backend =
        has_any(task_lower, {"backend", "back-end", "full-stack", "fullstack", "server", "database", " api", "/api"});
    f.single_landing_page = mentions_web_page(in.task) && named.size() == 1 &&
                            !mentions_interactive_behaviour(in.task) && !names_backend &&
                            (!is_file(resolved(named.front(), in.base)) || !mentions_edit_verb(in.task));
  }
  return f;
}

bool code_pipeline_would_isolate(const fs::path& folder, const Env& env) {
  if (pipeline_steps::isolation_mode(env) == pipeline_steps::IsolationMode::off) return false;
  return lies_in_committed_repository(folder);
}

bool lies_in_committed_repository(const fs::path& folder) {
  if (folder.empty()) return false;
  auto root = pipeline_steps::resolve_git_root(folder);
  if (!root) return false;
  auto head = gitops::run_git_command(*root, {"rev-parse", "--verify", "-q", "HEAD"});
  return head && head->success;
}

HtmlEditOutcome deterministic_html_edit(std::string_view task, const fs::path& page) {
  if (!is_file(page)) return {false, "Target page does not exist: " + page.string()};
  std::string error;
  auto read = read_all(page, error);
  if (!read) return {false, "Failed reading " + page.string() + ": " + error};
  std::string body = std::move(*read);
  const std::string t = text::ascii_lower(task);
  std::vector<std::string> notes;
  auto lowered = [&] { return text::ascii_lower(body); };
  if (t.find("pricing") != std::string::npos && lowered().find("id=\"pricing\"") == std::string::npos) {
    insert_before_page_end(body, kPricingBlock);
    notes.emplace_back("added a pricing section to fill in");
  }
  if (t.find("testimonial") != std::string::npos &&
      lowered().find("id=\"testimonials\"") == std::string::npos) {
    insert_before_page_end(body, kTestimonialsBlock);
    notes.emplace_back("added a testimonials section to fill in");
  }
  if (t.find("sticky") != std::string::npos && t.find("call") != std::string::npos &&
      lowered().find("sticky-call-btn") == std::string::npos) {
    insert_before_page_end(body, kCallBlock);
    notes.emplace_back("added a sticky call button (its phone number to fill in)");
  }
  if (notes.empty()) return {false, "No deterministic HTML edit matched this request."};
  // A new file renamed over the page: a link at its name is replaced, never written through.
  const fs::path folder = page.parent_path().empty() ? fs::path(".") : page.parent_path();
  if (Status wrote = write_confined_file(folder, page.filename().string(), body); !wrote)
    return {false, "Failed writing " + page.string() + ": " + wrote.error().message};
  std::string joined;
  for (const std::string& n : notes) joined += (joined.empty() ? "" : ", ") + n;
  return {true, "Applied direct HTML edit fallback at " + page.string() + ": " + joined + "."};
}

boost::asio::awaitable<std::optional<FastPathEnd>> fast_path_route(server::AppState& state,
                                                                   const OperatorServices& services,
                                                                   Run& run) {
  const Env& env = services.environment();
  const RequestRead read = run.ctx->request_read();
  const bool desktop = desktop_route_decision(run.frame.core_request, read, run.ctx->desktop_route);
  const fs::path base = run.build.build_dir.empty() ? fs::path(run.ctx->project_folder) : run.build.build_dir;
  const FastPathFacts f = decide_fast_path(FastPathInputs{.task = run.frame.task,
                                                          .core_request = run.frame.core_request,
                                                          .facts = run.facts,
                                                          .read = &read,
                                                          .desktop_task = desktop,
                                                          .base = base});
  if (!f.fast_path) co_return std::nullopt;
  {
    // The run's own folder and the file it would change: either in a repository with a commit
    // means the code pipeline's worktree, never a direct write.
    const std::optional<fs::path> file =
        f.single_edit_path ? std::optional<fs::path>(*f.single_edit_path) : std::nullopt;
    auto isolating = [file, base, &env] {
      return code_pipeline_would_isolate(base, env) ||
             (file && code_pipeline_would_isolate(
                          file->has_parent_path() ? file->parent_path() : fs::path("."), env));
    };
    auto checking = server::run_blocking_work(state, std::move(isolating));
    if (co_await std::move(checking)) {
      log::out(
          "[Operator] fast path skipped: the files lie in a repository the code pipeline works on in a "
          "worktree");
      co_return std::nullopt;
    }
  }
  auto thinking = [&run](std::string label) {
    emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", std::move(label)}});
  };
  auto done = fast_path_done;
  const std::vector<std::string>& named = run.facts.named_outputs;
  const bool page_edit = run.facts.edits_existing_output && named.size() == 1 &&
                         text::ascii_lower(named.front()).ends_with(".html") &&
                         is_file(resolved(named.front(), base));
  // The one-file Python writer takes a request for that file alone. A request that also asks for
  // its tests, or for files of another format (an export the script is to make), wants more than
  // the writer ever makes: its "done" would drop them. A node that sends every whole build to the
  // kernel gives it the kernel's checks. The file's folder must already be there: a name read with
  // a folder nobody made ("/health" of a route) is no place to create one.
  const bool other_outputs = std::ranges::any_of(run.facts.requested_extensions, [](const std::string& e) {
    return text::ascii_lower(e.starts_with('.') ? e.substr(1) : e) != "py";
  });
  bool python_file_step = run.facts.single_python_output && !asks_for_tests(run.frame.core_request) &&
                          !other_outputs && !kernel_all_builds_enabled(env) &&
                          is_folder(resolved(named.front(), base).parent_path());
  if (python_file_step) {
    // A new module of a project kept in a repository is code work on that project: the code
    // pipeline runs the project's own tests and checks after it, which one direct write would skip.
    auto in_repository = [folder = resolved(named.front(), base).parent_path()] {
      return lies_in_committed_repository(folder);
    };
    auto looking = server::run_blocking_work(state, std::move(in_repository));
    python_file_step = !co_await std::move(looking);
  }
  // The panel hears of the fast path only when a step this node has can take the request.
  const bool bundle = f.notes_app_bundle || f.timer_app_bundle || f.contact_site_bundle || f.fastapi_app_bundle;
  const bool landing = f.single_landing_page && offers_route(services.routes, NodeRoute::single_file_website);
  // The chain's own model loop gives way where a builder that checks its work takes the request: a
  // node that sends every whole build to the kernel, code work (the code pipeline runs the project's
  // tests and the checks after the run), and an interactive page or game, or a page of generated
  // pictures, which the run's page builders write and check in the browser. A coding benchmark
  // keeps the loop: the loop runs the benchmark's own tests on what it wrote.
  const bool direct_loop = !kernel_all_builds_enabled(env) &&
                           (!takes_code_pipeline(run.facts) || run.facts.coding_benchmark) &&
                           !run_takes_interactive_build(run, env) &&
                           !run_takes_visual_page_build(
                               run, lookup_picture_subjects(operator_runs(state), run.frame.core_request));
  if ((f.single_edit_path && services.fix_single_file) || f.schema_write_file || python_file_step ||
      run.facts.single_text_output_write || bundle || page_edit || landing || direct_loop)
    thinking("Fast path: executing directly");
  if (f.single_edit_path) {
    thinking("Fast path: rewriting the file with the fix (no tool loop)");
    if (services.fix_single_file) {
      SingleFileFixRequest ask{.run = run.ctx,
                               .instruction = run.frame.core_request,
                               .path = *f.single_edit_path,
                               .model = run.frame.model,
                               .model_port = run.frame.model_port,
                               .server_port = run.frame.server_port};
      auto fixing = services.fix_single_file->fix_single_file(operator_services(state), std::move(ask));
      SingleFileFixOutcome fixed = co_await std::move(fixing);
      if (fixed.ok) co_return done("single_file_fix", std::move(fixed.message), std::move(fixed.changed));
      log::out("[Operator] single-file fix fast-path failed: " + fixed.message);
    } else {
      log::out("[Operator] single-file fix fast-path failed: this node has no one-file fix");
    }
  }
  if (f.schema_write_file) {
    thinking("Fast path: using a schema-constrained write_file tool call");
    builder::SchemaWriteRequest ask{.run = run.ctx,
                                    .task = run.frame.task,
                                    .target = resolved(named.front(), base).string(),
                                    .model = run.frame.model,
                                    .server_port = run.frame.server_port};
    auto writing = builder::write_single_file_with_schema_tool(operator_services(state), std::move(ask));
    builder::SchemaWriteDone wrote = co_await std::move(writing);
    if (wrote.outcome.ok)
      co_return done("single_text_schema_tool_direct", std::move(wrote.outcome.text), std::move(wrote.written));
    log::out("[Operator] single-file schema-tool fast path failed: " + wrote.outcome.text);
  }
  if (python_file_step) {
    // One new Python file: written whole by one model call, then compiled, tested beside it or run
    // in the sandbox before it counts.
    thinking("Fast path: writing the Python file directly (no tool loop)");
    builder::python_project::PythonFileRun ask{.run = run.ctx,
                                               .core_request = run.frame.core_request,
                                               .target = resolved(named.front(), base).string(),
                                               .model = run.frame.model,
                                               .server_port = run.frame.server_port,
                                               .benchmark_run = run.facts.coding_benchmark};
    auto writing =
        builder::python_project::write_python_file_directly(operator_services(state), std::move(ask));
    builder::python_project::PythonFileOutcome wrote = co_await std::move(writing);
    if (wrote.ok) co_return done("single_py_direct", std::move(wrote.text), std::move(wrote.changed));
    log::out("[Operator] single-file Python direct-gen failed: " + wrote.text);
  }
  log_unbuilt_writers(run.facts);
  if (run.facts.single_text_output_write) {
    auto writing = write_named_file_directly(operator_services(state), run, resolved(named.front(), base));
    builder::SingleFileDirectDone wrote = co_await std::move(writing);
    if (wrote.outcome.ok)
      co_return done("single_text_direct", std::move(wrote.outcome.text), std::move(wrote.written));
    log::out("[Operator] single-file text direct-gen failed (falling through to loop): " + wrote.outcome.text);
  }
  if (bundle) {
    std::vector<std::string> paths;
    for (const std::string& n : named) paths.push_back(resolved(n, base).string());
    auto bundling = try_app_bundles(services.node, env,
                                    {.notes = f.notes_app_bundle,
                                     .timer = f.timer_app_bundle,
                                     .contact = f.contact_site_bundle,
                                     .fastapi = f.fastapi_app_bundle},
                                    run.frame.task, std::move(paths), thinking);
    std::optional<AppBundleDone> bundled = co_await std::move(bundling);
    if (bundled) co_return done(std::move(bundled->label), std::move(bundled->message), std::move(bundled->written));
  }
  if (page_edit) {
    thinking("Fast path: deterministic HTML edit fallback");
    const fs::path page = resolved(named.front(), base);
    auto editing = [task = run.frame.task, page] { return deterministic_html_edit(task, page); };
    auto running = server::run_blocking_work(state, std::move(editing));
    HtmlEditOutcome edited = co_await std::move(running);
    std::vector<std::string> changed(1, page.string());
    if (edited.ok) co_return done("direct_html_edit_fallback", std::move(edited.message), std::move(changed));
  }
  if (f.single_landing_page) {
    if (landing) {
      auto writing = landing_page_fallback(services, run, resolved(named.front(), base),
                                           "Fast path: writing single-file landing page",
                                           "[Operator] Immediate landing-page fallback failed: ");
      std::optional<FastPathEnd> wrote = co_await std::move(writing);
      if (wrote) co_return std::move(wrote);
    } else {
      log::out("[Operator] Immediate landing-page fallback failed: this node has no single-file website writer");
    }
  }
  if (!direct_loop) co_return std::nullopt;
  auto looping = direct_tool_loop_route(state, services, run, f, base);
  co_return co_await std::move(looping);
}

boost::asio::awaitable<std::optional<FastPathEnd>> landing_page_fallback(const OperatorServices& services,
                                                                         const Run& run, fs::path target,
                                                                         std::string label,
                                                                         std::string failure_line) {
  emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", std::move(label)}});
  WebsiteRequest ask{.run = run.ctx,
                     .task = run.frame.task,
                     .target = std::move(target),
                     .model = run.frame.model,
                     .model_port = run.frame.model_port,
                     .server_port = run.frame.server_port};
  auto writing = services.routes->build_single_file_website(std::move(ask));
  WebsiteOutcome wrote = co_await std::move(writing);
  if (wrote.ok) co_return fast_path_done("direct_html_fallback", std::move(wrote.text), std::move(wrote.written));
  log::out(failure_line + wrote.text);
  co_return std::nullopt;
}

bool single_html_direct_applies(const SingleHtmlInputs& in) {
  if (in.desktop_task || in.edits_existing_output || in.named_outputs.size() != 1) return false;
  const std::string ext = text::ascii_lower(fs::path(in.named_outputs.front()).extension().string());
  if (ext != ".html" && ext != ".htm") return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(resolved(in.named_outputs.front(), in.base), ec))) return false;
  return has_any(text::to_lower(in.core_request), {"create ", "write ", "make ", "generate ", "build "});
}

boost::asio::awaitable<std::optional<FastPathEnd>> single_html_direct_route(server::AppState& state,
                                                                            const OperatorServices& services,
                                                                            Run& run) {
  const Env& env = services.environment();
  const RequestRead read = run.ctx->request_read();
  const fs::path base = run.build.build_dir.empty() ? fs::path(run.ctx->project_folder) : run.build.build_dir;
  if (!single_html_direct_applies({.core_request = run.frame.core_request,
                                   .named_outputs = run.facts.named_outputs,
                                   .edits_existing_output = run.facts.edits_existing_output,
                                   .desktop_task = desktop_route_decision(run.frame.core_request, read, run.ctx->desktop_route),
                                   .base = base}))
    co_return std::nullopt;
  // A page the run's own page builders take (an interactive page or game, a page of generated
  // pictures) is built and checked by them.
  if (run_takes_interactive_build(run, env) ||
      run_takes_visual_page_build(run, lookup_picture_subjects(operator_runs(state), run.frame.core_request)))
    co_return std::nullopt;
  auto isolating = [base, &env] { return code_pipeline_would_isolate(base, env); };
  auto checking = server::run_blocking_work(state, std::move(isolating));
  if (co_await std::move(checking)) co_return std::nullopt;
  emit_operator_event(run.ctx->events.get(),
                      {{"type", "op_thinking"}, {"label", "Fast path: writing the page directly (no tool loop)"}});
  auto writing = write_named_file_directly(operator_services(state), run,
                                           resolved(run.facts.named_outputs.front(), base));
  builder::SingleFileDirectDone wrote = co_await std::move(writing);
  if (wrote.outcome.ok)
    co_return fast_path_done("single_html_direct", std::move(wrote.outcome.text), std::move(wrote.written));
  log::out("[Operator] single-file HTML direct-gen failed (falling through to loop): " + wrote.outcome.text);
  co_return std::nullopt;
}

}  // namespace sivo::operator_
