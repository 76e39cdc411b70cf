#!/usr/bin/python3
"""Runs the real llama-server and shows a test what the engine asked it.

Started with llama-server's own arguments, it starts the program named by
REAL_LLAMA_SERVER with the same arguments on a port of its own, listens on the
--host/--port it was given, and forwards every request there unchanged,
answering with the real server's reply. Each POST is appended to PROXY_LOG as
one JSON line {"path", "body"} before it is forwarded. The real server ends
with this process (SIGTERM, or the parent-death signal when this one is
killed).
"""
import ctypes
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REAL = os.environ["REAL_LLAMA_SERVER"]
LOG = os.environ.get("PROXY_LOG")
HOP_HEADERS = {"host", "connection", "content-length", "transfer-encoding", "keep-alive"}


def option(argv, name, default):
    return argv[argv.index(name) + 1] if name in argv[:-1] else default


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


argv = sys.argv[1:]
if "--version" in argv or "--help" in argv:
    os.execv(REAL, [REAL] + argv)
host = option(argv, "--host", "127.0.0.1")
port = int(option(argv, "--port", "8080"))
inner = free_port()
inner_argv = list(argv)
if "--port" in inner_argv[:-1]:
    inner_argv[inner_argv.index("--port") + 1] = str(inner)
else:
    inner_argv += ["--port", str(inner)]
if "--host" in inner_argv[:-1]:
    inner_argv[inner_argv.index("--host") + 1] = "127.0.0.1"
child = subprocess.Popen([REAL] + inner_argv, preexec_fn=die_with_parent)
log_lock = threading.Lock()


class Forward(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def forward(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if method == "POST" and LOG:
            try:
                parsed = json.loads(body)
            except ValueError:
                parsed = body.decode("utf-8", "replace")
            with log_lock, open(LOG, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "body": parsed}) + "\n")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
        try:
            conn = http.client.HTTPConnection("127.0.0.1", inner, timeout=600)
            conn.request(method, self.path, body=body or None, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            status, reply_headers = reply.status, reply.getheaders()
            conn.close()
        except OSError:
            status, reply_headers, data = 503, [], b'{"error":{"message":"Loading model"}}'
        self.send_response(status)
        for k, v in reply_headers:
            if k.lower() not in HOP_HEADERS:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.forward("GET")

    def do_POST(self):
        self.forward("POST")

    def log_message(self, *args):
        pass


def stop(*_):
    child.terminate()
    try:
        child.wait(10)
    except subprocess.TimeoutExpired:
        child.kill()
    os._exit(0)


def watch_child():
    code = child.wait()
    os._exit(code if code > 0 else 1)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
threading.Thread(target=watch_child, daemon=True).start()
ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer((host, port), Forward).serve_forever()
