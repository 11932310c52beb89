"""Shared pieces of the web_harvest tests: the module itself, record-file
reading, a local HTTP server and a recorder of calls."""
import http.server
import importlib
import os
import struct
import sys
import threading
import types


def _stand_in_blob_ledger():
    """A minimal record array with the real file format, for trees where the
    record-array module is not built yet: web_harvest needs it to load."""
    mod = types.ModuleType("lib_compute.blob_ledger")

    class variable_bytes_array:
        def __init__(self, base):
            self.index_fspath, self.data_fspath = base + ".index", base + ".data"
            for path in (self.index_fspath, self.data_fspath):
                open(path, "ab").close()
            self.item_count = os.path.getsize(self.index_fspath) // 16
            self.total_bytes = os.path.getsize(self.data_fspath)

        def batch_insert_bytes(self, target_bytes_L1):
            entries, offset = [], self.total_bytes
            with open(self.index_fspath, "ab") as index, open(self.data_fspath, "ab") as data:
                for payload in target_bytes_L1:
                    entries.append(struct.pack("<qq", offset, len(payload)))
                    offset += len(payload)
                data.write(b"".join(target_bytes_L1))
                index.write(b"".join(entries))
            self.item_count += len(target_bytes_L1)
            self.total_bytes = offset
            return self.item_count - 1

    mod.variable_bytes_array = variable_bytes_array
    mod.make_vba = lambda base_path: variable_bytes_array(format(base_path, ""))
    return mod


def load_web_harvest():
    try:
        importlib.import_module("lib_compute.blob_ledger")
    except ImportError:
        sys.modules["lib_compute.blob_ledger"] = _stand_in_blob_ledger()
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
