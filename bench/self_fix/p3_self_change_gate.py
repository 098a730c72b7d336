#!/usr/bin/env python3
"""The held-out self-change gate: is a candidate build at least as good as the live one?

    p3_self_change_gate.py gate --candidate-binary EXE --baseline BASELINE.json --out REPORT.json
        [--keep-on-keep] [--isolated-port P] [--isolated-operator-port P] [--under-test-model M]
        [--api URL] [--live-binary EXE] [--model-socket PATH] [--api-socket PATH]

Each held-out task (held_out_tasks.py beside this script) is handed to the candidate as
`EXE --held-out-task TEXT`, which prints one JSON object: status, summary, files_changed. A task is
done when the status is "done" and at least one file changed. The candidate's score (done tasks
over all) is compared with the baseline's score; a candidate more than one task below it is
reverted. The report holds "action" ("PROMOTE" or "REVERT"), both scores and each task's outcome.
The venue options are passed on to the candidate's environment (SIVO_GATE_*), which names the model the
candidate answers with. Where the gate runs without network (the node's sandbox), --model-socket names
the socket the node relays to its model lane: the gate serves it on 127.0.0.1 at the
--isolated-operator-port, so the candidates reach that lane and nothing else. --api-socket names the
socket the node relays to the --api address it checked: the gate serves it on a free port of 127.0.0.1
and gives the candidates that address, with the API's path, in place of --api.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from held_out_tasks import TASKS  # noqa: E402

TASK_SECONDS = 120


def run_task(binary, task, env):
    try:
        done = subprocess.run([binary, "--held-out-task", task["task"]], capture_output=True, text=True,
                              timeout=TASK_SECONDS, env=env)
    except (OSError, subprocess.TimeoutExpired) as e:
        return {"id": task["id"], "done": False, "why": str(e)}
    try:
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"id": task["id"], "done": False, "why": "no result (exit %d)" % done.returncode}
    ok = done.returncode == 0 and result.get("status") == "done" and bool(result.get("files_changed"))
    return {"id": task["id"], "done": ok, "status": result.get("status"), "files": result.get("files_changed")}


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve_model_socket(port, path):
    """Each connection to 127.0.0.1:port is carried to the Unix socket at path, for as long as the gate runs.
    Port 0 takes a free one; the port served is returned."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)

    def accept():
        while True:
            client, _ = server.accept()
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                upstream.connect(path)
            except OSError:
                client.close()
                continue
            threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server.getsockname()[1]


def relayed_api(api, path):
    """The API address the candidates use: the relay's loopback port in place of the API's host and port."""
    parts = urllib.parse.urlsplit(api)
    port = serve_model_socket(0, path)
    return urllib.parse.urlunsplit((parts.scheme, "127.0.0.1:%d" % port, parts.path, parts.query, ""))


def gate(args):
    with open(args.baseline, encoding="utf-8") as f:
        baseline = json.load(f)
    env = dict(os.environ)
    for name, value in (("SIVO_GATE_ISOLATED_PORT", args.isolated_port),
                        ("SIVO_GATE_OPERATOR_PORT", args.isolated_operator_port),
                        ("SIVO_GATE_MODEL", args.under_test_model), ("SIVO_GATE_API", args.api)):
        if value:
            env[name] = value
    if args.model_socket and args.isolated_operator_port:
        serve_model_socket(int(args.isolated_operator_port), args.model_socket)
    if args.api_socket and args.api:
        env["SIVO_GATE_API"] = relayed_api(args.api, args.api_socket)
    outcomes = [run_task(args.candidate_binary, t, env) for t in TASKS]
    score = sum(1 for o in outcomes if o["done"]) / len(TASKS)
    floor = float(baseline["score"]) - 1.0 / len(TASKS) - 1e-9
    action = "PROMOTE" if score >= floor else "REVERT"
    report = {"action": action, "score": score, "baseline": baseline["score"], "keep_on_keep": args.keep_on_keep,
              "tasks": outcomes}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(report, f, indent=1)
    print("%s: candidate %.3f against baseline %.3f" % (action, score, float(baseline["score"])))
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("gate")
    g.add_argument("--candidate-binary", required=True)
    g.add_argument("--baseline", required=True)
    g.add_argument("--out", required=True)
    g.add_argument("--keep-on-keep", action="store_true")
    g.add_argument("--isolated-port")
    g.add_argument("--isolated-operator-port")
    g.add_argument("--under-test-model")
    g.add_argument("--api")
    g.add_argument("--live-binary")
    g.add_argument("--model-socket")
    g.add_argument("--api-socket")
    args = parser.parse_args()
    return gate(args)


if __name__ == "__main__":
    sys.exit(main())
