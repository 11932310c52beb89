"""web_harvest against the packages it drives, used directly from Python.

    python bench/harvest.py            # full sizes
    python bench/harvest.py --quick    # smoke run

- select_links on a 1 MB page against BeautifulSoup's own loop: the module
  adds a call and a list, so the ratio should stay within 5% of 1.0;
- scrape_L1 of 100 pages from a local server against requests in a loop;
- rendering: browser start and quit per call, and the time per page beyond
  the wait, against the same Selenium calls written in Python.

The browser rows need a network namespace with only loopback (root and
`unshare`); the script re-runs itself inside one, or leaves those rows out.
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types

import _harness

sys.path.insert(0, str(_harness.ROOT / "tests" / "test_lib_compute"))

import requests  # noqa: E402
from bs4 import BeautifulSoup  # noqa: E402
from web_harvest_support import LocalServer, load_web_harvest  # noqa: E402

wh = load_web_harvest()
ISOLATED = "ZRV_BENCH_ISOLATED"


def page(size):
    rng_links = ["/item/%d?x=%d&amp;y=z" % (i, i * 7) for i in range(size // 200)]
    parts = ['<div class="row"><a href="%s">item %d</a> <span>%s</span></div>\n' % (h, i, "t" * 120)
             for i, h in enumerate(rng_links)]
    return "<html><head><title>p</title></head><body>%s</body></html>" % "".join(parts)


def links_direct(html):
    return [a.attrs["href"] for a in BeautifulSoup(html, "html.parser").find_all("a") if "href" in a.attrs]


def bench_links(args):
    size = 20_000 if args.quick else 1_000_000
    html = page(size)
    ratio = _harness.compare("select_links vs BeautifulSoup loop", len(html),
                             lambda: wh.select_links(html), lambda: links_direct(html), args.repeat)
    print("  select_links overhead: %+.1f%% (target: under 5%%)" % ((1 / ratio - 1) * 100))


def bench_downloads(args):
    n = 10 if args.quick else 100
    server = LocalServer()
    try:
        urls = [server.url + "/page/p%d" % i for i in range(n)]
        session_free = lambda: [requests.get(u, timeout=60).content for u in urls]  # noqa: E731
        _harness.compare("scrape_L1 vs requests.get loop (local server)", n,
                         lambda: wh.scrape_L1(urls), session_free, args.repeat)
    finally:
        server.close()


class Phases:
    """Wall times of one rendering call: browser start, the pages, quit."""

    def __init__(self):
        self.marks = {}

    def mark(self, name):
        self.marks[name] = time.perf_counter()

    def spans(self):
        m = self.marks
        return m["started"] - m["begin"], m["quitting"] - m["started"], m["end"] - m["quitting"]


def timed_webdriver(phases):
    """Selenium's webdriver module, with Firefox wrapped to mark the phases."""
    from selenium import webdriver

    class Firefox(webdriver.Firefox):
        def __init__(self, **kwargs):
            phases.mark("begin")
            super().__init__(**kwargs)
            phases.mark("started")

        def quit(self):
            phases.mark("quitting")
            super().quit()
            phases.mark("end")

    return types.SimpleNamespace(Firefox=Firefox)


def render_direct(sources, driver_path, phases):
    """The rendering loop written with Selenium directly, for comparison."""
    from selenium.webdriver.firefox.options import Options

    options = Options()
    options.headless = True
    driver = timed_webdriver(phases).Firefox(options=options, executable_path=driver_path)
    try:
        for src in sources:
            driver.get("file://" + src)
            driver.page_source
    finally:
        driver.quit()


def best_phases(run, repeat):
    best = None
    for _ in range(repeat):
        phases = Phases()
        run(phases)
        spans = phases.spans()
        best = spans if best is None else tuple(min(a, b) for a, b in zip(best, spans))
    return best


def bench_rendering(args):
    repeat = 1 if args.quick else 3
    pages = 2 if args.quick else 20
    folder = tempfile.mkdtemp(prefix="bench-harvest-")
    cwd = os.getcwd()
    os.chdir(folder)  # Selenium's driver log goes here
    try:
        sources = []
        for i in range(pages):
            path = os.path.join(folder, "p%d.html" % i)
            with open(path, "w") as f:
                f.write(page(20_000))
            sources.append(path)
        outs = [s + ".out" for s in sources]
        launcher = os.path.join(folder, "driver")
        with open(launcher, "w") as f:
            driver = os.path.join(os.path.dirname(wh.__file__), "drivers", "zorva_firefox_driver.py")
            f.write('#!/bin/sh\nexec "%s" "%s" --folder-prefix zorva-firefox-driver- "$@"\n'
                    % (sys.executable, driver))
        os.chmod(launcher, 0o700)

        def ours(phases):
            wh.webdriver = timed_webdriver(phases)
            with contextlib.redirect_stdout(io.StringIO()):  # the URL of each page
                wh.eval_html_srcs(sources, outs, 0)

        real = wh.webdriver
        try:
            o_start, o_pages, o_quit = best_phases(ours, repeat)
        finally:
            wh.webdriver = real
        p_start, p_pages, p_quit = best_phases(lambda ph: render_direct(sources, launcher, ph), repeat)
        print("  browser start per call: %.2f s (ours), %.2f s (Selenium loop)" % (o_start, p_start))
        print("  browser quit per call:  %.2f s (ours), %.2f s (Selenium loop)" % (o_quit, p_quit))
        _harness.report("rendered page beyond time_sleep (load, read, write)", pages,
                        o_pages / pages, p_pages / pages)
    finally:
        os.chdir(cwd)
        shutil.rmtree(folder, ignore_errors=True)


def can_isolate():
    if os.environ.get(ISOLATED):
        return False
    if not (shutil.which("unshare") and shutil.which("ip")):
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


def main():
    args = _harness.parse_args(__doc__)
    if can_isolate():
        # Everything runs again inside a namespace that has only loopback.
        env = dict(os.environ, **{ISOLATED: "1"})
        cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable] + sys.argv
        sys.exit(subprocess.run(cmd, env=env).returncode)
    _harness.header("peer")
    bench_links(args)
    bench_downloads(args)
    if os.environ.get(ISOLATED) and (shutil.which("firefox-esr") or shutil.which("firefox")):
        bench_rendering(args)
    else:
        print("  rendering left out: needs a loopback-only network namespace and Firefox")


if __name__ == "__main__":
    import warnings

    warnings.simplefilter("ignore", DeprecationWarning)  # Selenium 4.8's notes on its old arguments
    main()
