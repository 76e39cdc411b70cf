#!/usr/bin/python3
"""A scripted stand-in for llama-server, for the error paths the real server will
not produce on demand.

It takes llama-server's own arguments (--host, --port, -m, and any others, which it
ignores) so the engine can start it as it starts the real program, and answers the
same endpoints: GET /health, GET /v1/models, GET /props, POST /v1/chat/completions
(plain and "stream": true), /completion, /v1/embeddings, /embedding and /v1/rerank.

A script (JSON, file named by FAKE_LLAMA_SCRIPT) decides each answer:

    {
      "startup_delay_ms": 0,            # sleep before listening
      "startup_exit": {                 # fail at start: write "stderr", exit with "exit_code"
        "stderr": "E ... out of memory\n", "exit_code": 1,
        "when_args": ["-ngl 99"]        # only when the joined arguments hold one of these
      },
      "exit_after_requests": null,      # exit (status 3) after that many requests
      "routes": {
        "/v1/chat/completions": [       # replies used in order; the last one repeats
          {"status": 200, "delay_ms": 0, "content": "canned reply"},
          {"hold_until": "/tmp/go"},    # answer once that file exists (at most 60 s)
          {"status": 500, "body": {"error": {"message": "boom"}}},
          {"stream": ["Hel", "lo"], "chunk_delay_ms": 10},
          {"close": true}               # drop the connection without answering
        ]
      }
    }

A reply may give "body" (any JSON, sent as is), "raw" (text sent as is), "content"
(the text of a chat or completion reply), "embedding" (a vector; default: a fixed
8-dimensional one per input), "embeddings" (on "/embeddings": one vector per input in
order, the last repeating) or "stream" (the pieces of an SSE reply that ends with
"data: [DONE]"); "headers" adds response headers. A route without a script entry gets
a plausible default reply; /health answers {"status": "ok"} unless scripted.
"/embeddings" answers as llama-server's own route does: a list of {"index",
"embedding": [[...]]}; "/v1/embeddings" in the OpenAI form.

"frames_b64" sends the whole reply, head included, as written: each element is the
base64 of the bytes of one write, flushed, with "frame_delay_ms" between writes, so a
test decides where lines, chunks and characters are split. With "hold_open": true the
connection then stays open until the client closes it.

Every request is appended as one JSON line to FAKE_LLAMA_LOG (when set):
{"method", "path", "headers", "body", "received"} (the body parsed as JSON when it is
JSON; "received" the time.monotonic() of its arrival), and, when the script has
"log_replies": true, after its reply has been written {"path", "reply_started"} with
the time.monotonic() at which its first byte was about to go out. The process's arguments go to the log first as
{"argv": [...]}.
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_EMBEDDING = [0.5, -0.25, 0.125, 0.0, 0.75, -0.5, 0.25, 1.0]


def wait_for_file(path, limit_s):
    deadline = time.monotonic() + limit_s
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


def parse_args(argv):
    host, port, model = "127.0.0.1", 8080, "fake.gguf"
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--host" and i + 1 < len(argv):
            host = argv[i + 1]
            i += 1
        elif a == "--port" and i + 1 < len(argv):
            port = int(argv[i + 1])
            i += 1
        elif a in ("-m", "--model") and i + 1 < len(argv):
            model = argv[i + 1]
            i += 1
        elif a == "--version":
            print("version: 0 (fake llama-server)")
            sys.exit(0)
        i += 1
    return host, port, model


class Script:
    def __init__(self, path):
        self.data = {}
        if path:
            with open(path, encoding="utf-8") as f:
                self.data = json.load(f)
        self.counters = {}
        self.total = 0
        self.lock = threading.Lock()
        self.log_path = os.environ.get("FAKE_LLAMA_LOG")

    def next_reply(self, path):
        with self.lock:
            self.total += 1
            replies = self.data.get("routes", {}).get(path)
            if not replies:
                return None
            n = self.counters.get(path, 0)
            self.counters[path] = n + 1
            return replies[min(n, len(replies) - 1)]

    def log_reply(self, path, started):
        if self.data.get("log_replies"):
            self.log({"path": path, "reply_started": started})

    def log(self, record):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")


def default_body(path, request, model, reply):
    content = reply.get("content", "fake reply") if reply else "fake reply"
    if path == "/health":
        return {"status": "ok"}
    if path == "/v1/models":
        return {"object": "list", "data": [{"id": model, "object": "model"}]}
    if path == "/props":
        return {"default_generation_settings": {"n_ctx": 8192}, "model_path": model}
    if path == "/v1/chat/completions":
        return {
            "object": "chat.completion",
            "model": model,
            "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": content}}],
            "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10},
        }
    if path == "/completion":
        return {"content": content, "stop": True, "tokens_predicted": 3, "tokens_evaluated": 7}
    if path == "/embeddings":
        inputs = request.get("content", "") if isinstance(request, dict) else ""
        if not isinstance(inputs, list):
            inputs = [inputs]
        vector = reply.get("embedding", DEFAULT_EMBEDDING) if reply else DEFAULT_EMBEDDING
        vectors = reply.get("embeddings") if reply else None
        if vectors:
            return [{"index": i, "embedding": [vectors[min(i, len(vectors) - 1)]]} for i in range(len(inputs))]
        return [{"index": i, "embedding": [vector]} for i in range(len(inputs))]
    if path in ("/v1/embeddings", "/embedding"):
        inputs = request.get("input", request.get("content", "")) if isinstance(request, dict) else ""
        if not isinstance(inputs, list):
            inputs = [inputs]
        vector = reply.get("embedding", DEFAULT_EMBEDDING) if reply else DEFAULT_EMBEDDING
        return {
            "object": "list",
            "model": model,
            "data": [{"object": "embedding", "index": i, "embedding": vector} for i in range(len(inputs))],
            "usage": {"prompt_tokens": len(inputs), "total_tokens": len(inputs)},
        }
    if path in ("/v1/rerank", "/rerank"):
        docs = request.get("documents", []) if isinstance(request, dict) else []
        return {
            "model": model,
            "results": [{"index": i, "relevance_score": 1.0 / (i + 1)} for i in range(len(docs))],
        }
    return None


def make_handler(script, model):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            path = self.path.split("?", 1)[0]
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            text = raw.decode("utf-8", "replace")
            try:
                body = json.loads(text) if text else None
            except ValueError:
                body = text
            script.log({"method": self.command, "path": path, "headers": dict(self.headers), "body": body,
                        "received": time.monotonic()})
            reply = script.next_reply(path)
            if reply and reply.get("hold_until"):
                wait_for_file(reply["hold_until"], 60.0)
            if reply and reply.get("delay_ms"):
                time.sleep(reply["delay_ms"] / 1000.0)
            if reply and reply.get("close"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            reply_started = time.monotonic()
            if reply and "frames_b64" in reply:
                self.send_frames(reply)
                script.log_reply(path, reply_started)
                return
            status = reply.get("status", 200) if reply else 200
            stream = reply.get("stream") if reply else None
            if stream is None and isinstance(body, dict) and body.get("stream") and status == 200:
                stream = [reply.get("content", "fake reply")] if reply else ["fake", " reply"]
            if stream is not None:
                self.send_stream(stream, reply or {}, model)
            else:
                self.send_plain(path, body, status, reply, model)
            script.log_reply(path, reply_started)
            limit = script.data.get("exit_after_requests")
            if limit is not None and script.total >= limit:
                threading.Thread(target=lambda: (time.sleep(0.05), os._exit(3)), daemon=True).start()

        def send_plain(self, path, body, status, reply, model):
            if reply and "raw" in reply:
                payload = reply["raw"].encode("utf-8")
                ctype = "text/plain"
            else:
                obj = reply["body"] if reply and "body" in reply else default_body(path, body, model, reply)
                if obj is None:
                    status, obj = 404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}}
                payload = json.dumps(obj).encode("utf-8")
                ctype = "application/json; charset=utf-8"
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(payload)))
            for k, v in (reply or {}).get("headers", {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(payload)

        def send_frames(self, reply):
            self.close_connection = True
            for n, frame in enumerate(reply["frames_b64"]):
                if n and reply.get("frame_delay_ms"):
                    time.sleep(reply["frame_delay_ms"] / 1000.0)
                self.wfile.write(base64.b64decode(frame))
                self.wfile.flush()
            if reply.get("hold_open"):
                # Wait for the client to hang up; anything it sends is dropped.
                while self.connection.recv(4096):
                    pass

        def send_stream(self, pieces, reply, model):
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for piece in pieces:
                chunk = {
                    "object": "chat.completion.chunk",
                    "model": model,
                    "choices": [{"index": 0, "finish_reason": None, "delta": {"content": piece}}],
                }
                self.wfile.write(b"data: " + json.dumps(chunk).encode("utf-8") + b"\n\n")
                self.wfile.flush()
                if reply.get("chunk_delay_ms"):
                    time.sleep(reply["chunk_delay_ms"] / 1000.0)
            if not reply.get("no_done"):
                end = {"object": "chat.completion.chunk", "model": model,
                       "choices": [{"index": 0, "finish_reason": "stop", "delta": {}}]}
                self.wfile.write(b"data: " + json.dumps(end).encode("utf-8") + b"\n\n")
                self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()

        do_GET = handle_any
        do_POST = handle_any
        do_DELETE = handle_any

    return Handler


def main():
    host, port, model = parse_args(sys.argv[1:])
    script = Script(os.environ.get("FAKE_LLAMA_SCRIPT"))
    script.log({"argv": sys.argv[1:]})
    failing = script.data.get("startup_exit")
    if failing is not None:
        joined = " ".join(sys.argv[1:])
        when = failing.get("when_args")
        if when is None or any(w in joined for w in when):
            sys.stderr.write(failing.get("stderr", ""))
            sys.stderr.flush()
            sys.exit(failing.get("exit_code", 1))
    delay = script.data.get("startup_delay_ms", 0)
    if delay:
        time.sleep(delay / 1000.0)
    server = ThreadingHTTPServer((host, port), make_handler(script, model))
    server.daemon_threads = True
    print(f"main: server is listening on http://{host}:{server.server_address[1]}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
