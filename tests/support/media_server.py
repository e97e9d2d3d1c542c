#!/usr/bin/env python3
"""A small web server for tests and benchmarks, on 127.0.0.1 only.

Serves one folder with byte ranges, writes one line per request ("GET /path bytes busy": the
bytes sent, and how many answers were under way, this one included, when it came) to a log
file, and can act up on purpose: a rules file (JSON, read at each request) may name paths that
answer 403 or 404, that stall (send nothing for a long time), or that are cut (the connection
closes half-way through the answer, unless it is asked for a range). --rate caps the bytes per
second that all connections share, as a real uplink would; --latency holds each answer back
for that many seconds, as the round trip to a distant server would.

usage: media_server.py --root DIR --port-file FILE --log FILE [--rules FILE] [--rate BYTES]
                       [--latency SECONDS]
The chosen port is written to --port-file once the server listens.
"""
import argparse
import json
import os
import re
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class RateLimit:
    """One token bucket shared by every connection."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.next_free = time.monotonic()

    def take(self, nbytes):
        if not self.rate:
            return
        with self.lock:
            now = time.monotonic()
            start = max(now, self.next_free)
            self.next_free = start + nbytes / self.rate
            wait = self.next_free - now
        if wait > 0:
            time.sleep(wait)


def make_handler(root, log_path, rules_path, limit, latency=0.0):
    log_lock = threading.Lock()
    busy = [0]  # answers under way

    def rules():
        if not rules_path or not os.path.exists(rules_path):
            return {}
        try:
            with open(rules_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    class Handler(SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # As real web servers do: with Nagle's algorithm on, the tail of each answer on a
        # kept-alive connection waits for the client's delayed acknowledgement (40 ms here).
        disable_nagle_algorithm = True

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, *args):
            pass

        def note(self, sent):
            with log_lock, open(log_path, "a") as f:
                f.write("%s %s %d %d\n" % (self.command, self.path, sent, self.busy_at_start))

        def fail(self, code):
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.note(0)

        def do_HEAD(self):
            self.serve_counted(False)

        def do_GET(self):
            self.serve_counted(True)

        def serve_counted(self, with_body):
            with log_lock:
                busy[0] += 1
                self.busy_at_start = busy[0]
            try:
                self.serve(with_body)
            finally:
                with log_lock:
                    busy[0] -= 1

        def serve(self, with_body):
            if latency:
                time.sleep(latency)
            name = self.path.split("?", 1)[0].lstrip("/")
            r = rules()
            for code in ("403", "404", "500"):
                if name in r.get(code, []):
                    return self.fail(int(code))
            if name in r.get("stall", []):
                time.sleep(float(r.get("stall_seconds", 60)))
                return self.fail(504)
            path = os.path.join(root, name)
            if not os.path.isfile(path):
                return self.fail(404)
            size = os.path.getsize(path)
            start, end = 0, size - 1
            status = 200
            m = re.match(r"bytes=(\d*)-(\d*)$", self.headers.get("Range", ""))
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    start = int(m.group(1))
                    end = int(m.group(2)) if m.group(2) else size - 1
                else:
                    start = max(0, size - int(m.group(2)))
                end = min(end, size - 1)
                if start > end:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return self.note(0)
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", self.guess_type(path))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            self.end_headers()
            sent = 0
            if with_body:
                with open(path, "rb") as f:
                    f.seek(start)
                    left = end - start + 1
                    if name in r.get("cut", []) and status == 200:
                        left //= 2
                        self.close_connection = True
                    try:
                        while left > 0:
                            chunk = f.read(min(65536, left))
                            if not chunk:
                                break
                            limit.take(len(chunk))
                            self.wfile.write(chunk)
                            sent += len(chunk)
                            left -= len(chunk)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
            self.note(sent)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--rules")
    ap.add_argument("--rate", type=float, default=0)
    ap.add_argument("--latency", type=float, default=0)
    a = ap.parse_args()
    handler = make_handler(os.path.abspath(a.root), a.log, a.rules, RateLimit(a.rate), a.latency)
    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client that hangs up mid-answer is normal here

    server = Server(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, a.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
