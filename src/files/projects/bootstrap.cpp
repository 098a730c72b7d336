#include "files/projects/bootstrap.h"

#include "core/html_text.h"
#include "core/json.h"
#include "core/whole_file.h"

namespace sivo::files {

namespace {

std::string page_head(const std::string& title, const std::string& extra = "") {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
         "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n  <title>" +
         title + "</title>\n  <link rel=\"stylesheet\" href=\"styles.css\">\n" + extra + "</head>\n";
}

std::vector<StarterFile> website(const std::string& name, const std::string& html_name) {
  return {
      {"README.md",
       "# " + name + "\n\nA Sivo website starter.\n\n## Files\n- `index.html`\n- `styles.css`\n- `app.js`\n"},
      {"index.html",
       page_head(html_name) +
           "<body>\n  <main class=\"shell\">\n    <section class=\"hero\">\n      <p class=\"eyebrow\">Built "
           "with Sivo</p>\n"
           "      <h1>" +
           html_name +
           "</h1>\n      <p>Starter site ready for Sivo, Operator, and your coding agents to expand.</p>\n"
           "      <div class=\"actions\">\n        <button id=\"themeBtn\" type=\"button\">Change "
           "mood</button>\n"
           "        <a href=\"#features\">Explore</a>\n      </div>\n    </section>\n"
           "    <section id=\"features\" class=\"grid\">\n"
           "      <article><h2>Fast iteration</h2><p>Use Sivo Rarerorid, side agents, and local models "
           "together.</p></article>\n"
           "      <article><h2>Private by default</h2><p>Build locally, sync across your own devices, deploy "
           "when ready.</p></article>\n"
           "      <article><h2>Production ready</h2><p>Front-end, back-end, assets, and media can all live "
           "in one project.</p></article>\n"
           "    </section>\n  </main>\n  <script src=\"app.js\"></script>\n</body>\n</html>\n"},
      {"styles.css",
       ":root { --accent-glow: #7ef5c8; }\n"
       "body { margin: 0; min-height: 100vh; color: #eef2ff; font-family: system-ui, sans-serif;\n"
       "  background: radial-gradient(circle at top, #1b2a5a, #070b1a 70%); }\n"
       ".shell { max-width: 1120px; margin: 0 auto; padding: 48px 24px; }\n"
       ".hero { border-radius: 28px; padding: 48px; background: linear-gradient(135deg, #1d2b64, #0f172a);\n"
       "  box-shadow: 0 30px 80px rgba(0, 0, 0, 0.45); }\n"
       ".eyebrow { display: inline-block; padding: 6px 14px; border-radius: 999px; background: #14532d; "
       "color: #86efac; }\n"
       "h1 { font-size: clamp(2.4rem, 6vw, 4.5rem); margin: 16px 0; }\n"
       ".actions button, .actions a { border-radius: 999px; padding: 12px 22px; border: 0; color: #fff; "
       "text-decoration: none; }\n"
       ".actions button { background: linear-gradient(90deg, #22c55e, #3b82f6); cursor: pointer; }\n"
       ".grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); gap: 20px; "
       "margin-top: 32px; }\n"
       ".grid article { border-radius: 20px; padding: 24px; background: rgba(255, 255, 255, 0.06); }\n"},
      {"app.js",
       "const moods = [\n"
       "  { background: 'radial-gradient(circle at top, #1b2a5a, #070b1a 70%)', accent: '#7ef5c8' },\n"
       "  { background: 'radial-gradient(circle at top, #4a1d4f, #12061a 70%)', accent: '#f9a8d4' },\n"
       "  { background: 'radial-gradient(circle at top, #14532d, #04130a 70%)', accent: '#bef264' },\n"
       "];\nlet mood = 0;\n"
       "document.getElementById('themeBtn').addEventListener('click', () => {\n"
       "  mood = (mood + 1) % moods.length;\n  document.body.style.background = moods[mood].background;\n"
       "  document.documentElement.style.setProperty('--accent-glow', moods[mood].accent);\n});\n"},
  };
}

std::vector<StarterFile> scene(const std::string& name, const std::string& html_name) {
  return {
      {"README.md",
       "# " + name +
           "\n\nA Three.js starter for games, environments, and 3D prototypes.\n\n## Included\n"
           "- `index.html` scene shell\n- `styles.css` HUD styling\n- `game.js` render loop and controls\n\n"
           "Open `index.html` in Sivo Rarerorid Preview or VS Code Live Server.\n"},
      {"index.html",
       page_head(html_name,
                 "  <script type=\"importmap\">{\"imports\": {\"three\": "
                 "\"./vendor/three/three.module.js\"}}</script>\n") +
           "<body>\n  <div class=\"hud\">\n    <span class=\"tag\">Sivo 3D Starter</span>\n    <h1>" +
           html_name +
           "</h1>\n    <p>WASD to move. Drag to orbit. Extend this into a world, game, or product "
           "scene.</p>\n  </div>\n"
           "  <canvas id=\"scene\"></canvas>\n  <script type=\"module\" "
           "src=\"game.js\"></script>\n</body>\n</html>\n"},
      {"styles.css",
       "html, body { margin: 0; height: 100%; overflow: hidden; background: #050816; color: #e2e8f0; "
       "font-family: system-ui, sans-serif; }\n"
       "#scene { display: block; width: 100vw; height: 100vh; }\n"
       ".hud { position: fixed; top: 16px; left: 16px; padding: 16px 20px; border-radius: 18px;\n"
       "  background: rgba(15, 23, 42, 0.6); backdrop-filter: blur(10px); max-width: 320px; }\n"
       ".tag { display: inline-block; padding: 4px 12px; border-radius: 999px; background: #1e3a8a; "
       "font-size: 12px; }\n"},
      {"game.js",
       "import * as THREE from 'three';\nimport { OrbitControls } from './vendor/three/OrbitControls.js';\n\n"
       "const canvas = document.getElementById('scene');\n"
       "const renderer = new THREE.WebGLRenderer({ canvas, antialias: true });\n"
       "renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));\nrenderer.setSize(window.innerWidth, "
       "window.innerHeight);\n"
       "const scene = new THREE.Scene();\nscene.background = new THREE.Color(0x050816);\nscene.fog = new "
       "THREE.Fog(0x050816, 10, 34);\n"
       "const camera = new THREE.PerspectiveCamera(60, window.innerWidth / window.innerHeight, 0.1, 100);\n"
       "camera.position.set(6, 4, 9);\nconst controls = new OrbitControls(camera, "
       "renderer.domElement);\ncontrols.enableDamping = true;\n"
       "scene.add(new THREE.HemisphereLight(0xbfd8ff, 0x101020, 0.9));\n"
       "const sun = new THREE.DirectionalLight(0xffffff, 1.1);\nsun.position.set(6, 10, "
       "2);\nscene.add(sun);\n"
       "const floor = new THREE.Mesh(new THREE.PlaneGeometry(60, 60), new THREE.MeshStandardMaterial({ "
       "color: 0x0b1430 }));\n"
       "floor.rotation.x = -Math.PI / 2;\nscene.add(floor);\n"
       "const hero = new THREE.Mesh(new THREE.TorusKnotGeometry(1, 0.32, 160, 24), new "
       "THREE.MeshStandardMaterial({ color: 0x5eead4 }));\n"
       "hero.position.y = 1.8;\nscene.add(hero);\nscene.add(new THREE.GridHelper(60, 40, 0x1e293b, "
       "0x1e293b));\n"
       "function frame() {\n  hero.rotation.x += 0.004;\n  hero.rotation.y += 0.006;\n  controls.update();\n"
       "  renderer.render(scene, camera);\n  "
       "requestAnimationFrame(frame);\n}\nrequestAnimationFrame(frame);\n"
       "window.addEventListener('resize', () => {\n  camera.aspect = window.innerWidth / "
       "window.innerHeight;\n"
       "  camera.updateProjectionMatrix();\n  renderer.setSize(window.innerWidth, "
       "window.innerHeight);\n});\n"},
  };
}

std::vector<StarterFile> fullstack(const std::string& name, const std::string& html_name,
                                   const std::string& package) {
  nlohmann::ordered_json pkg;
  pkg["name"] = package;
  pkg["private"] = true;
  pkg["type"] = "module";
  pkg["scripts"] = {{"dev", "node server.js"}, {"start", "node server.js"}};
  pkg["dependencies"] = {{"express", "^4.21.2"}};
  const std::string literal = dump_json(nlohmann::json(name));
  return {
      {"README.md",
       "# " + name +
           "\n\nA Sivo full-stack starter.\n\n## What is included\n- `index.html` frontend shell\n"
           "- `app.js` frontend logic\n- `server.js` backend API\n- `package.json` scripts\n\n## Run\n"
           "```bash\nnpm install\nnpm run dev\n```\n"},
      {"package.json", pkg.dump(2)},
      {"server.js",
       "import express from 'express';\nimport path from 'node:path';\nimport { fileURLToPath } from "
       "'node:url';\n\n"
       "const APP_NAME = " +
           literal +
           ";\nconst root = path.dirname(fileURLToPath(import.meta.url));\nconst app = express();\n"
           "app.use(express.json());\napp.use(express.static(root));\n"
           "app.get('/api/health', (req, res) => res.json({ ok: true, app: APP_NAME, time: new "
           "Date().toISOString() }));\n"
           "app.post('/api/echo', (req, res) => res.json({ ok: true, received: req.body ?? null }));\n"
           "const port = Number(process.env.PORT || 3000);\n"
           "app.listen(port, () => console.log(`${APP_NAME} running at http://localhost:${port}`));\n"},
      {"index.html",
       page_head(html_name) +
           "<body>\n  <main class=\"card\">\n    <p class=\"eyebrow\">Sivo Full-Stack Starter</p>\n    <h1>" +
           html_name +
           "</h1>\n    <p>Frontend and backend, ready for Sivo and your coding agents to extend.</p>\n"
           "    <div class=\"actions\">\n      <button id=\"pingBtn\" type=\"button\">Ping Backend</button>\n"
           "      <button id=\"echoBtn\" type=\"button\">Test Echo</button>\n    </div>\n    <pre "
           "id=\"out\">Ready.</pre>\n"
           "  </main>\n  <script type=\"module\" src=\"app.js\"></script>\n</body>\n</html>\n"},
      {"styles.css",
       "body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #1e1b4b; color: "
       "#e0e7ff;\n"
       "  font-family: system-ui, sans-serif; }\n.card { max-width: 880px; width: calc(100% - 48px); "
       "padding: 40px; border-radius: 24px;\n"
       "  background: rgba(255, 255, 255, 0.06); }\n.eyebrow { text-transform: uppercase; letter-spacing: "
       "0.12em; font-size: 12px; }\n"
       "button { border: 0; border-radius: 999px; padding: 12px 20px; color: #fff; cursor: pointer;\n"
       "  background: linear-gradient(90deg, #22c55e, #3b82f6); }\n"
       "pre { white-space: pre-wrap; word-break: break-word; background: rgba(0, 0, 0, 0.25); padding: 16px; "
       "border-radius: 14px; }\n"},
      {"app.js",
       "const out = document.getElementById('out');\n"
       "document.getElementById('pingBtn').addEventListener('click', async () => {\n  out.textContent = "
       "'Pinging backend...';\n"
       "  const answer = await fetch('/api/health').then((r) => r.json());\n  out.textContent = "
       "JSON.stringify(answer, null, 2);\n});\n"
       "document.getElementById('echoBtn').addEventListener('click', async () => {\n  out.textContent = "
       "'Sending example payload...';\n"
       "  const answer = await fetch('/api/echo', { method: 'POST', headers: { 'Content-Type': "
       "'application/json' },\n"
       "    body: JSON.stringify({ message: 'Hello from the frontend' }) }).then((r) => r.json());\n"
       "  out.textContent = JSON.stringify(answer, null, 2);\n});\n"},
  };
}

}  // namespace

std::string bootstrap_slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    if (c < 0x80 && std::isalnum(c)) {
      if (gap && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(std::tolower(c)));
      gap = false;
    } else if (c < 0x80 || (c & 0xC0) != 0x80) {
      gap = true;  // one separator per character, not per byte of it
    }
  }
  return out;
}

std::string html_escape(std::string_view text) { return html::escape_html_attribute(text); }

Result<std::vector<StarterFile>> starter_files(std::string_view kind, std::string_view display_name,
                                               const std::filesystem::path& three_folder) {
  const std::string name(display_name);
  const std::string html_name = html_escape(name);
  if (kind == "fullstack_app") {
    std::string package = bootstrap_slug(name);
    return fullstack(name, html_name, package.empty() ? "sivo-fullstack-app" : package);
  }
  if (kind == "three_d_game") {
    std::vector<StarterFile> files = scene(name, html_name);
    for (const char* file : {"three.module.js", "OrbitControls.js"}) {
      auto bytes = read_whole_file(three_folder / file);
      if (!bytes) return fail("Three.js is not installed here: " + (three_folder / file).string());
      files.push_back({std::string("vendor/three/") + file, std::move(*bytes)});
    }
    return files;
  }
  return website(name, html_name);
}

}  // namespace sivo::files
