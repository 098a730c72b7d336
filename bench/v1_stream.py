"""One streamed POST /v1/chat/completions, timed by its client: prints "<tokens> <tokens/s after the
first> <ms to the first token>". Tokens are the chunks whose delta carries content. The request
holds a system message of its own, so the node sends its lane the very messages the client sent
(it puts its persona first only when the client gave no system message): straight to the lane and
through the node, the lane reads the same prompt.
  python3 bench/v1_stream.py <port> <local key or -> <model> <max_tokens>"""
import http.client
import json
import sys
import time


def stream(port, key, model, max_tokens):
    body = json.dumps({"model": model, "stream": True, "max_tokens": max_tokens, "temperature": 0, "seed": 1,
                       "messages": [{"role": "system", "content": "You tell long stories."},
                                    {"role": "user", "content": "Tell me a long story about the sea."}]})
    headers = {"content-type": "application/json"}
    if key != "-":
        headers["x-sivo-local-key"] = key
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    start = time.perf_counter()
    connection.request("POST", "/v1/chat/completions", body, headers)
    reply = connection.getresponse()
    if reply.status != 200:
        raise SystemExit(f"status {reply.status}: {reply.read()[:200]!r}")
    times = []
    pending = b""
    while True:
        piece = reply.read1(65536)
        if not piece:
            break
        pending += piece
        while b"\n\n" in pending:
            event, pending = pending.split(b"\n\n", 1)
            if not event.startswith(b"data: ") or event == b"data: [DONE]":
                continue
            choices = json.loads(event[6:]).get("choices") or []
            if choices and choices[0].get("delta", {}).get("content"):
                times.append(time.perf_counter())
    if len(times) < 2:
        raise SystemExit(f"only {len(times)} tokens streamed")
    return len(times), (len(times) - 1) / (times[-1] - times[0]), (times[0] - start) * 1000


if __name__ == "__main__":
    tokens, rate, first_ms = stream(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]))
    print(f"{tokens} {rate:.1f} {first_ms:.2f}")
