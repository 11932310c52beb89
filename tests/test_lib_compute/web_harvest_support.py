"""Shared pieces of the web_harvest tests: the module itself, record-file
reading, a local HTTP server and a recorder of calls."""
import http.server
import importlib
import struct
import threading


def load_web_harvest():
    return importlib.import_module("lib_compute.web_harvest")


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
    /redirect answers 302 to /page/moved, /stall waits `stall` seconds."""

    def __init__(self, stall=2.0):
        server = self
        self.requests = []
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
                else:
                    self.answer(500, b"?")

            def answer(self, status, body):
                self.send_response(status)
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
