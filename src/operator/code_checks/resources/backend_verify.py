# Boots a Node.js web project on a free loopback port and asks its routes; in the full mode it
# also loads the project's page in headless Chromium against the running server (the browser
# layer, a Node script on playwright-core the caller stages and names in SIVO_VERIFY_BROWSER_SCRIPT;
# without it the layer is skipped). Run inside the operator's sandbox (the project folder writable,
# no network); node and npm are handed in by the caller (SIVO_VERIFY_NODE, SIVO_VERIFY_NPM) and
# never searched for elsewhere. Prints one JSON verdict as its last line and always exits 0.
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP_DIRS = {"node_modules", ".git", "dist", "build", "coverage", "public"}
SERVER_DEPS = ("express", "fastify", "koa", "hapi", "connect", "http-server")
HANDLER_HEADER = "X-Sivo-Handler-Proof"


class Stop(Exception):
    def __init__(self, ok, detail):
        super().__init__(detail)
        self.ok = ok
        self.detail = detail


def fail(detail):
    raise Stop(False, detail)


def passed(detail):
    raise Stop(True, detail)


def digits_or_none(text):
    return int(text) if text.isdigit() else None


def read_args(argv):
    args = (argv + [""] * 11)[:11]
    _, folder, mode, route, status, body, ctype, other, token, handler, delay = args
    token = re.sub(r"[^A-Za-z0-9_-]", "", token)[:80] or str(os.getpid())
    try:
        delay_ms = max(0, min(10000, int(delay)))
    except ValueError:
        delay_ms = 0
    return {
        "folder": os.path.abspath(folder or "."),
        "light": mode == "light",
        "route": route,
        "status": digits_or_none(status),
        "body": body if body != "" else None,
        "ctype": ctype.strip().lower() or None,
        "other": digits_or_none(other),
        "token": token,
        "handler": handler,
        "delay_ms": delay_ms,
    }


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect, urllib.request.ProxyHandler({}))


def request(port, method, path, data=None, timeout=4.0):
    """(status, body text, media type, proof header) of one request; raises on a failed request."""
    headers = {}
    if data is not None:
        data = json.dumps(data).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers=headers)
    try:
        resp = OPENER.open(req, timeout=timeout)
    except urllib.error.HTTPError as err:
        resp = err
    with resp:
        raw = resp.read(1 << 20)
        ctype = (resp.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        proof = resp.headers.get(HANDLER_HEADER) or ""
        return resp.status, raw.decode("utf-8", "replace"), ctype, proof


def quote_path(path):
    return urllib.parse.quote(path, safe="/:?&=%+-._~!$'()*;,[]@")


def normalise(path):
    if not path.startswith("/"):
        path = "/" + path
    return re.sub(r":[A-Za-z_][A-Za-z0-9_]*", "1", path)


def find_entry(folder):
    deps = {}
    entry = None
    pkg_path = os.path.join(folder, "package.json")
    if os.path.isfile(pkg_path):
        try:
            with open(pkg_path, encoding="utf-8") as f:
                pkg = json.load(f)
        except (OSError, ValueError):
            pkg = {}
        if isinstance(pkg, dict):
            for key in ("dependencies", "devDependencies"):
                if isinstance(pkg.get(key), dict):
                    deps.update(pkg[key])
            start = ((pkg.get("scripts") or {}) if isinstance(pkg.get("scripts"), dict) else {}).get("start")
            if isinstance(start, str):
                m = re.search(r"\bnode\s+(?:--?[\w-]+(?:=\S+)?\s+)*([\w./-]+\.js)\b", start)
                if m:
                    entry = m.group(1)
            main = pkg.get("main")
            if entry is None and isinstance(main, str) and main.endswith(".js"):
                entry = main
    if entry is None or not os.path.isfile(os.path.join(folder, entry)):
        entry = None
        for name in ("server.js", "app.js", "index.js", "main.js", "src/server.js", "src/index.js"):
            if os.path.isfile(os.path.join(folder, name)):
                entry = name
                break
    return entry, deps


def stage_entry(source, port):
    source = re.sub(r"(\.listen\(\s*)\d{2,5}", lambda m: m.group(1) + str(port), source)
    source = re.sub(r"(PORT\s*=\s*)\d{2,5}", lambda m: m.group(1) + str(port), source)
    source = re.sub(r"(process\.env\.PORT\s*\|\|\s*)\d{2,5}", lambda m: m.group(1) + str(port), source)
    return source


PRELOAD = r"""
const Module = require('module');
const path = require('path');
const fs = require('fs');
const { AsyncLocalStorage } = require('async_hooks');
const store = new AsyncLocalStorage();
const target = process.env.SIVO_VERIFY_HANDLER_MODULE;
const header = process.env.SIVO_VERIFY_HANDLER_HEADER;
const value = process.env.SIVO_VERIFY_HANDLER_VALUE;
const proofFile = process.env.SIVO_VERIFY_HANDLER_PROOF_FILE;
const wrapped = new WeakSet();
function wrapEnd(res) {
  if (!res || typeof res.end !== 'function' || res.__sivoEndWrapped) return;
  const end = res.end;
  res.__sivoEndWrapped = true;
  res.end = function (...args) {
    const held = store.getStore();
    if (held && held.res === res) {
      if (!res.headersSent) { try { res.setHeader(header, value); } catch (e) {} }
      const url = String((held.req && held.req.url) || '').replace(/[\r\n\t]/g, '');
      const method = String((held.req && held.req.method) || '').toUpperCase();
      try { fs.appendFileSync(proofFile, value + '\t' + method + '\t' + url + '\n'); } catch (e) {}
    }
    return end.apply(this, args);
  };
}
function wrap(fn) {
  if (typeof fn !== 'function' || wrapped.has(fn)) return fn;
  const outer = function (...args) {
    const [req, res, next] = args;
    if (typeof next === 'function') {
      args[2] = function (...nextArgs) { return store.exit(() => next.apply(this, nextArgs)); };
    }
    wrapEnd(res);
    return store.run({ req, res }, () => fn.apply(this, args));
  };
  Object.setPrototypeOf(outer, Object.getPrototypeOf(fn));
  for (const key of Reflect.ownKeys(fn)) {
    if (key === 'length' || key === 'name' || key === 'prototype') continue;
    try { Object.defineProperty(outer, key, Object.getOwnPropertyDescriptor(fn, key)); } catch (e) {}
  }
  if (fn.prototype) outer.prototype = fn.prototype;
  wrapped.add(outer);
  wrapped.add(fn);
  return outer;
}
const load = Module._load;
Module._load = function (request, parent, isMain) {
  const exported = load.apply(this, arguments);
  let resolved = null;
  try { resolved = Module._resolveFilename(request, parent, isMain); } catch (e) {}
  if (resolved && path.resolve(resolved) === path.resolve(target)) {
    if (typeof exported === 'function') return wrap(exported);
    if (exported && typeof exported === 'object') {
      for (const key of Object.keys(exported)) {
        if (typeof exported[key] === 'function') exported[key] = wrap(exported[key]);
      }
    }
  }
  return exported;
};
"""


def project_sources(folder, skip):
    out = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not os.path.islink(os.path.join(root, d)))
        for name in sorted(files):
            path = os.path.join(root, name)
            if not name.endswith((".js", ".mjs", ".cjs")) or os.path.abspath(path) in skip:
                continue
            try:
                if os.path.getsize(path) <= (1 << 20):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        out.append(f.read())
            except OSError:
                pass
    return out


QUOTED = r"""(?:'([^'\\]*(?:\\.[^'\\]*)*)'|"([^"\\]*(?:\\.[^"\\]*)*)"|`([^`\\$]*)`)"""


def quoted_value(m, first=1):
    for i in range(first, first + 3):
        if m.group(i) is not None:
            return m.group(i)
    return ""


def scan_routes(entry_source, sources):
    declared, plain, literals, prefixes, mounts = [], [], [], [], []

    def add(lst, item):
        if item not in lst:
            lst.append(item)

    for src in [entry_source] + sources:
        for m in re.finditer(r"\.(get|post|put|delete|patch)\s*\(\s*" + QUOTED, src):
            add(declared, (m.group(1).upper(), quoted_value(m, 2)))
        target = r"(?:req\.url|request\.url|url\.pathname|pathname)"
        for m in re.finditer(target + r"\s*===?\s*" + QUOTED, src):
            value = quoted_value(m)
            if value.startswith("/"):
                add(plain, value)
        for m in re.finditer(QUOTED + r"\s*===?\s*" + target, src):
            value = quoted_value(m)
            if value.startswith("/"):
                add(plain, value)
        for m in re.finditer(r"\bcase\s+" + QUOTED, src):
            value = quoted_value(m)
            if value.startswith("/"):
                add(plain, value)
        for m in re.finditer(QUOTED + r"(?:\s*\+\s*" + QUOTED + r")?", src):
            first = quoted_value(m)
            if first.startswith("/"):
                add(literals, first)
                if m.group(4) is not None or m.group(5) is not None or m.group(6) is not None:
                    add(literals, first + quoted_value(m, 4))
        for m in re.finditer(r"\.startsWith\(\s*" + QUOTED, src):
            value = quoted_value(m)
            if value.startswith("/"):
                base = value.rstrip("/") or "/"
                add(prefixes, base)
                add(prefixes, "/__sivo_prefix_contract_probe__" if base == "/" else base + "/__sivo_prefix_contract_probe__")
    for m in re.finditer(r"\.use\(\s*" + QUOTED, entry_source):
        value = quoted_value(m)
        if value.startswith("/"):
            add(mounts, value.rstrip("/"))
    for mount in mounts:
        for method, path in list(declared):
            add(declared, (method, mount + (path if path.startswith("/") else "/" + path)))
    return declared, plain, literals, prefixes


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid, limit=4096):
    """The processes below pid, read from the kernel's per-task child lists (at most limit)."""
    found, todo = [], [pid]
    while todo and len(found) < limit:
        parent = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task), encoding="ascii") as f:
                    kids = [int(k) for k in f.read().split()]
            except (OSError, ValueError):
                continue
            for kid in kids:
                if kid not in found and len(found) < limit:
                    found.append(kid)
                    todo.append(kid)
    return found


def signal_all(child, others, sig):
    try:
        os.killpg(child.pid, sig)
    except OSError:
        pass
    for pid in others:
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def any_left(child, others):
    try:
        os.killpg(child.pid, 0)
        return True
    except OSError:
        pass
    for pid in others:
        try:
            os.kill(pid, 0)
            return True
        except OSError:
            pass
    return False


def end_group(child):
    """Ends the child's group and everything below it; True when none of them is left."""
    if child is None:
        return True
    others = descendants(child.pid)
    signal_all(child, others, signal.SIGTERM)
    try:
        child.wait(timeout=1)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.time() + 1
    while time.time() < deadline and any_left(child, others):
        time.sleep(0.05)
    if any_left(child, others):
        signal_all(child, others, signal.SIGKILL)
        try:
            child.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
    return not any_left(child, others)


def die_with_parent():
    """Runs in the child before node starts: the kernel ends it when this script ends."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def json_count(port, path):
    try:
        status, body, _, _ = request(port, "GET", quote_path(path))
        value = json.loads(body)
    except Exception:
        return None
    if isinstance(value, list):
        return len(value)
    return None


def browser_layer(node, port, write_route):
    """The browser layer's report (a dict), or None when no browser could be used here."""
    script = os.environ.get("SIVO_VERIFY_BROWSER_SCRIPT", "")
    if not script or not os.path.isfile(script) or not node:
        return None
    try:
        done = subprocess.run([node, script, str(port), write_route], capture_output=True, text=True,
                              timeout=90, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = (done.stdout or "").strip().splitlines()
    try:
        report = json.loads(lines[-1]) if lines else None
    except ValueError:
        return None
    if not isinstance(report, dict) or report.get("available") is not True:
        return None
    return report


def run(a):
    folder = a["folder"]
    node = os.environ.get("SIVO_VERIFY_NODE", "")
    npm = os.environ.get("SIVO_VERIFY_NPM", "")
    entry, deps = find_entry(folder)
    if entry is None:
        passed("no Node entry file -> not a backend; skipped run-check")
    entry_path = os.path.join(folder, entry)
    try:
        with open(entry_path, encoding="utf-8") as f:
            source = f.read()
    except (OSError, UnicodeDecodeError) as err:
        fail("could not read entry %s: %s" % (entry, err))
    if ".listen(" not in source and "createServer" not in source:
        if any(d in deps for d in SERVER_DEPS):
            fail("server entry %s has NO app.listen()/http.createServer() but package.json declares a server "
                 "(e.g. express) - a runnable server is required. Add: const app = express(); ... "
                 "app.listen(process.env.PORT || 3000);" % entry)
        passed("entry has no server .listen() -> not a long-running backend; skipped run-check")
    if not node or not os.path.isfile(node):
        fail("node is not available to start the server")
    if deps:
        if not npm or not os.path.isfile(npm):
            fail("npm not available to install dependencies")
        # No network here: the install uses what the project and the cache already hold.
        try:
            done = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--loglevel=error", "--offline"],
                                  cwd=folder, capture_output=True, text=True, timeout=180)
        except subprocess.TimeoutExpired:
            fail("npm install timed out (>180s)")
        except OSError:
            fail("npm not available to install dependencies")
        if done.returncode != 0:
            fail("npm install failed: " + ((done.stderr or done.stdout) or "")[-300:])

    port = free_port()
    entry_dir = os.path.dirname(entry_path)
    staged = os.path.join(entry_dir, "__sivo_verify_entry_%s.js" % a["token"])
    preload = os.path.join(entry_dir, "__sivo_verify_preload_%s.cjs" % a["token"])
    proof = os.path.join(entry_dir, "__sivo_verify_handler_%s.proof" % a["token"])
    token_file = os.path.join(folder, "__sivo_verify_process_%s.pid" % a["token"])
    created = []
    token_made = False
    try:
        with open(staged, "x", encoding="utf-8") as f:
            f.write(stage_entry(source, port))
        created.append(staged)
    except OSError as err:
        fail("could not stage verify entry: %s" % err)

    child = None
    env = dict(os.environ)
    env["PORT"] = str(port)
    env["SIVO_VERIFY_PROCESS_TOKEN"] = a["token"]
    env["PATH"] = os.path.dirname(node) + os.pathsep + env.get("PATH", "")
    proof_value = "sivo-" + a["token"]
    try:
        if a["handler"]:
            module = os.path.join(entry_dir, a["handler"])
            if not os.path.splitext(module)[1]:
                for ext in (".js", ".cjs", ".mjs"):
                    if os.path.isfile(module + ext):
                        module += ext
                        break
            try:
                with open(proof, "x", encoding="utf-8"):
                    pass
                created.append(proof)
            except OSError as err:
                fail("could not stage CommonJS handler ownership proof: %s" % err)
            try:
                with open(preload, "x", encoding="utf-8") as f:
                    f.write(PRELOAD)
                created.append(preload)
            except OSError as err:
                fail("could not stage CommonJS handler proof wrapper: %s" % err)
            env.update({"SIVO_VERIFY_HANDLER_MODULE": os.path.abspath(module),
                        "SIVO_VERIFY_HANDLER_HEADER": HANDLER_HEADER,
                        "SIVO_VERIFY_HANDLER_VALUE": proof_value,
                        "SIVO_VERIFY_HANDLER_PROOF_FILE": os.path.abspath(proof)})
        sources = project_sources(folder, {os.path.abspath(p) for p in (entry_path, staged, preload)})
        declared, plain, literals, prefixes = scan_routes(source, sources)

        try:
            with open(token_file, "x", encoding="utf-8") as f:
                f.write("pending")
                f.flush()
                os.fsync(f.fileno())
            token_made = True
            argv = [node]
            if a["handler"]:
                argv += ["--require", os.path.relpath(preload, folder)]
            argv.append(os.path.relpath(staged, folder))
            # The server's error output goes to a private temporary file, never into the project.
            err_log = tempfile.TemporaryFile()
            child = subprocess.Popen(argv, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=err_log,
                                     start_new_session=True, preexec_fn=die_with_parent)
            time.sleep(a["delay_ms"] / 1000.0)
            with open(token_file, "w", encoding="utf-8") as f:
                f.write(str(child.pid))
        except OSError as err:
            fail("could not start staged Node verifier: %s" % err)

        listening = False
        for _ in range(45):
            if child.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    listening = True
                    break
            except OSError:
                time.sleep(0.2)
        if not listening:
            if child.poll() is not None:
                err_log.seek(0)
                errors = err_log.read().decode("utf-8", "replace")
                if "Cannot find" in errors or "MODULE_NOT_FOUND" in errors:
                    m = re.search(r"Cannot find (?:module|package) '([^']+)'", errors)
                    name = m.group(1) if m else "a dependency"
                    if name.startswith(("./", "../", "/")):
                        fail("server crashed: missing local project module '%s' (expected near %s). %s"
                             % (name, entry, errors[-160:]))
                    fail("server crashed: cannot find npm package '%s'. Add it to package.json dependencies. %s"
                         % (name, errors[-160:]))
                fail("server crashed on startup: " + errors[-320:])
            fail("server never started listening on its port within ~9s (check app.listen / the start script)")

        if "EXAMPLES" in source:
            fail("server.js still contains the scaffold 'EXAMPLES' placeholder - you did not write the real API.")

        gets = [p for m, p in declared if m == "GET"] + [p for p in plain if p not in [q for _, q in declared]]
        if a["route"]:
            candidates = [a["route"]]
        else:
            api = [p for p in gets if "/api" in p]
            candidates = api + [p for p in gets if p not in api] or ["/"]
        hit = None
        last = "no GET route responded"
        for path in candidates[:6]:
            path = normalise(path)
            try:
                status, body, ctype, proof_header = request(port, "GET", quote_path(path))
            except Exception as err:
                last = "%s -> %s" % (path, str(err)[:80])
                continue
            last = "%s -> HTTP %d" % (path, status)
            good = 200 <= status < 300 if a["route"] else (status < 500 and status != 404)
            if good:
                hit = (path, status, body, ctype, proof_header)
                break
        if hit is None:
            head = ("required GET %s did not return 2xx (" % a["route"]) if a["route"] else \
                "no route answered successfully - every probed route returned 404 or errored ("
            fail(head + last + "). The requested route must actually exist and work.")
        path, status, body, ctype, _ = hit
        if a["status"] is not None and status != a["status"]:
            fail("required GET %s returned HTTP %d, expected exactly HTTP %d" % (path, status, a["status"]))
        if a["body"] is not None and body != a["body"]:
            fail("required GET %s returned body %r, expected exactly %r" % (path, body[:120], a["body"]))
        if a["ctype"] is not None and ctype != a["ctype"]:
            fail("required GET %s returned Content-Type %r, expected exactly %r" % (path, ctype, a["ctype"]))
        if a["handler"]:
            try:
                with open(proof, encoding="utf-8") as f:
                    lines = f.read().splitlines()
            except OSError:
                lines = []
            if "%s\tGET\t%s" % (proof_value, path) not in lines:
                fail("required GET %s was not finished by the required CommonJS handler %s on the process.env.PORT "
                     "listener (runtime ownership proof missing)" % (path, a["handler"]))
        if a["other"] is not None:
            probes = []

            def probe(p):
                if p != path and p not in probes:
                    probes.append(p)
            for p in gets:
                probe(normalise(p))
            for lit in literals:
                p = normalise(lit)
                probe(p)
                probe("/__sivo_literal_contract_probe__" if p == "/" else p + "/__sivo_literal_contract_probe__")
            for p in prefixes:
                probe(p)
            probe("/")
            unmatched = "/__sivo_unmatched_contract_probe__"
            probe(unmatched + "x" if unmatched == path else unmatched)
            for p in probes:
                try:
                    got = request(port, "GET", quote_path(p))[0]
                except Exception:
                    got = 0
                if got != a["other"]:
                    fail("unmatched GET %s returned HTTP %d, expected exactly HTTP %d for every other route"
                         % (p, got, a["other"]))
            for method in ("POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD", "TRACE"):
                try:
                    got = request(port, method, quote_path(path))[0]
                except Exception:
                    got = 0
                if got != a["other"]:
                    fail("unmatched %s %s returned HTTP %d, expected exactly HTTP %d for every other route"
                         % (method, path, got, a["other"]))
        if any("/api" in p for p in gets) and "/api" not in path:
            fail("the declared /api route(s) return 404 - the API endpoints don't actually exist. "
                 "Probed %s instead." % path)
        summary = "backend boots + answers: GET %s -> HTTP %d (free port %d; %d route(s) declared)" % (
            path, status, port, len(declared))
        if a["light"]:
            passed(summary)

        # Full mode: the probe's test item must not ship, so the data files are put back afterwards.
        snapshot = {}
        for name in os.listdir(folder):
            full = os.path.join(folder, name)
            if name.endswith(".json") and name not in ("package.json", "package-lock.json") \
                    and os.path.isfile(full) and not os.path.islink(full):
                with open(full, "rb") as f:
                    snapshot[name] = f.read()
        note = ""
        browser = None
        try:
            posts = [p for m, p in declared if m == "POST" and "/api" in p and ":" not in p]
            if posts:
                route = normalise(posts[0])
                before = json_count(port, path)
                item = {"title": "sivo qa item", "name": "sivo qa item", "text": "sivo qa item",
                        "content": "sivo qa item", "description": "sivo qa", "url": "https://example.invalid/qa",
                        "front": "q", "back": "a", "amount": 1}
                try:
                    got = request(port, "POST", quote_path(route), data=item)[0]
                except Exception:
                    got = 0
                if got >= 500 or got == 0:
                    fail("api lifecycle: POST %s crashed (HTTP %d) - the create handler is broken; check the "
                         "handler and its body parsing" % (route, got))
                after = json_count(port, path)
                if got < 400 and before is not None and after is not None and after <= before and \
                        path.rstrip("/") == route.rstrip("/"):
                    fail("api lifecycle: POST %s returned HTTP %d but GET %s still lists %s items (was %s) - "
                         "creates do not persist; store the item and return it from the list" % (
                             route, got, path, after, before))
                note = (" [api lifecycle OK: POST %s -> %d, list %s->%s]" % (route, got, before, after)) \
                    if got < 400 else \
                    (" [api lifecycle: POST %s -> %d (validation rejected the generic probe body - acceptable)]"
                     % (route, got))
            gets_plain = [p for m, p in declared if m == "GET"]
            write_routes = [p for m, p in declared if m == "POST" and ":" not in p and p in gets_plain]
            browser = browser_layer(node, port, write_routes[0] if write_routes else "")
        finally:
            # Only what this run changed is put back: a data file that appeared since the snapshot
            # is removed, a remembered one rewritten only when its bytes differ.
            for name in os.listdir(folder):
                full = os.path.join(folder, name)
                if not name.endswith(".json") or name in ("package.json", "package-lock.json"):
                    continue
                if os.path.islink(full) or not os.path.isfile(full):
                    continue
                if name not in snapshot:
                    try:
                        os.remove(full)
                    except OSError:
                        pass
            for name, data in snapshot.items():
                full = os.path.join(folder, name)
                try:
                    with open(full, "rb") as f:
                        same = f.read() == data
                except OSError:
                    same = False
                if not same:
                    with open(full, "wb") as f:
                        f.write(data)
        if browser is None:
            passed(summary + note)
        errors = [e for e in browser.get("errors") or [] if isinstance(e, str)]
        if errors:
            fail("full-stack check: the page threw JS error(s) talking to the backend: " + "; ".join(errors[:3]))
        calls = [c for c in browser.get("api") or [] if isinstance(c, list) and len(c) == 2]
        good = [c for c in calls if isinstance(c[1], int) and 0 < c[1] < 400]
        if calls and not good:
            fail("full-stack check: the frontend's API call(s) FAILED (e.g. %s -> %d) - the frontend and backend "
                 "are not wired together; make the page call the server's own routes (relative /api/... paths) "
                 "and answer them" % (calls[0][0], calls[0][1]))
        write_note = ""
        if browser.get("write_path") == "failed" and write_routes:
            write_note = (" [advisory: a generic add-via-UI attempt didn't change GET %s count - verify the form "
                          "POSTs + refreshes]" % write_routes[0])
        elif browser.get("write_path") == "ok":
            write_note = " [write-path OK: add round-trips to the API]"
        passed("FULL STACK works: server boots + page loads in-browser with no JS errors + %d/%d frontend API "
               "call(s) succeeded (GET %s -> HTTP %d; %d route(s))%s%s" % (
                   len(good), len(calls), path, status, len(declared), write_note, note))
    finally:
        ended = end_group(child)
        # The process token goes only when nothing of the server is left to be found by it.
        if token_made and ended:
            try:
                os.remove(token_file)
            except OSError:
                pass
        if child is not None:
            try:
                err_log.close()
            except Exception:
                pass
        for path in created:
            try:
                os.remove(path)
            except OSError:
                pass


def main():
    a = read_args(sys.argv)
    try:
        run(a)
        outcome = Stop(False, "the backend failed to run")
    except Stop as stop:
        outcome = stop
    except Exception as err:
        outcome = Stop(False, "backend verifier failed: %s" % err)
    limit = 300 if outcome.ok else 400
    print(json.dumps({"ok": outcome.ok, "detail": outcome.detail[:limit]}))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
