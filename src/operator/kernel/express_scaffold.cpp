#include "operator/kernel/express_scaffold.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>

#include "core/log.h"
#include "operator/text/request/target.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageJson =
    "{\n  \"name\": \"sivo-app\",\n  \"version\": \"1.0.0\",\n  \"main\": \"server.js\",\n  \"scripts\": { "
    "\"start\": \"node server.js\" },\n  \"dependencies\": { \"express\": \"^4.18.2\" }\n}\n";

constexpr std::string_view kServerBeforeRoutes =
    "// Vetted Express scaffold - implement the route bodies, then build index.html.\n"
    "// Keep express.json(), the static + GET '/' serving, and the process.env.PORT line.\n"
    "const express = require('express');\nconst path = require('path');\nconst fs = require('fs');\n"
    "const app = express();\napp.use(express.json());\n\n"
    "// JSON disk persistence (data survives restart). Use or replace as needed.\n"
    "const DATA_FILE = path.join(__dirname, 'data.json');\n"
    "function load() { try { return JSON.parse(fs.readFileSync(DATA_FILE, 'utf8')); } catch (e) { return {}; "
    "} }\n"
    "function save(d) { try { fs.writeFileSync(DATA_FILE, JSON.stringify(d, null, 2)); } catch (e) {} }\n\n";

constexpr std::string_view kServerAfterRoutes =
    "\n\n// A-4: serve the frontend from public/ if it exists, else this folder \u2014 CANONICAL entry, so\n"
    "// root vs public/ can't diverge (the model editing public/index.html while the server served a\n"
    "// stale root index.html was the ~5-min root-vs-public churn). Root stays reachable for assets.\n"
    "const PUBLIC_DIR = fs.existsSync(path.join(__dirname, 'public')) ? path.join(__dirname, 'public') : "
    "__dirname;\n"
    "app.use(express.static(PUBLIC_DIR));\napp.use(express.static(__dirname));\n"
    "app.get('/', (req, res) => res.sendFile(path.join(PUBLIC_DIR, 'index.html')));\n\n"
    "const PORT = process.env.PORT || 3000;\n"
    "app.listen(PORT, () => console.log('Server running on http://localhost:' + PORT));\n";

constexpr std::string_view kExampleRoutes =
    "// TODO: replace the EXAMPLE below with routes for YOUR resource - use the resource name FROM THE\n"
    "// TASK (e.g. notes, tasks, posts), NOT the literal word \"EXAMPLES\" and NOT \"items\". The "
    "frontend's\n"
    "// fetch() paths MUST match these exact route paths. Provide BOTH read (GET) and write "
    "(POST/PUT/DELETE):\n"
    "//   app.get('/api/EXAMPLES', (req, res) => res.json(load().EXAMPLES || []));\n"
    "//   app.post('/api/EXAMPLES', (req, res) => { const d = load(); d.EXAMPLES = d.EXAMPLES || []; const x "
    "= "
    "{ id: Date.now(), ...req.body }; d.EXAMPLES.push(x); save(d); res.status(201).json(x); });";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string routes_block(std::string_view goal) {
  const auto routes = extract_http_routes(goal);
  if (!routes.empty()) {
    std::string block =
        "// Routes created FROM THE TASK. Implement each body to do exactly what the task asks.\n";
    for (const auto& [method, path] : routes)
      block += "app." + lower(method) + "('" + path +
               "', (req, res) => {\n  // TODO: implement exactly what the task asks for " + method + " " +
               path + "\n  res.status(501).send('not implemented yet');\n});\n";
    return block;
  }
  if (const std::optional<std::string> r = app_subject_noun(goal)) {
    const std::string& R = *r;
    return "// Working CRUD routes for '" + R +
           "' created FROM THE TASK - extend only if the task needs more.\n             app.get('/api/" + R +
           "', (req, res) => res.json(load()." + R + " || []));\n             app.post('/api/" + R +
           "', (req, res) => { const d = load(); d." + R + " = d." + R +
           " || []; const x = { id: Date.now(), ...req.body }; d." + R +
           ".push(x); save(d); res.status(201).json(x); });\n             app.delete('/api/" + R +
           "/:id', (req, res) => { const d = load(); d." + R + " = (d." + R +
           " || []).filter(x => String(x.id) !== String(req.params.id)); save(d); res.status(204).end(); });";
  }
  return std::string(kExampleRoutes);
}

// Creates the file with the text; false when it exists already (a link counts) or cannot be
// written.
bool create_new_file(const fs::path& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (written && closed) return true;
  std::error_code ec;
  fs::remove(path, ec);
  return false;
}

}  // namespace

std::string_view express_package_json() { return kPackageJson; }

std::string express_server_js(std::string_view goal) {
  return std::string(kServerBeforeRoutes) + routes_block(goal) + std::string(kServerAfterRoutes);
}

std::optional<std::string> seed_express_scaffold(const fs::path& folder, std::string_view goal) {
  bool seeded = false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::exists(fs::symlink_status(folder / "package.json", ec)))
    seeded = create_new_file(folder / "package.json", kPackageJson) || seeded;
  if (!fs::exists(fs::symlink_status(folder / "server.js", ec)))
    seeded = create_new_file(folder / "server.js", express_server_js(goal)) || seeded;
  if (!seeded) return std::nullopt;
  const auto routes = extract_http_routes(goal);
  const std::optional<std::string> resource = app_subject_noun(goal);
  log::out(fmt::format(
      "[agent_kernel] seeded Express scaffold (server.js + package.json), instantiated from task: routes={} "
      "resource={}",
      routes.size(), resource.value_or("none")));
  if (!routes.empty()) {
    std::string listed;
    for (const auto& [method, path] : routes) listed += (listed.empty() ? "" : ", ") + method + " " + path;
    return "\n\nNOTE: server.js ALREADY EXISTS in this folder with the exact route stubs the task asks for "
           "(" +
           listed +
           "), plus package.json. Each stub currently answers 501 'not implemented yet'. Your job: open "
           "server.js, implement each stub body to do exactly what the task says, and build index.html that "
           "calls those routes. KEEP the express.static + GET '/' serving and the process.env.PORT line. Do "
           "NOT "
           "create new route paths.";
  }
  if (resource)
    return std::string(
        "\n\nNOTE: server.js ALREADY EXISTS in this folder with WORKING CRUD routes for the task's resource "
        "(GET/POST/DELETE under /api/), plus package.json. The backend already runs - your job is mainly "
        "index.html: fetch those exact routes for the UI. Only touch server.js if the task needs behaviour "
        "the "
        "CRUD routes do not cover. KEEP the express.static + GET '/' serving and the process.env.PORT line.");
  return std::string(
      "\n\nNOTE: a vetted minimal Express scaffold is ALREADY in this folder - package.json "
      "(\"express\":\"^4.18.2\" + a start script) and server.js (reads process.env.PORT, uses "
      "express.json(), "
      "serves index.html at / via express.static + app.get('/'), and has load()/save() JSON disk "
      "persistence). "
      "Read server.js, then ADD your REST routes where the TODO is (provide BOTH GET and POST/PUT/DELETE for "
      "every resource the UI uses) and build index.html that fetches them. KEEP the express.static + GET '/' "
      "serving, the process.env.PORT line, and real npm dependency versions (NEVER a file: path).");
}

}  // namespace sivo::operator_::kernel
