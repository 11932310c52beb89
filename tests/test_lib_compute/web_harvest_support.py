"""Shared pieces of the web_harvest tests: the module itself, record-file
reading, a local HTTP server, a recorder of calls, and the bundled browser
driver program with a raw HTTP client to talk to it."""
import collections
import http.server
import importlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time


def load_web_harvest():
    return importlib.import_module("lib_compute.web_harvest")


def load_driver_program():
    """The bundled browser driver program, imported as a module."""
    return importlib.import_module("lib_compute.drivers.zorva_firefox_driver")


def read_records(base):
    """The records of the record array under `base`, read from its two files."""
    with open(base + ".index", "rb") as f:
        index = f.read()
    with open(base + ".data", "rb") as f:
        data = f.read()
    records = []
    for at in range(0, len(index) - len(index) % 16, 16):
        offset, size = struct.unpack_from("<qq", index, at)
        records.append(data[offset:offset + size])
    return records


class Recorder:
    """A callable that records each call and answers from `answer`."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(*args, **kwargs) if callable(self.answer) else self.answer


class LocalServer:
    """An HTTP server on 127.0.0.1 with a few fixed routes:
    /page/<text> answers 200 with <text>, /missing answers 404 with a body,
    /redirect answers 302 to /page/moved, /stall waits `stall` seconds,
    /html/<name> answers `html[name]` as an HTML page, /download starts a
    file download and then waits `stall` seconds before its last byte."""

    def __init__(self, stall=2.0, html=None):
        server = self
        self.requests = []
        self.html = html or {}
        self.stall = stall
        self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requests.append(self.path)
                if self.path.startswith("/page/"):
                    self.answer(200, self.path[len("/page/"):].encode())
                elif self.path == "/missing":
                    self.answer(404, b"no such page")
                elif self.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", "/page/moved")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif self.path == "/stall":
                    server.release.wait(server.stall)
                    self.answer(200, b"late")
                elif self.path == "/download":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Disposition", "attachment; filename=big.bin")
                    self.send_header("Content-Length", "65537")
                    self.end_headers()
                    self.wfile.write(b"x" * 65536)
                    self.wfile.flush()
                    server.release.wait(server.stall)
                    self.wfile.write(b"x")
                elif self.path.startswith("/html/") and self.path[len("/html/"):] in server.html:
                    self.answer(200, server.html[self.path[len("/html/"):]].encode(), "text/html")
                else:
                    self.answer(500, b"?")

            def answer(self, status, body, content_type=None):
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


# ---- the bundled browser driver ------------------------------------------------------

DRIVER_PREFIX = "zorva-firefox-driver-"  # what the launcher passes as --folder-prefix


def wait_until(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def start_driver(*args, env=None):
    """The driver program on a free port, started as Selenium starts it (with
    standard input a pipe): (process, port)."""
    port = free_port()
    command = [sys.executable, load_driver_program().__file__, "--port", str(port),
               "--websocket-port", "1", "--folder-prefix", DRIVER_PREFIX] + list(args)
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    assert wait_until(lambda: proc.poll() is not None or connectable(port)), "driver did not start"
    assert proc.poll() is None, "driver exited with %s" % proc.returncode
    return proc, port


def request_bytes(method, path, headers, body=b""):
    """An HTTP/1.1 request with exactly these header lines, plus the body's
    Content-Length when there is a body."""
    head = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % h for h in headers)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return (head + "\r\n").encode("latin-1") + body


def selenium_headers(port):
    """The header lines Selenium 4.8's HTTP client sends to its driver."""
    return [("Host", "localhost:%d" % port), ("Accept", "application/json"),
            ("Content-Type", "application/json;charset=UTF-8"), ("Connection", "keep-alive")]


# One answer: its status, the `value` of its JSON body, and whether the server
# closed the connection after it.
Answer = collections.namedtuple("Answer", "status value closed")


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    length = int(headers["content-length"])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside an answer")
        body += chunk
    return int(lines[0].split()[1]), headers, json.loads(body[:length])["value"]


def closed_by_server(sock, seconds=5):
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def exchange(port, data, timeout=30):
    """Sends raw bytes to the driver and reads one answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        status, headers, value = read_answer(sock)
        # An answer that announces the end of the connection must be its end.
        closed = headers.get("connection") == "close" and closed_by_server(sock)
        return Answer(status, value, closed)


def call(port, method, path, body=None, timeout=30):
    """A WebDriver command sent as Selenium sends it (a JSON body when given)."""
    data = b"" if body is None else json.dumps(body).encode("utf-8")
    return exchange(port, request_bytes(method, path, selenium_headers(port), data), timeout)
