"""The bundled browser driver without a browser: its pure helpers imported as
a module, and the program itself spoken to over raw sockets for everything it
refuses or limits before a browser would start. A stand-in `firefox-esr` on
the driver's PATH records what the driver runs and exits at once; the real
browser is driven in web_harvest_browser_cases.py."""
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from web_harvest_support import (DRIVER_PREFIX, call, closed_by_server, exchange, free_port, load_driver_program,
                                 read_answer, request_bytes, selenium_headers, start_driver, wait_until)

drv = load_driver_program()

PORT = 4444


# ---- who may ask ---------------------------------------------------------------------


def headers(*pairs):
    found = {}
    for name, value in pairs:
        found.setdefault(name.lower(), []).append(value)
    return found


SELENIUM = (("Host", "localhost:4444"), ("Content-Type", "application/json;charset=UTF-8"))


@pytest.mark.parametrize("method, pairs", [
    ("POST", SELENIUM),
    ("GET", (("Host", "127.0.0.1:4444"),)),
    ("GET", (("Host", "[::1]:4444"),)),
    ("GET", (("Host", "LocalHost:4444"),)),
    ("POST", (("Host", "localhost:4444"), ("Content-Type", "Application/JSON ; charset=utf-8"))),
    ("POST", (("Host", "localhost:4444"), ("Content-Type", "application/json"))),
    ("DELETE", (("Host", "localhost:4444"),)),
])
def test_requests_of_a_local_webdriver_client_pass(method, pairs):
    drv.check_sender(method, headers(*pairs), PORT)


@pytest.mark.parametrize("method, pairs, status", [
    # Host: a page that reaches the port through a name of its own, or another port
    ("GET", (), 400),
    ("GET", (("Host", "evil.example:4444"),), 400),
    ("GET", (("Host", "127.0.0.1.evil.example:4444"),), 400),
    ("GET", (("Host", "localhost"),), 400),
    ("GET", (("Host", "127.0.0.1:4445"),), 400),
    ("GET", (("Host", "0.0.0.0:4444"),), 400),
    ("GET", (("Host", "localhost:4444"), ("Host", "evil.example:4444")), 400),
    # any Origin, the driver's own included: no page may drive it
    ("GET", (("Host", "localhost:4444"), ("Origin", "null")), 403),
    ("POST", SELENIUM + (("Origin", "http://localhost:4444"),), 403),
    # what browsers send on every request, no-cors image and script loads included
    ("GET", (("Host", "localhost:4444"), ("Sec-Fetch-Mode", "no-cors")), 403),
    ("GET", (("Host", "localhost:4444"), ("Sec-Fetch-Dest", "image")), 403),
    ("GET", (("Host", "localhost:4444"), ("sec-fetch-site", "cross-site")), 403),
    ("POST", SELENIUM + (("Sec-Fetch-User", "?1"),), 403),
    # POST bodies declared as JSON only
    ("POST", (("Host", "localhost:4444"),), 400),
    ("POST", (("Host", "localhost:4444"), ("Content-Type", "text/plain;charset=UTF-8")), 400),
    ("POST", (("Host", "localhost:4444"), ("Content-Type", "application/jsonp")), 400),
    ("POST", (("Host", "localhost:4444"), ("Content-Type", "application/json, text/plain")), 400),
    ("POST", SELENIUM + (("Content-Type", "text/plain"),), 400),
])
def test_requests_a_page_could_send_are_refused(method, pairs, status):
    with pytest.raises(drv.Refusal) as info:
        drv.check_sender(method, headers(*pairs), PORT)
    assert info.value.status == status
    assert info.value.code == ("unknown error" if status == 403 else "invalid argument")


# ---- what may run ----------------------------------------------------------------------


@pytest.fixture
def programs(tmp_path):
    """The driver's own Firefox, a link to it and a copy of it."""
    own = tmp_path / "bin" / "firefox-esr"
    own.parent.mkdir()
    own.write_text("#!/bin/sh\n")
    own.chmod(0o755)
    link = tmp_path / "link"
    link.symlink_to(own)
    copy = tmp_path / "copy"
    shutil.copy(str(own), str(copy))
    return {"own": str(own), "link": str(link), "copy": str(copy), "relative": os.path.relpath(str(own))}


@pytest.mark.parametrize("options", [
    None, {}, {"args": []}, {"args": ["-headless"]}, {"args": ["--headless", "-headless"]},
    {"binary": "own"}, {"binary": "link", "args": ["-headless"]}, {"binary": "relative"},
])
def test_the_session_runs_the_drivers_own_firefox(programs, options):
    if options and "binary" in options:
        options = dict(options, binary=programs[options["binary"]])
    assert drv.checked_firefox(options, programs["own"]) == programs["own"]


@pytest.mark.parametrize("options", [
    {"binary": "/bin/sh", "args": ["-c", "touch /tmp/owned"]},
    {"binary": "/bin/sh"},
    {"binary": "copy"},  # the same bytes elsewhere are another program
    {"binary": "own\0"},
    {"binary": 1},
    {"args": ["-c", "touch /tmp/owned"]},
    {"args": ["-headless", "--profile", "/tmp"]},
    {"args": ["-headless", "-P", "default"]},
    {"args": "-headless"},
    {"args": [["-headless"]]},
    ["-headless"],
])
def test_any_other_program_or_argument_is_refused(programs, options):
    if isinstance(options, dict) and options.get("binary") in ("copy", "own\0"):
        options = dict(options, binary=programs["copy"] if options["binary"] == "copy" else programs["own"] + "\0")
    with pytest.raises(drv.WebDriverError) as info:
        drv.checked_firefox(options, programs["own"])
    assert (info.value.code, info.value.status) == ("invalid argument", 400)


def test_without_a_firefox_no_session_is_made():
    with pytest.raises(drv.WebDriverError) as info:
        drv.checked_firefox({"args": ["-headless"]}, None)
    assert info.value.code == "session not created"


@pytest.mark.parametrize("capabilities, merged", [
    (None, [{}]),
    ({}, [{}]),
    ({"alwaysMatch": {"a": 1}}, [{"a": 1}]),
    ({"alwaysMatch": {"a": 1}, "firstMatch": [{}, {"b": 2}]}, [{"a": 1}, {"a": 1, "b": 2}]),
    ({"alwaysMatch": None, "firstMatch": None}, [{}]),
])
def test_capabilities_are_merged_per_first_match_entry(capabilities, merged):
    assert drv.requested_capabilities({"capabilities": capabilities}) == merged


@pytest.mark.parametrize("capabilities", [
    [], {"alwaysMatch": []}, {"firstMatch": {}}, {"firstMatch": []}, {"firstMatch": [1]},
    {"alwaysMatch": {"a": 1}, "firstMatch": [{"a": 2}]},
])
def test_malformed_capabilities_are_refused(capabilities):
    with pytest.raises(drv.WebDriverError) as info:
        drv.requested_capabilities({"capabilities": capabilities})
    assert info.value.code == "invalid argument"


DEFAULTS = {"script": 30000, "pageLoad": 300000, "implicit": 0}


@pytest.mark.parametrize("value, expected", [
    ({}, DEFAULTS),
    ({"pageLoad": 1500}, dict(DEFAULTS, pageLoad=1500)),
    ({"pageLoad": 0, "implicit": 5.0}, dict(DEFAULTS, pageLoad=0, implicit=5)),
    ({"script": None}, dict(DEFAULTS, script=None)),
    ({"script": 2 ** 53 - 1}, dict(DEFAULTS, script=2 ** 53 - 1)),
])
def test_timeouts(value, expected):
    assert drv.parse_timeouts(value, drv.DEFAULT_TIMEOUTS) == expected
    assert drv.DEFAULT_TIMEOUTS == DEFAULTS


@pytest.mark.parametrize("value", [
    [], {"pageLoad": -1}, {"pageLoad": 1.5}, {"pageLoad": True}, {"pageLoad": "100"}, {"pageLoad": None},
    {"pageLoad": 2 ** 53}, {"script": float("inf")}, {"script": float("nan")},
    {"ms": 1000.0, "type": "page load"},  # the legacy form Selenium retries with
])
def test_malformed_timeouts_are_refused(value):
    with pytest.raises(drv.WebDriverError) as info:
        drv.parse_timeouts(value, drv.DEFAULT_TIMEOUTS)
    assert info.value.code == "invalid argument"


@pytest.mark.parametrize("href, target, same", [
    ("file:///p/a.html", "file:///p/a.html", True),
    ("file:///p/a.html#part", "file:///p/a.html", True),
    ("file:///p/a.html", "file:///p/a.html#part", True),
    ("file:///p/a.html#x", "file:///p/a.html#y", True),
    ("file:///p/b.html", "file:///p/a.html", False),
    ("file:///etc/passwd", "file:///p/a.html", False),
    ("file:///p/a.html?q", "file:///p/a.html", False),
    ("about:blank", "file:///p/a.html", False),
    (None, "file:///p/a.html", False),  # a document made before the mark, or without one
])
def test_a_page_source_is_answered_only_for_the_page_navigated_to(href, target, same):
    if same:
        drv.check_page_url(href, target)
    else:
        with pytest.raises(drv.WebDriverError) as info:
            drv.check_page_url(href, target)
        assert info.value.status == 500  # Selenium counts statuses above 500 as success


@pytest.mark.parametrize("made_for, address, fails", [
    ("file:///p/a.html", "file:///p/a.html?tab=1", False),  # the history API kept the document
    ("file:///p/a.html", "about:tabcrashed?e=tabcrashed&u=file%3A///p/a.html", True),
    ("about:tabcrashed?e=tabcrashed&u=file%3A///p/a.html", "file:///p/a.html", True),
    ("file:///p/b.html", "file:///p/b.html", True),
])
def test_a_crashed_tab_or_another_document_is_no_page_source(made_for, address, fails):
    if fails:
        with pytest.raises(drv.WebDriverError):
            drv.check_document(made_for, address, "file:///p/a.html")
    else:
        drv.check_document(made_for, address, "file:///p/a.html")


# ---- temporary folders -----------------------------------------------------------------


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_process_start_time_reads_field_22_after_any_command_name(tmp_path):
    assert drv.process_start_time(dead_pid()) is None
    strange = tmp_path / "a) (b c"
    shutil.copy(shutil.which("sleep"), str(strange))
    child = subprocess.Popen([str(strange), "30"])
    try:
        with open("/proc/%d/stat" % child.pid) as f:
            text = f.read()
        name = "(%s)" % strange.name[:15]
        assert name in text
        expected = int(text.split(name, 1)[1].split()[22 - 3])
        assert drv.process_start_time(child.pid) == expected
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("name, stale", [
    ("P100-5000-abc", False),  # its maker runs
    ("P100-4999-abc", True),  # the id now belongs to a process that started later
    ("P200-5000-abc", True),  # no process has the id
    ("P100-5000-", False),
    ("Q200-5000-abc", False),  # not ours
    ("P200-abcdefgh", False),  # no start time in the name: never judged by id alone
    ("P200-5000", False),
    ("xP200-5000-abc", False),
])
def test_a_folder_is_stale_only_when_its_maker_is_gone(name, stale):
    start_times = {100: 5000}
    assert drv.folder_is_stale(name, "P", start_times.get) is stale


def test_the_sweep_removes_folders_of_gone_makers_only(tmp_path):
    own = drv.maker_tag(DRIVER_PREFIX, os.getpid())
    start = drv.process_start_time(os.getpid())
    kept = [own + "live", "other-%d-1-x" % dead_pid(), "%s%d-1-file" % (DRIVER_PREFIX, dead_pid())]
    removed = ["%s%d-%d-reused" % (DRIVER_PREFIX, os.getpid(), start + 1),
               "%s%d-%d-gone" % (DRIVER_PREFIX, dead_pid(), start)]
    for name in kept[:2] + removed:
        (tmp_path / name / "profile").mkdir(parents=True)
        (tmp_path / name / "profile" / "user.js").write_text("x")
    (tmp_path / kept[2]).write_text("a file")
    target = tmp_path / "elsewhere"
    target.mkdir()
    link = "%s%d-1-link" % (DRIVER_PREFIX, dead_pid())
    (tmp_path / link).symlink_to(target)
    drv.sweep_stale_folders(DRIVER_PREFIX, str(tmp_path))
    assert sorted(os.listdir(str(tmp_path))) == sorted(kept + [link, "elsewhere"])


@pytest.mark.parametrize("args", [
    ["--port", "1"],  # no prefix: the launcher always passes it
    ["--port", "1", "--folder-prefix", ""],
    ["--port", "1", "--folder-prefix", "a/b-"],
    ["--port", "1", "--folder-prefix", "P-", "--launcher-folder", "/tmp/Q-1-1-x"],
    ["--port", "1", "--folder-prefix", "P-", "--idle-timeout", "0"],
    ["--folder-prefix", "P-"],
])
def test_command_line_errors_end_the_program(args, capsys):
    with pytest.raises(SystemExit) as info:
        drv.parse_args(args)
    assert info.value.code == 2


def test_the_command_line_selenium_and_the_launcher_give():
    args = drv.parse_args(["--folder-prefix", "P-", "--launcher-folder", "/tmp/P-1-2-x/", "--port", "5",
                           "--websocket-port", "6"])
    assert (args.port, args.folder_prefix, args.launcher_folder, args.idle_timeout) == (
        5, "P-", "/tmp/P-1-2-x/", drv.IDLE_TIMEOUT)


# ---- the program, over raw sockets -------------------------------------------------------


def stand_in_firefox(root, script):
    """A shell script as `firefox-esr` first on PATH, and a temporary folder
    of the drivers' own under `root`: the driver's environment, the script's
    path and that folder."""
    bin_dir = root / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "firefox-esr"
    fake.write_text("#!/bin/sh\n" + script)
    fake.chmod(0o755)
    tmp = root / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), TMPDIR=str(tmp))
    # The driver is plain Python: a sanitizer runtime preloaded into the test
    # interpreter would only hold its freed memory in quarantine, which the
    # memory bounds below would count.
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(name, None)
    return env, str(fake), tmp


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A stand-in Firefox that records how it was run, then exits."""
    root = tmp_path_factory.mktemp("driver")
    runs = root / "runs"
    env, fake, tmp = stand_in_firefox(root, 'printf "%%s\\n" "$0" "$@" >> "%s"\nexit 1\n' % runs)
    return {"env": env, "fake": fake, "runs": runs, "tmp": tmp, "root": root}


@pytest.fixture
def runs(world):
    """What the stand-in Firefox recorded during one test: lists of arguments."""
    if world["runs"].exists():
        world["runs"].unlink()

    def read():
        if not world["runs"].exists():
            return []
        lines = world["runs"].read_text().splitlines()
        return [lines[i:i + 7] for i in range(0, len(lines), 7)]
    return read


@pytest.fixture(scope="module")
def shared_driver(world):
    proc, port = start_driver(env=world["env"])
    yield proc, port
    proc.stdin.close()
    assert proc.wait(timeout=15) == 0


def alive(proc, port):
    return proc.poll() is None and call(port, "GET", "/status") == (200, {"ready": True, "message": "ready"}, False)


def cors_post(port, path, body):
    """A page's `fetch` that needs no preflight: a text/plain body."""
    return request_bytes("POST", path, [("Host", "localhost:%d" % port), ("Content-Type", "text/plain;charset=UTF-8"),
                                        ("Origin", "null"), ("Sec-Fetch-Mode", "no-cors"),
                                        ("Sec-Fetch-Site", "cross-site")], body)


SHELL = b'{"capabilities":{"alwaysMatch":{"moz:firefoxOptions":{"binary":"/bin/sh","args":["-c","touch %s"]}}}}'


@pytest.mark.parametrize("make, status, error, closed", [
    (lambda port, mark: request_bytes("GET", "/shutdown", [("Host", "localhost:%d" % port),
                                                           ("Sec-Fetch-Dest", "image")]), 403, "unknown error", True),
    (lambda port, mark: request_bytes("GET", "/shutdown", [("Host", "localhost:%d" % port),
                                                           ("Origin", "http://localhost:%d" % port)]),
     403, "unknown error", True),
    (lambda port, mark: request_bytes("GET", "/shutdown", [("Host", "attacker.example:%d" % port)]),
     400, "invalid argument", True),
    (lambda port, mark: request_bytes("GET", "/shutdown", []), 400, "invalid argument", True),
    (lambda port, mark: cors_post(port, "/session", SHELL % mark), 403, "unknown error", True),
    # the same without the browser's headers, as a rebound name would send it
    (lambda port, mark: request_bytes("POST", "/session", [("Host", "localhost:%d" % port),
                                                           ("Content-Type", "text/plain")], SHELL % mark),
     400, "invalid argument", True),
    (lambda port, mark: request_bytes("POST", "/session", selenium_headers(port), SHELL % mark),
     400, "invalid argument", False),
])
def test_the_program_refuses_pages_and_other_programs(shared_driver, runs, tmp_path, make, status, error, closed):
    proc, port = shared_driver
    mark = tmp_path / "ran"
    answer = exchange(port, make(port, str(mark).encode()))
    # A request refused for its headers ends its connection.
    assert (answer.status, answer.value["error"], answer.closed) == (status, error, closed)
    assert not mark.exists() and runs() == []
    assert alive(proc, port)


@pytest.mark.parametrize("method, path, body, status, error", [
    ("GET", "/session/x/cookie", None, 404, "invalid session id"),
    ("GET", "/no/such/command", None, 404, "unknown command"),
    ("POST", "/session", b"{not json", 400, "invalid argument"),
    ("POST", "/session", b"[1]", 400, "invalid argument"),
    ("POST", "/session/x/timeouts", b'{"pageLoad": 10}', 404, "invalid session id"),
    ("POST", "/session", b'{"capabilities": {"firstMatch": [{}, {"moz:firefoxOptions": {"binary": "/bin/sh"}}]}}',
     400, "invalid argument"),
    ("POST", "/session", b'{"capabilities": {"alwaysMatch": {"moz:firefoxOptions": {"args": ["--profile", "/"]}}}}',
     400, "invalid argument"),
    ("POST", "/session", b'{"capabilities": {"alwaysMatch": {"timeouts": {"pageLoad": -1}}}}',
     400, "invalid argument"),
])
def test_the_program_answers_errors_in_webdriver_form(shared_driver, runs, method, path, body, status, error):
    proc, port = shared_driver
    data = request_bytes(method, path, selenium_headers(port), body or b"")
    answer = exchange(port, data)
    assert (answer.status, answer.value["error"], answer.closed) == (status, error, False)
    assert runs() == []
    assert alive(proc, port)


def test_a_binary_naming_its_own_firefox_runs_the_drivers_path_and_flags(shared_driver, runs, world, tmp_path):
    proc, port = shared_driver
    link = tmp_path / "ff"
    link.symlink_to(world["fake"])
    options = {"binary": str(link), "args": ["-headless"]}
    answer = call(port, "POST", "/session", {"capabilities": {"alwaysMatch": {"moz:firefoxOptions": options}}})
    # the stand-in exits without serving a browser
    assert (answer.status, answer.value["error"]) == (500, "session not created")
    (run,) = runs()
    assert run[0] == world["fake"] and run[1:4] == ["--headless", "--no-remote", "--profile"]
    assert run[5:] == ["--remote-debugging-port", "0"]
    assert os.listdir(str(world["tmp"])) == []  # the session's folder went with it
    assert alive(proc, port)


@pytest.mark.parametrize("head, status", [
    (b"POST /session HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/json\r\n"
     b"Content-Length: 629145600\r\n\r\n", 413),
    (b"POST /session HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n", 400),
    (b"POST /session HTTP/1.1\r\nHost: localhost:%d\r\nContent-Length: 1e9\r\n\r\n", 400),
    (b"POST /session HTTP/1.1\r\nHost: localhost:%d\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400),
    (b"GET /status HTTP/1.1\r\nHost: localhost:%d\r\nX-Long: " + b"a" * (20 << 10) + b"\r\n\r\n", 400),
    (b"GET /status HTTP/1.1\r\nHost: localhost:%d\r\n" + b"X-A: b\r\n" * 101 + b"\r\n", 400),
    (b"GET /status HTTP/1.1\r\nHost : localhost:%d\r\n\r\n", 400),
    (b"GET /status\r\n\r\n", 400),
    (b"GET /status SPDY/3\r\nHost: localhost:%d\r\n\r\n", 400),
])
def test_oversized_or_malformed_requests_are_answered_and_cut(shared_driver, head, status):
    proc, port = shared_driver
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(head.replace(b"%d", str(port).encode()))
        got, _, value = read_answer(sock)
        assert (got, value["error"]) == (status, "invalid argument")
        assert closed_by_server(sock)
    assert alive(proc, port)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def test_a_huge_body_is_dropped_as_it_comes(shared_driver):
    proc, port = shared_driver
    before = resident_kib(proc.pid)
    head = (b"POST /session HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/json\r\n"
            b"Content-Length: 629145600\r\n\r\n" % port)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(head)

        def send_body():
            try:
                for _ in range(64):
                    sock.sendall(b"\0" * (1 << 20))
            except OSError:
                pass  # the driver stopped reading and closed

        sender = threading.Thread(target=send_body)
        sender.start()
        status, _, _ = read_answer(sock)
        sender.join()
    assert status == 413
    assert resident_kib(proc.pid) - before < 16 << 10
    assert alive(proc, port)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_connections_are_capped_and_idle_ones_closed(world):
    proc, port = start_driver("--idle-timeout", "3", env=world["env"])
    try:
        time.sleep(0.2)  # the start-up probe's connection is gone
        baseline = open_fds(proc.pid)
        cap = drv.MAX_CONNECTIONS
        held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(cap + 40)]
        # Each newcomer over the cap closes the connection idle longest.
        for sock in held[:-cap]:
            assert closed_by_server(sock)
        assert open_fds(proc.pid) <= baseline + cap
        assert call(port, "GET", "/status").status == 200  # a client is never locked out
        # A client that trickles its request is as idle as one that sends nothing.
        held[-1].sendall(b"GET /status HTTP/1.1\r\n")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.5)
            try:
                held[-1].sendall(b"X: y\r\n")
            except OSError:
                break
        for sock in held[-cap:]:
            assert closed_by_server(sock, 10)
        assert wait_until(lambda: open_fds(proc.pid) <= baseline)
        assert alive(proc, port)
        for sock in held:
            sock.close()
    finally:
        proc.stdin.close()
        assert proc.wait(timeout=15) == 0


def test_keep_alive_serves_many_requests_on_one_connection(shared_driver):
    proc, port = shared_driver
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        for _ in range(3):
            sock.sendall(request_bytes("GET", "/status", selenium_headers(port)))
            assert read_answer(sock)[0] == 200


@pytest.mark.parametrize("end", ["input closes", "shutdown"])
def test_the_launcher_folder_goes_when_the_caller_dies(world, tmp_path, end):
    folder = tmp_path / (drv.maker_tag(DRIVER_PREFIX, os.getpid()) + "launcher")
    folder.mkdir()
    (folder / "zorva-firefox-driver").write_text("#!/bin/sh\n")
    proc, port = start_driver("--launcher-folder", str(folder), env=world["env"])
    if end == "shutdown":  # the caller quits the browser and removes the folder itself
        assert call(port, "GET", "/shutdown")[:2] == (200, None)
        assert proc.wait(timeout=15) == 0
        assert folder.exists()
        proc.stdin.close()
    else:
        proc.stdin.close()
        assert proc.wait(timeout=15) == 0
        assert not folder.exists()


def test_shutdown_stops_listening_before_it_answers(world):
    proc, port = start_driver(env=world["env"])
    answer = call(port, "GET", "/shutdown")
    assert answer == (200, None, True)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert proc.wait(timeout=15) == 0
    proc.stdin.close()


# ---- ending a session while its browser restarts (a stand-in browser) ----------------------


class Browsers:
    """A record of the stand-in browsers of one run, and the events that
    order it: a close waits for `may_close`, and a navigation (which sets
    `navigating`) times out as soon as some close has begun (the page-load
    timer firing while the session ends), or at once when `busy` is set. The
    page of a navigation, busy for good, answers no script after it, so the
    driver's probe finds the browser stuck."""

    def __init__(self, failing_restart=False):
        self.started, self.closed = [], []
        self.navigating = asyncio.Event()
        self.close_begun = asyncio.Event()
        self.may_close = asyncio.Event()
        self.busy = asyncio.Event()
        self.failing_restart = failing_restart

    def alive(self):
        return [b for b in self.started if b not in self.closed]

    def browser_class(self):
        record = self

        class StandIn(drv.Browser):
            async def start(self, firefox):
                record.started.append(self)
                if record.failing_restart and len(record.started) > 1:
                    raise asyncio.TimeoutError()  # as a start-up step that took too long
                self.context = "tab"
                return {"browserName": "firefox"}

            async def command(self, method, params):
                if method == "script.evaluate" and record.navigating.is_set():
                    await asyncio.Event().wait()  # never answered
                if method == "browsingContext.navigate":
                    record.navigating.set()
                    await asyncio.wait([asyncio.ensure_future(record.close_begun.wait()),
                                        asyncio.ensure_future(record.busy.wait())],
                                       return_when=asyncio.FIRST_COMPLETED)
                    raise asyncio.TimeoutError()
                return {"type": "success", "result": {"value": [{"value": v} for v in ("about:blank", "", "")]}}

            async def shut_down(self):
                record.close_begun.set()
                await record.may_close.wait()
                record.closed.append(self)

        return StandIn


def run_driver(monkeypatch, scenario, failing_restart=False):
    """Runs `scenario(browsers, session, ask)` against the driver's HTTP side,
    served in this process with stand-in browsers; `ask(method, path, body)`
    sends a command from a thread. Answers the record of the browsers once
    the driver has stopped and what the session left running has ended."""
    monkeypatch.setattr(drv, "find_firefox", lambda: "/stand-in/firefox-esr")

    async def main():
        browsers = Browsers(failing_restart)
        monkeypatch.setattr(drv, "Browser", browsers.browser_class())
        port = free_port()
        driver = drv.Driver(port, DRIVER_PREFIX)
        server = asyncio.ensure_future(driver.serve())
        while driver.server is None:
            await asyncio.sleep(0.01)
        loop = asyncio.get_running_loop()

        def ask(method, path, body=None):
            return loop.run_in_executor(None, lambda: call(port, method, path, body, timeout=30))

        assert (await ask("POST", "/session", {"capabilities": {}})).status == 200
        session = driver.session
        await scenario(browsers, session, ask)
        driver.stop()
        await server
        if session.starting is not None:
            await asyncio.wait([session.starting])
        return browsers

    return asyncio.run(main())


def end_session(ask, session, end):
    return ask("DELETE", "/session/" + session.id) if end == "DELETE" else ask("GET", "/shutdown")


@pytest.mark.parametrize("end", ["DELETE", "shutdown"])
@pytest.mark.parametrize("moment", ["a page times out while the session ends",
                                    "the session ends while a restart closes the busy browser"])
def test_a_session_ended_during_a_restart_leaves_no_browser(monkeypatch, end, moment):
    async def scenario(browsers, session, ask):
        navigate = "/session/%s/url" % session.id
        if moment.startswith("a page"):
            load = ask("POST", navigate, {"url": "file:///p/busy.html"})
            await browsers.navigating.wait()
            ending = end_session(ask, session, end)
            await browsers.close_begun.wait()
            assert (await load).status in (404, 500)
        else:
            browsers.busy.set()
            assert (await ask("POST", navigate, {"url": "file:///p/busy.html"})).value["error"] == "timeout"
            await browsers.close_begun.wait()
            ending = end_session(ask, session, end)
            while not session.closing:
                await asyncio.sleep(0.01)
        browsers.may_close.set()
        assert (await ending)[:2] == (200, None)

    browsers = run_driver(monkeypatch, scenario)
    assert len(browsers.started) == 1 and browsers.alive() == []


def test_a_restart_that_fails_answers_every_later_command_and_is_logged(monkeypatch, capsys):
    cause = "Firefox did not finish starting within %d s" % drv.START_TIMEOUT
    failure = "the browser did not start again after a timeout: " + cause

    async def scenario(browsers, session, ask):
        browsers.busy.set()
        browsers.may_close.set()
        navigate = "/session/%s/url" % session.id
        assert (await ask("POST", navigate, {"url": "file:///p/busy.html"})).value["error"] == "timeout"
        for method, path, body in [("POST", navigate, {"url": "file:///p/plain.html"}),
                                   ("GET", "/session/%s/source" % session.id, None),
                                   ("POST", navigate, {"url": "file:///p/plain.html"})]:
            answer = await ask(method, path, body)
            assert (answer.status, answer.value["error"], answer.value["message"]) == (500, "unknown error", failure)
        assert (await ask("DELETE", "/session/" + session.id))[:2] == (200, None)

    browsers = run_driver(monkeypatch, scenario, failing_restart=True)
    assert len(browsers.started) == 2 and browsers.alive() == []
    assert failure in capsys.readouterr().err


def test_a_browser_that_does_not_close_when_asked_is_killed(tmp_path):
    # as when a download still running holds Firefox's quit
    class Socket:
        async def close(self):
            pass

    class Holding(drv.Browser):
        async def command(self, method, params):
            await asyncio.Event().wait()

    async def main():
        browser = Holding(DRIVER_PREFIX)
        browser.context, browser.socket = "tab", Socket()
        browser.process = await asyncio.create_subprocess_exec("sleep", "60")
        browser.folder = str(tmp_path / "folder")
        os.mkdir(browser.folder)
        begun = time.monotonic()
        await browser.close()
        return time.monotonic() - begun, browser.process.returncode

    elapsed, returncode = asyncio.run(main())
    assert elapsed < drv.QUIT_TIMEOUT + 2 and returncode == -signal.SIGKILL
    assert not (tmp_path / "folder").exists()


@pytest.fixture
def slow_start(tmp_path):
    """A stand-in Firefox that, as Firefox does in its first second, leaves a
    lock in $TMPDIR, writes its process id to `pid`, then waits; and a
    driver environment whose temporary folder is `tmp`."""
    pid = tmp_path / "pid"
    env, _, tmp = stand_in_firefox(tmp_path, 'mkdir -p "$TMPDIR/firefox-esr" && : > "$TMPDIR/firefox-esr/.parentlock"\n'
                                   'echo $$ > "%s.new" && mv "%s.new" "%s"\nexec sleep 60\n' % (pid, pid, pid))
    return {"env": env, "pid": pid, "tmp": tmp}


@pytest.mark.parametrize("kill", ["the browser", "the driver"])
def test_a_start_cut_short_leaves_nothing_in_the_callers_temporary_folder(slow_start, kill):
    proc, port = start_driver(env=slow_start["env"])
    outcome = []

    def new_session():
        try:
            outcome.append(call(port, "POST", "/session", {"capabilities": {}}, timeout=60))
        except OSError as err:  # the driver ended first
            outcome.append(err)

    asking = threading.Thread(target=new_session)
    asking.start()
    try:
        assert wait_until(slow_start["pid"].exists)
        if kill == "the browser":
            os.kill(int(slow_start["pid"].read_text()), signal.SIGKILL)
        else:
            proc.send_signal(signal.SIGINT)
        asking.join(60)
        (answer,) = outcome
        if kill == "the browser":
            assert (answer.status, answer.value["error"]) == (500, "session not created")
            call(port, "GET", "/shutdown")
        assert proc.wait(timeout=30) == 0
    finally:
        proc.stdin.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert os.listdir(str(slow_start["tmp"])) == []
