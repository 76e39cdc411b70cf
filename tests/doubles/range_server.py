#!/usr/bin/python3
"""A loopback HTTP server for download tests: serves the files below ROOT with
byte ranges, and a fault chosen by the first component of the address path:

  /ok/{file}        ranges honoured (206 with Content-Range), else 200
  /norange/{file}   every request answered 200 with the whole file
  /wrong/{file}     ranges honoured, every byte inverted
  /missing/{file}   404
  /drop/{file}      ranges honoured, the connection closed after 128 KiB of a
                    longer body
  /stall/{file}     ranges honoured, 64 KiB sent, then nothing for a minute
  /redirect/{file}  302 to a file: address

Usage: range_server.py ROOT; prints the port on the first line of standard
output, then serves until standard input closes.
"""
import http.server
import os
import re
import sys
import threading
import time

ROOT = os.path.realpath(sys.argv[1])
RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
        mode, name = (parts + [""])[:2]
        if mode == "missing":
            return self.plain(404, b"not found\n")
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "file:///etc/hostname")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.realpath(os.path.join(ROOT, name))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return self.plain(404, b"not found\n")
        size = os.path.getsize(path)
        start, end, status = 0, size - 1, 200
        match = RANGE.match(self.headers.get("Range", ""))
        if match and mode != "norange":
            start = int(match.group(1))
            end = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
            if start > end:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = end - start + 1
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.end_headers()
        if head:
            return
        send = length
        if mode == "drop":
            send = min(length, 128 * 1024)
        elif mode == "stall":
            send = min(64 * 1024, length)
        try:
            with open(path, "rb") as f:
                if mode in ("ok", "norange"):
                    self.wfile.flush()
                    self.connection.sendfile(f, start, send)
                    self.close_connection = True
                    return
                f.seek(start)
                left = send
                while left > 0:
                    block = f.read(min(left, 1 << 20))
                    if not block:
                        break
                    if mode == "wrong":
                        block = bytes(b ^ 0xFF for b in block)
                    self.wfile.write(block)
                    left -= len(block)
            self.wfile.flush()
            if mode == "stall":
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    time.sleep(0.2)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def plain(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
