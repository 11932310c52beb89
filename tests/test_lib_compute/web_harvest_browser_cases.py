"""Rendering with the real headless Firefox and the bundled driver.

Run by test_web_harvest_browser.py inside a network namespace that has only
loopback, so nothing here can reach another machine."""
import gc
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest

from web_harvest_support import load_web_harvest

wh = load_web_harvest()

# Selenium 4.8 notes that `headless` and `executable_path` are on their way out;
# they are the calls the module makes.
pytestmark = pytest.mark.filterwarnings("ignore:.*deprecated.*:DeprecationWarning")

TAG = "zorva-firefox-driver-"
DRIVER = os.path.join(os.path.dirname(wh.__file__), "drivers", "zorva-firefox-driver.py")

SCRIPTED = """<!DOCTYPE html>
<html><head><title>t</title></head><body><a href="static.html">static</a>
<script>
window.addEventListener("load", function () {
  var a = document.createElement("a"); a.href = "on-load.html"; document.body.appendChild(a);
  setTimeout(function () {
    var b = document.createElement("a"); b.href = "after-300ms.html"; document.body.appendChild(b);
  }, 300);
});
</script></body></html>"""


def our_processes():
    """Command lines of live processes that belong to a driver or its Firefox
    (their command lines name a driver folder in this run's temporary folder)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if os.path.join(tempfile.gettempdir(), TAG) in cmdline and state != "Z":
            found.append(cmdline)
    return found


def our_folders():
    return sorted(n for n in os.listdir(tempfile.gettempdir()) if n.startswith(TAG))


def wait_until(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


@pytest.fixture(autouse=True)
def clean_afterwards(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # Selenium writes geckodriver.log here
    before = our_folders()
    yield
    assert wait_until(lambda: not our_processes()), our_processes()
    assert our_folders() == before


def test_renders_pages_and_their_script_links(tmp_path, capsys):
    scripted = tmp_path / "scripted.html"
    scripted.write_text(SCRIPTED)
    plain = tmp_path / "plain.html"
    plain.write_text("<p>plain &amp; simple<br><a href='x?a=1&amp;b=2'>x</a><!-- note --></p>")
    missing = tmp_path / "missing.html"
    never = tmp_path / "never.html"
    never.write_text("<a href=never></a>")
    outs = [tmp_path / ("out%d.html" % i) for i in range(3)]

    sources = [str(scripted), str(missing), str(plain), str(never)]
    assert wh.eval_html_srcs(sources, [str(p) for p in outs]) is None

    assert capsys.readouterr().out == "".join("file://%s\n" % s for s in sources[:3])
    rendered = outs[0].read_text()
    assert rendered.startswith("<html><head><title>t</title></head>")
    assert wh.select_links(rendered) == ["static.html", "on-load.html", "after-300ms.html"]
    assert not outs[1].exists()
    assert outs[2].read_text() == (
        '<html><head></head><body><p>plain &amp; simple<br><a href="x?a=1&amp;b=2">x</a>'
        "<!-- note --></p></body></html>")


def test_a_page_over_one_mebibyte_comes_back_whole(tmp_path):
    filler = "<p>" + "y" * 1000 + "</p>\n"
    body = filler * 1500 + "<a href=last></a>"
    page = tmp_path / "big.html"
    page.write_text("<html><head></head><body>%s</body></html>" % body)
    out = tmp_path / "big.out"
    rel = os.path.relpath(page)  # a relative path is loaded from the working directory
    wh.eval_html_srcs([rel, str(page)], [str(out), str(tmp_path / "again.out")], time_sleep=0)
    source = out.read_text()
    assert len(source) > 1 << 20
    assert source == page.read_text().replace("<a href=last>", '<a href="last">').rstrip()
    assert (tmp_path / "again.out").read_text() == source


def test_a_browser_that_cannot_start_raises_and_leaves_nothing(tmp_path, monkeypatch, capsys):
    from selenium.common.exceptions import SessionNotCreatedException

    monkeypatch.setenv("PATH", str(tmp_path))  # the driver finds no Firefox
    with pytest.raises(SessionNotCreatedException):
        wh.eval_html_srcs([str(tmp_path / "a.html")], [str(tmp_path / "a.out")])
    assert capsys.readouterr().out == ""
    gc.collect()  # Selenium stops a driver whose session never started when it is collected


def sanitizer_preload():
    """The preload of the sanitizer test pass, or None where g++ has no ASan runtime."""
    try:
        libs = [subprocess.run(["g++", "-print-file-name=" + name], capture_output=True,
                               text=True).stdout.strip() for name in ("libasan.so", "libstdc++.so")]
    except OSError:
        return None
    return " ".join(libs) if all(os.path.isabs(lib) for lib in libs) else None


def test_firefox_runs_without_the_callers_sanitizer_preload(tmp_path, monkeypatch):
    # Selenium hands its environment to the driver; Firefox crashes at start-up
    # under this preload unless the driver removes it.
    preload = os.environ.get("LD_PRELOAD") or sanitizer_preload()
    if preload is None:
        pytest.skip("no sanitizer runtime to preload")
    monkeypatch.setenv("LD_PRELOAD", preload)
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=0")
    page = tmp_path / "p.html"
    page.write_text("<a href=ok></a>")
    wh.eval_html_srcs([str(page)], [str(tmp_path / "p.out")], 0)
    assert wh.select_links((tmp_path / "p.out").read_text()) == ["ok"]


# ---- the driver program on its own ----------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_driver():
    port = free_port()
    proc = subprocess.Popen([sys.executable, DRIVER, "--port", str(port), "--websocket-port", "1"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    assert wait_until(up), "driver did not start"
    return proc, "http://127.0.0.1:%d" % port


def request(url, method="GET", body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


def raw_request(url, method, path, body):
    req = urllib.request.Request(url + path, data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


@pytest.mark.parametrize("method, path, body, status, error", [
    ("GET", "/session/x/cookie", None, 404, "invalid session id"),
    ("GET", "/no/such/command", None, 404, "unknown command"),
    ("POST", "/session", b"{not json", 400, "invalid argument"),
    ("POST", "/session", b"[1]", 400, "invalid argument"),
])
def test_the_driver_answers_errors_in_webdriver_form(method, path, body, status, error):
    driver, url = start_driver()
    try:
        answer = raw_request(url, method, path, body)
        assert answer[0] == status and answer[1]["value"]["error"] == error
        assert request(url + "/status")[1]["value"]["ready"] is True
    finally:
        driver.stdin.close()
        assert driver.wait(timeout=15) == 0


def test_a_killed_driver_takes_firefox_along_and_the_next_one_sweeps(tmp_path):
    first, url = start_driver()
    status, answer = request(url + "/session", "POST", {"capabilities": {"alwaysMatch": {}}})
    assert status == 200 and answer["value"]["capabilities"]["browserName"] == "firefox"
    folder = next(n for n in our_folders() if n.startswith("%s%d-" % (TAG, first.pid)))
    assert request(url + "/session/nope/source")[1]["value"]["error"] == "invalid session id"
    assert our_processes()  # the browser is seen, so its absence below means something

    first.kill()
    first.wait()
    first.stdin.close()
    assert wait_until(lambda: not our_processes()), our_processes()
    assert folder in our_folders()  # left behind by the killed driver

    second, _ = start_driver()
    try:
        assert folder not in our_folders()
    finally:
        second.stdin.close()  # as when the process that started it dies
        assert second.wait(timeout=15) == 0


def test_the_driver_ends_its_session_when_its_input_closes():
    driver, url = start_driver()
    assert request(url + "/session", "POST", {"capabilities": {}})[0] == 200
    assert [n for n in our_folders() if n.startswith("%s%d-" % (TAG, driver.pid))]
    driver.stdin.close()
    assert driver.wait(timeout=30) == 0


def test_sigterm_ends_the_driver_and_its_session():
    driver, url = start_driver()
    assert request(url + "/session", "POST", {"capabilities": {}})[0] == 200
    driver.send_signal(signal.SIGTERM)
    assert driver.wait(timeout=30) == 0
    driver.stdin.close()
