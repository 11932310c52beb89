"""Rendering with the real headless Firefox and the bundled driver.

Run by test_web_harvest_browser.py inside a network namespace that has only
loopback, so nothing here can reach another machine."""
import gc
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from web_harvest_support import (DRIVER_PREFIX, LocalServer, call, load_driver_program, load_web_harvest,
                                 start_driver, wait_until)

wh = load_web_harvest()

# Selenium 4.8 notes that `headless` and `executable_path` are on their way out;
# they are the calls the module makes.
pytestmark = pytest.mark.filterwarnings("ignore:.*deprecated.*:DeprecationWarning")

TAG = DRIVER_PREFIX
DRIVER = load_driver_program().__file__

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
    """The live processes that belong to a driver or its Firefox, by process
    id with their command lines: a command line or an environment variable
    names a driver folder in this run's temporary folder (Firefox's content
    processes name none on their command line, but all have its HOME)."""
    folder = os.path.join(tempfile.gettempdir(), TAG).encode()
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as f:
                values = [v.partition(b"=")[2] for v in f.read().split(b"\0")]
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and (any(folder in arg for arg in cmdline) or any(v.startswith(folder) for v in values)):
            found[int(pid)] = b" ".join(cmdline).decode("utf-8", "replace")
    return found


def our_folders():
    return sorted(n for n in os.listdir(tempfile.gettempdir()) if n.startswith(TAG))


@pytest.fixture(autouse=True)
def clean_afterwards(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # Selenium writes geckodriver.log here
    before = our_folders()
    yield
    assert wait_until(lambda: not our_processes()), our_processes()
    assert our_folders() == before


def test_a_process_is_ours_by_its_environment_alone(tmp_path):
    folder = tempfile.mkdtemp(prefix=TAG, dir=tempfile.gettempdir())
    env = dict(os.environ, HOME=os.path.join(folder, "home"))
    stranger = subprocess.Popen(["sleep", "60"], env=env, cwd=str(tmp_path))
    try:
        assert wait_until(lambda: stranger.pid in our_processes())
    finally:
        stranger.kill()
        stranger.wait()
        shutil.rmtree(folder)


def test_renders_pages_and_their_script_links(tmp_path, capsys):
    scripted = tmp_path / "scripted.html"
    scripted.write_text(SCRIPTED)
    plain = tmp_path / "plain.html"
    plain.write_text("<p>plain &amp; simple<br><a href='x?a=1&amp;b=2'>x</a><!-- note --></p>")
    missing = tmp_path / "missing.html"
    never = tmp_path / "never.html"
    never.write_text("<a href=never></a>")
    # Pages that move the tab elsewhere: to a local file they may not read,
    # and to a sibling. The driver answers no page source for either.
    secret = tmp_path / "secret.txt"
    secret.write_text("the secret")
    jump = tmp_path / "jump.html"
    jump.write_text("<script>location.href = %r</script><p>jump</p>" % secret.as_uri())
    moving = tmp_path / "moving.html"
    moving.write_text("<meta http-equiv=refresh content='0;url=plain.html'><p>moving</p>")
    outs = [tmp_path / ("out%d.html" % i) for i in range(5)]

    sources = [str(scripted), str(missing), str(jump), str(moving), str(plain), str(never)]
    assert wh.eval_html_srcs(sources, [str(p) for p in outs]) is None

    assert capsys.readouterr().out == "".join("file://%s\n" % s for s in sources[:5])
    rendered = outs[0].read_text()
    assert rendered.startswith("<html><head><title>t</title></head>")
    assert wh.select_links(rendered) == ["static.html", "on-load.html", "after-300ms.html"]
    assert [p.exists() for p in outs] == [True, False, False, False, True]
    assert outs[4].read_text() == (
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


# Pages whose script never yields: it keeps Firefox's content process busy
# for good, while the page loads or from a timer started once it has loaded.
BUSY_LOADING = "<p>busy</p><script>while (true) {}</script>"
BUSY_AFTER_LOAD = """<p>busy later</p><script>
window.addEventListener("load", function () { setTimeout(function () { while (true) {} }, 100); });
</script>"""


def write_pages(folder, pages):
    """Writes each page as <name>.html; answers the sources and output paths."""
    for name, text in pages.items():
        (folder / (name + ".html")).write_text(text)
    return ([str(folder / (name + ".html")) for name in pages], [str(folder / (name + ".out")) for name in pages])


def render_in_child(sources, outs, *args):
    """eval_html_srcs in a child process, its output unbuffered, so that a
    test can act on each printed URL and end a stalled render (its driver and
    browser go with it)."""
    script = ("import sys; from lib_compute import web_harvest as wh; n = (len(sys.argv) - 1) // 2; "
              "wh.eval_html_srcs(sys.argv[1:n + 1], sys.argv[n + 1:2 * n + 1], %s)" % ", ".join(map(repr, args)))
    return subprocess.Popen([sys.executable, "-u", "-W", "ignore", "-c", script] + sources + outs,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def finish(caller, seconds):
    try:
        output, _ = caller.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        caller.kill()
        output, _ = caller.communicate()
    return output.decode("utf-8", "replace")


def descendants(pid):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def test_a_crashed_tab_is_skipped_and_the_next_page_renders(tmp_path):
    # The content process of a page dies (as under the out-of-memory killer)
    # while the render waits on it: the browser's crash page is no page.
    sources, outs = write_pages(tmp_path, {"a": "<a href=a></a>", "b": "<a href=b></a>", "c": "<a href=c></a>"})
    caller = render_in_child(sources, outs, 5)
    try:
        for line in iter(caller.stdout.readline, b""):
            if line.decode().strip() == "file://" + sources[1]:
                break
        time.sleep(1)  # b has loaded and the render waits, 4 s more
        victims = [pid for pid in descendants(caller.pid) if process_name(pid) == "file:// Content"]
        assert len(victims) == 1, [process_name(pid) for pid in descendants(caller.pid)]
        os.kill(victims[0], signal.SIGKILL)
    finally:
        output = finish(caller, 60)
    assert caller.returncode == 0, output
    assert [os.path.exists(p) for p in outs] == [True, False, True], [open(p).read()[:200] for p in outs
                                                                      if os.path.exists(p)]
    assert [wh.select_links(open(p).read()) for p in (outs[0], outs[2])] == [["a"], ["c"]]


def test_busy_pages_cost_only_their_own_timeout(tmp_path):
    # With the defaults the busy page costs its 30 s page-source timeout; a
    # browser left busy would make each later page wait out the 300 s
    # page-load timeout. The render runs in a child process, so that a stalled
    # one is ended (its driver and browser with it) and the test fails early.
    pages = {"plain1": "<a href=one></a>", "busy": BUSY_AFTER_LOAD, "plain2": "<a href=two></a>",
             "plain3": "<a href=three></a>"}
    for name, text in pages.items():
        (tmp_path / (name + ".html")).write_text(text)
    sources = [str(tmp_path / (name + ".html")) for name in pages]
    outs = [str(tmp_path / (name + ".out")) for name in pages]
    script = "import sys; from lib_compute import web_harvest as wh; wh.eval_html_srcs(sys.argv[1:5], sys.argv[5:])"
    caller = subprocess.Popen([sys.executable, "-W", "ignore", "-c", script] + sources + outs,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    started = time.monotonic()
    try:
        output, _ = caller.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        caller.kill()
        output, _ = caller.communicate()
    elapsed = time.monotonic() - started
    assert caller.returncode == 0 and elapsed < 90, (elapsed, output)
    assert output.decode() == "".join("file://%s\n" % s for s in sources)
    assert [os.path.exists(p) for p in outs] == [True, False, True, True]
    assert [wh.select_links(open(p).read()) for p in outs[2:]] == [["two"], ["three"]]


def test_pages_that_rewrite_their_address_render_and_pages_that_move_do_not(tmp_path):
    sources, outs = write_pages(tmp_path, {
        "replace": "<a href=r></a><script>history.replaceState(null, '', location.pathname + '?tab=1')</script>",
        "push": "<a href=p></a><script>addEventListener('load', function () {"
                " history.pushState(null, '', location.pathname + '?tab=2'); })</script>",
        "moves": "<a href=m></a><script>addEventListener('load', function () {"
                 " setTimeout(function () { location.href = 'plain.html'; }, 100); })</script>",
        "plain": "<a href=plain></a>",
    })
    wh.eval_html_srcs(sources, outs, 0.5)
    assert [os.path.exists(p) for p in outs] == [True, True, False, True]
    assert [wh.select_links(open(outs[i]).read()) for i in (0, 1)] == [["r"], ["p"]]


# Pages busy on leaving: each handler runs when the next navigation starts.
BUSY_ON_LEAVING = "<a href=%s></a><script>addEventListener(%r, function () { while (true) {} })</script>"


DIALOGS = {
    "alert": "<a href=alert></a><script>alert('hello')</script>",
    "confirm": "<a href=confirm></a><script>document.title = String(confirm('sure?'))</script>",
    "prompt": "<a href=prompt></a><script>document.title = String(prompt('name?', 'x'))</script>",
    "print": "<a href=print></a><script>addEventListener('load', function () { window.print(); })</script>",
    "confirm-leaving": "<a href=confirm-leaving></a><script>addEventListener('beforeunload', function (e) {"
                       " e.preventDefault(); e.returnValue = 'stay'; })</script>",
    "plain": "<a href=plain></a>",
}


def test_pages_busy_on_leaving_or_opening_dialogs_cost_only_themselves(tmp_path):
    # One call with today's defaults: a 300 s page-load timeout, which the
    # page after one busy on leaving would wait out, as would a dialog or a
    # print left unanswered.
    pages = {}
    for event in ("pagehide", "unload", "beforeunload"):
        pages[event] = BUSY_ON_LEAVING % (event, event)
        pages["after-" + event] = "<a href=after-%s></a>" % event
    pages.update(DIALOGS)
    sources, outs = write_pages(tmp_path, pages)
    caller = render_in_child(sources, outs, 0.2)
    output = finish(caller, 120)
    assert caller.returncode == 0, output
    rendered = {name: open(p).read() if os.path.exists(p) else None for name, p in zip(pages, outs)}
    assert {name: wh.select_links(page) if page else None for name, page in rendered.items()} == {
        name: [name] for name in pages}
    # dismissed: confirm answers false, prompt null
    assert "<title>false</title>" in rendered["confirm"] and "<title>null</title>" in rendered["prompt"]
    # nothing printed into the working directory (the autouse fixture checks the temporary folder)
    assert sorted(os.listdir(str(tmp_path))) == sorted([os.path.basename(p) for p in sources + outs]
                                                       + ["geckodriver.log"])


# Pages whose scripts misbehave against the pages after them, each with the
# files it needs beside it. Every page after one of them must be written.
MISBEHAVING = [
    # a popup that moves the tab elsewhere, again and again
    ("popup-moves-the-tab", "<script>window.open('pop-moves.html')</script>",
     {"pop-moves": "<script>setInterval(function () {"
                   " try { opener.location = 'nowhere.html'; } catch (e) {} }, 300)</script>"}),
    # popups busy for good (their process is the tab's too): soon, or once closed
    ("popup-busy-soon", "<script>window.open('pop-busy-soon.html')</script>",
     {"pop-busy-soon": "<script>setTimeout(function () { while (true) {} }, 900)</script>"}),
    ("popup-busy-on-leaving", "<script>window.open('pop-busy.html')</script>",
     {"pop-busy": "<script>addEventListener('pagehide', function () { while (true) {} })</script>"}),
    # a page that closes its own tab
    ("closes-its-tab", "<script>onload = function () { setTimeout(function () { window.close(); }, 100); }"
                       "</script>", {}),
    # a page that navigates again each time it is left, aborting the next navigation
    ("navigates-on-leaving", "<script>onbeforeunload = function () {"
                             " setTimeout(function () { location.href = 'nowhere.html'; }, 0); }</script>", {}),
] + [
    # pages that reload themselves for good: the next navigation can meet a reload under way
    ("refreshes-%d" % i, '<meta http-equiv="refresh" content="0">', {}) for i in range(15)
] + [
    # a page busy on leaving that has given itself the next page's address
    ("takes-the-next-address", "<script>history.replaceState(null, '', 'after-takes-the-next-address.html');"
                               " addEventListener('pagehide', function () { while (true) {} })</script>", {}),
    # the same page busy on leaving twice in a row
    ("busy-on-leaving", BUSY_ON_LEAVING % ("busy-on-leaving", "pagehide"), {}),
    ("busy-on-leaving", BUSY_ON_LEAVING % ("busy-on-leaving", "pagehide"), {}),
    # a document holding a lone surrogate, as a script cutting text through an emoji makes
    ("lone-surrogate", "<body><script>document.body.append('x\\ud800y')</script>", {}),
]


def test_no_page_decides_the_fate_of_the_pages_after_it(tmp_path):
    # The defaults' 300 s page-load timeout: a page left to wait for what the
    # one before left behind would stall the call.
    pages, sources = {}, []
    names = [name for name, _, _ in MISBEHAVING]
    for i, (name, text, files) in enumerate(MISBEHAVING):
        pages.update(files)
        pages[name] = text
        pages["after-" + name] = "<a href=after-%s></a>" % name
        sources.append(name)
        if names[i + 1:i + 2] != [name]:
            sources.append("after-" + name)
    write_pages(tmp_path, pages)
    outs = [str(tmp_path / ("%d.out" % i)) for i in range(len(sources))]
    caller = render_in_child([str(tmp_path / (s + ".html")) for s in sources], outs, 0.3)
    output = finish(caller, 150)
    assert caller.returncode == 0, output
    written = {s: wh.select_links(open(o).read()) if os.path.exists(o) else None
               for s, o in zip(sources, outs) if s.startswith("after-")}
    assert written == {s: [s] for s in written}, output
    repeated = sources.index("busy-on-leaving") + 1
    assert wh.select_links(open(outs[repeated]).read()) == ["busy-on-leaving"]
    # each lone surrogate becomes one replacement character
    assert "</script>x\ufffdy</body>" in open(outs[sources.index("lone-surrogate")], encoding="utf-8").read()


def test_a_tab_crashed_while_loading_or_a_busy_frame_left_behind_costs_no_later_page(tmp_path):
    # A direct client with a short page-load timeout: what a page leaves
    # behind would cost each later page that timeout, and lose it.
    server = LocalServer(stall=120, html={
        "busy": "<p>framed</p><script>onload = function () {"
                " setTimeout(function () { while (true) {} }, 200); }</script>",
        "plain": "<p>framed too</p>"})
    frame = "<a href=%s></a><iframe src='" + server.url.replace("127.0.0.1", "localhost") + "/html/%s'></iframe>"
    _, _ = write_pages(tmp_path, {
        "a": "<a href=a></a>", "b": "<a href=b></a>", "c": "<a href=c></a>",
        "loading": "<p>loading</p><img src='%s/stall'>" % server.url,
        "frames-busy": frame % ("frames-busy", "busy"), "frames-same-site": frame % ("frames-same-site", "plain")})
    driver, port = start_driver()
    try:
        answer = call(port, "POST", "/session", {"capabilities": {"alwaysMatch": {"timeouts": {"pageLoad": 20000}}}},
                      timeout=60)
        session = answer.value["sessionId"]

        def render(name, seconds=0):
            url = (tmp_path / (name + ".html")).as_uri()
            loaded = call(port, "POST", "/session/%s/url" % session, {"url": url}, timeout=60).status == 200
            time.sleep(seconds)
            source = call(port, "GET", "/session/%s/source" % session, timeout=60)
            return wh.select_links(source.value) if loaded and source.status == 200 else None

        assert render("a") == ["a"]
        # the tab's content process killed 1 s into a load (as the out-of-memory killer does)
        killer = threading.Timer(1, lambda: [os.kill(pid, signal.SIGKILL) for pid in descendants(driver.pid)
                                             if process_name(pid) == "file:// Content"])
        killer.start()
        render("loading")
        killer.join()
        assert render("b") == ["b"]
        # a frame of another site, busy for good after its page has gone
        assert render("frames-busy", 0.5) == ["frames-busy"]
        assert render("frames-same-site") == ["frames-same-site"]
        assert render("c") == ["c"]
        # Firefox itself ended mid-session: the next page loads in a fresh one
        with open("/proc/%d/task/%d/children" % (driver.pid, driver.pid)) as f:
            firefox = [int(pid) for pid in f.read().split()]
        assert len(firefox) == 1, [process_name(pid) for pid in firefox]
        os.kill(firefox[0], signal.SIGKILL)
        assert render("a") == ["a"]
    finally:
        driver.stdin.close()
        assert driver.wait(timeout=30) == 0
        server.close()


# ---- the driver program on its own ----------------------------------------------------


def own_launcher(tmp_path, *args):
    """A launcher of the bundled driver with extra options, for Selenium."""
    path = tmp_path / "launcher"
    path.write_text('#!/bin/sh\nexec "%s" "%s" --folder-prefix %s %s "$@"\n'
                    % (sys.executable, DRIVER, TAG, " ".join(args)))
    path.chmod(0o700)
    return str(path)


def stalling_page(tmp_path, server):
    """A page whose script never finishes loading (until the server closes)."""
    page = tmp_path / "stall.html"
    page.write_text("<p>loading</p><script src='%s/stall'></script>" % server.url)
    return page


# A page that asks the driver to shut down and to load a local file, through
# every kind of request a page can make without a preflight.
PROBE = """<p>probed</p>
<img src="http://localhost:%(port)d/shutdown"><img src="http://127.0.0.1:%(port)d/shutdown">
<script src="http://127.0.0.1:%(port)d/shutdown"></script>
<iframe src="http://localhost:%(port)d/shutdown"></iframe>
<script>
fetch("http://127.0.0.1:%(port)d/session/%(session)s/url",
      {method: "POST", mode: "no-cors", body: JSON.stringify({url: "%(secret)s"})});
fetch("http://localhost:%(port)d/shutdown", {mode: "no-cors"});
</script>"""


def test_pages_cannot_reach_the_driver_and_the_page_load_timeout_ends_a_load(tmp_path):
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.firefox.options import Options
    from selenium.webdriver.remote.remote_connection import RemoteConnection

    server = LocalServer(stall=120)
    # Selenium waits for its driver without end unless told otherwise.
    RemoteConnection.set_timeout(60)
    options = Options()
    options.headless = True
    driver = webdriver.Firefox(options=options, executable_path=own_launcher(tmp_path, "--idle-timeout", "1"))
    try:
        secret = tmp_path / "secret.txt"
        secret.write_text("the secret")
        probe = tmp_path / "probe.html"
        probe.write_text(PROBE % dict(port=driver.service.port, session=driver.session_id, secret=secret.as_uri()))
        driver.get(probe.as_uri())
        assert "<p>probed</p>" in driver.page_source
        # The page's requests reached the driver and were refused.
        assert wait_until(lambda: open("geckodriver.log").read().count("refused GET /shutdown") >= 3)
        assert "refused POST /session/" in open("geckodriver.log").read()

        stall = stalling_page(tmp_path, server)
        driver.set_page_load_timeout(2)
        with pytest.raises(TimeoutException):
            driver.get(stall.as_uri())
        plain = tmp_path / "plain.html"
        plain.write_text("<a href=ok></a>")
        driver.get(plain.as_uri())
        time.sleep(1.5)  # longer than the driver's idle limit: it closes Selenium's connection
        assert wh.select_links(driver.page_source) == ["ok"]
        assert driver.service.process.poll() is None
    finally:
        driver.quit()
        RemoteConnection.reset_timeout()
        server.close()


def test_a_page_after_a_busy_one_loads_in_the_same_session(tmp_path):
    # (A page busy after its load costs the page-source timeout, 30 s, and a
    # restart: test_busy_pages_cost_only_their_own_timeout.)
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.firefox.options import Options
    from selenium.webdriver.remote.remote_connection import RemoteConnection

    (tmp_path / "loading.html").write_text(BUSY_LOADING)
    plain = tmp_path / "plain.html"
    plain.write_text("<a href=ok></a>")
    RemoteConnection.set_timeout(60)
    options = Options()
    options.headless = True
    folders = our_folders()
    driver = webdriver.Firefox(options=options, executable_path=own_launcher(tmp_path))
    try:
        driver.set_page_load_timeout(2)
        driver.get(plain.as_uri())
        assert wh.select_links(driver.page_source) == ["ok"]
        for _ in range(2):
            with pytest.raises(TimeoutException):
                driver.get((tmp_path / "loading.html").as_uri())
            # the page went with its browser: no blank page passes for it
            with pytest.raises(WebDriverException, match="the page was lost"):
                driver.page_source
            driver.get(plain.as_uri())
            assert wh.select_links(driver.page_source) == ["ok"]
        # One browser at a time: each busy one went, and its folder with it.
        assert len(our_folders()) == len(folders) + 1
    finally:
        driver.quit()
        RemoteConnection.reset_timeout()


def test_a_page_merely_slow_keeps_what_it_has_loaded(tmp_path):
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, TimeoutException, WebDriverException
    from selenium.webdriver.firefox.options import Options
    from selenium.webdriver.remote.remote_connection import RemoteConnection

    server = LocalServer(stall=6)
    article = tmp_path / "article.html"
    article.write_text("<p>article</p><img src='%s/stall'>" % server.url)
    alert = tmp_path / "alert.html"
    alert.write_text(DIALOGS["alert"])
    RemoteConnection.set_timeout(60)
    options = Options()
    options.headless = True
    driver = webdriver.Firefox(options=options, executable_path=own_launcher(tmp_path))
    try:
        driver.set_page_load_timeout(3)
        with pytest.raises(TimeoutException):
            driver.get(article.as_uri())
        expected = '<html><head></head><body><p>article</p><img src="%s/stall"></body></html>' % server.url
        assert driver.page_source == expected
        # The script timeout does not bound a page source.
        driver.set_script_timeout(0)
        assert driver.page_source == expected
        # The dialogs were answered by the driver: none is left to a client.
        driver.get(alert.as_uri())
        assert wh.select_links(driver.page_source) == ["alert"]
        with pytest.raises((NoAlertPresentException, WebDriverException)):
            driver.switch_to.alert.text
        with pytest.raises((NoAlertPresentException, WebDriverException)):
            driver.switch_to.alert.accept()
    finally:
        driver.quit()
        RemoteConnection.reset_timeout()
        server.close()


@pytest.mark.parametrize("end", ["DELETE", "shutdown"])
def test_status_delete_and_shutdown_are_answered_while_a_page_loads(tmp_path, end):
    server = LocalServer(stall=120)
    link = tmp_path / "firefox"  # the driver's own Firefox under another name
    link.symlink_to(shutil.which("firefox-esr") or shutil.which("firefox"))
    driver, port = start_driver()
    try:
        caps = {"moz:firefoxOptions": {"binary": str(link), "args": ["-headless"]},
                "timeouts": {"pageLoad": 120000}}
        answer = call(port, "POST", "/session", {"capabilities": {"alwaysMatch": caps}}, timeout=60)
        assert answer.status == 200 and answer.value["capabilities"]["timeouts"]["pageLoad"] == 120000
        session = answer.value["sessionId"]
        stall = stalling_page(tmp_path, server)
        outcome = []

        def load():
            try:
                outcome.append(call(port, "POST", "/session/%s/url" % session, {"url": stall.as_uri()}, timeout=60))
            except OSError as err:  # the driver ended first
                outcome.append(err)

        loader = threading.Thread(target=load)
        loader.start()
        assert wait_until(lambda: "/stall" in server.requests, 30)
        assert call(port, "GET", "/status", timeout=10)[:2] == (200, {"ready": False, "message": "session exists"})
        if end == "DELETE":
            assert call(port, "DELETE", "/session/" + session, timeout=30)[:2] == (200, None)
        else:
            assert call(port, "GET", "/shutdown", timeout=30)[:2] == (200, None)
        loader.join(30)
        assert not loader.is_alive()
        (result,) = outcome
        assert isinstance(result, OSError) or result.status in (404, 500)
        if end == "DELETE":
            assert result.value["error"] == "invalid session id"
            assert call(port, "GET", "/status")[:2] == (200, {"ready": True, "message": "ready"})
            call(port, "GET", "/shutdown")
        assert driver.wait(timeout=30) == 0
    finally:
        driver.stdin.close()
        if driver.poll() is None:
            driver.kill()
            driver.wait()
        server.close()


def test_a_caller_killed_mid_render_leaves_nothing_behind(tmp_path):
    server = LocalServer(stall=120)
    stall = stalling_page(tmp_path, server)
    script = "import sys; from lib_compute import web_harvest as wh; wh.eval_html_srcs([sys.argv[1]], [sys.argv[2]], 0)"
    caller = subprocess.Popen([sys.executable, "-c", script, str(stall), str(tmp_path / "out")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: "/stall" in server.requests, 60)
        # the launcher's folder, named after the caller
        assert [n for n in our_folders() if n.startswith("%s%d-" % (TAG, caller.pid))]
    finally:
        caller.kill()
        caller.wait()
        server.close()
    # The autouse fixture checks that the driver, the browser and every folder are gone.


def test_a_killed_driver_takes_firefox_along_and_the_next_one_sweeps(tmp_path):
    first, port = start_driver()
    answer = call(port, "POST", "/session", {"capabilities": {"alwaysMatch": {}}}, timeout=60)
    assert answer.status == 200 and answer.value["capabilities"]["browserName"] == "firefox"
    folder = next(n for n in our_folders() if n.startswith("%s%d-" % (TAG, first.pid)))
    assert call(port, "GET", "/session/nope/source").value["error"] == "invalid session id"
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
    driver, port = start_driver()
    assert call(port, "POST", "/session", {"capabilities": {}}, timeout=60).status == 200
    assert [n for n in our_folders() if n.startswith("%s%d-" % (TAG, driver.pid))]
    driver.stdin.close()
    assert driver.wait(timeout=30) == 0


def test_sigterm_ends_the_driver_and_its_session():
    driver, port = start_driver()
    assert call(port, "POST", "/session", {"capabilities": {}}, timeout=60).status == 200
    driver.send_signal(signal.SIGTERM)
    assert driver.wait(timeout=30) == 0
    driver.stdin.close()
