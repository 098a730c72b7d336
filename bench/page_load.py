#!/usr/bin/env python3
"""Loads the main page the way a browser does on loopback and prints one JSON line of timings.

The page's files are found by reading it: the src and href references of the HTML, then the
static and dynamic imports of every script, level by level. A load fetches the page, then each
level of files over six kept-alive connections at once (a browser's per-host limit), and is timed
from the first request to the last byte of the last file. Usage: page_load.py PORT [RUNS]
"""
import concurrent.futures
import http.client
import json
import re
import statistics
import sys
import time
import urllib.parse

REFS = re.compile(r'(?:src|href)="([^"]+)"')
IMPORTS = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"]([^'"]+)['"]""")
PARALLEL = 6


class Pool:
    def __init__(self, port):
        self.port = port
        self.free = [http.client.HTTPConnection("127.0.0.1", port, timeout=10) for _ in range(PARALLEL)]

    def get(self, conn, path, headers):
        conn.request("GET", path, headers=headers)
        response = conn.getresponse()
        body = response.read()
        return response.status, body


def local_refs(base, text, pattern):
    out = []
    for ref in pattern.findall(text):
        url = urllib.parse.urljoin(base, ref)
        parsed = urllib.parse.urlparse(url)
        if parsed.netloc or parsed.scheme not in ("", "http"):
            continue
        # Minified libraries hold strings that read like imports ("import","): a module is a file.
        if pattern is IMPORTS and not parsed.path.endswith((".js", ".mjs", ".css", ".json")):
            continue
        out.append(parsed.path)
    return out


def discover(pool, headers):
    """The levels of the page's files, from the page itself down its imports."""
    conn = pool.free[0]
    status, body = pool.get(conn, "/", headers)
    if status != 200:
        raise SystemExit(f"GET / answered {status}")
    seen = {"/"}
    level = [p for p in dict.fromkeys(local_refs("/", body.decode("utf-8", "replace"), REFS)) if p not in seen]
    levels = []
    while level:
        levels.append(level)
        seen.update(level)
        following = []
        for path in level:
            if not path.endswith((".js", ".mjs")):
                continue
            status, text = pool.get(conn, path, headers)
            for ref in local_refs(path, text.decode("utf-8", "replace"), IMPORTS):
                if ref not in seen and ref not in following:
                    following.append(ref)
        level = following
    return levels


def load_once(pool, levels, headers):
    started = time.perf_counter()
    status, _ = pool.get(pool.free[0], "/", headers)
    failed = [] if status == 200 else ["/"]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as executor:
        for level in levels:
            jobs = [executor.submit(pool.get, pool.free[i % PARALLEL], path, headers)
                    for i, path in enumerate(level) if i < PARALLEL]
            # Paths beyond six queue behind the first six, on the same connections, as a browser's do.
            results = [job.result() for job in jobs]
            for i, path in enumerate(level[PARALLEL:], start=PARALLEL):
                results.append(pool.get(pool.free[i % PARALLEL], path, headers))
            failed += [path for path, (status, _) in zip(level, results) if status not in (200, 304)]
    return (time.perf_counter() - started) * 1000.0, failed


def main():
    port = int(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    headers = {"Accept-Encoding": "gzip, deflate, br", "Host": f"127.0.0.1:{port}"}
    pool = Pool(port)
    # Discovery reads the files as they are; the timed loads ask for them compressed, as a browser does.
    levels = discover(pool, {"Host": headers["Host"]})
    files = 1 + sum(len(level) for level in levels)
    times, failures = [], set()
    for _ in range(runs):
        ms, failed = load_once(pool, levels, headers)
        times.append(ms)
        failures.update(failed)
    times.sort()
    print(json.dumps({
        "files": files,
        "levels": len(levels),
        "runs": runs,
        "median_ms": round(statistics.median(times), 2),
        "p95_ms": round(times[int(0.95 * (len(times) - 1))], 2),
        "max_ms": round(times[-1], 2),
        "not_found": sorted(failures),
    }))


if __name__ == "__main__":
    main()
