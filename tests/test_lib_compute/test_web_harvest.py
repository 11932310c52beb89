"""web_harvest: search, downloads, page files, links, records, and the
bookkeeping of rendering (with a stand-in browser; the real one is driven in
test_web_harvest_browser.py)."""
import functools
import os
import pathlib
import shlex
import subprocess
import sys
import types
import warnings

import pytest
import requests as real_requests

from web_harvest_support import LocalServer, Recorder, load_driver_program, load_web_harvest, read_records

wh = load_web_harvest()
driver_program = load_driver_program()


# ---- the module ---------------------------------------------------------------------------


@pytest.mark.parametrize("missing", ["requests", "bs4", "selenium", "duckduckgo_search"])
def test_loading_fails_when_a_package_is_missing(missing):
    code = ("import sys; sys.modules[%r] = None\n"
            "try:\n    import lib_compute.web_harvest\n"
            "except ImportError:\n    assert 'lib_compute.web_harvest' not in sys.modules\n"
            "else:\n    raise SystemExit('loaded')\n" % missing)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr + run.stdout


def test_arguments_by_keyword_and_wrong_calls():
    assert wh.select_links(html_raw="<a href=x></a>") == ["x"]
    with pytest.raises(TypeError):
        wh.select_links()
    with pytest.raises(TypeError):
        wh.read_iter([], mode="rb", extra=1)


# ---- search -----------------------------------------------------------------------------


def search_client(monkeypatch, answer):
    ddg = Recorder(answer)
    monkeypatch.setattr(wh, "duckduckgo_search", types.SimpleNamespace(ddg=ddg))
    return ddg


def test_search_makes_the_exact_call_and_keeps_the_answer_order(monkeypatch):
    hits = [{"href": "https://b", "title": "B"}, {"href": "https://a"}, {"href": "https://b"}]
    ddg = search_client(monkeypatch, hits)
    assert wh.get_search_links_ddg("q ü") == ["https://b", "https://a", "https://b"]
    assert wh.get_search_links("q ü") == ["https://b", "https://a", "https://b"]
    for args, kwargs in ddg.calls:
        assert args == ("q ü",)
        assert list(kwargs.items()) == [
            ("region", "us-en"), ("safesearch", "Moderate"), ("time", None),
            ("max_results", 10), ("output", None),
        ]


@pytest.mark.parametrize("answer, expected", [
    ([], []),
    (iter([{"href": "x"}]), ["x"]),
    ([{"href": "a"}, {"href": "b"}, {"title": "no link"}], KeyError),
    (None, TypeError),
    (7, TypeError),
])
def test_search_answers_empty_and_malformed(monkeypatch, answer, expected):
    search_client(monkeypatch, answer)
    if isinstance(expected, list):
        assert wh.get_search_links_ddg("q") == expected
    else:
        with pytest.raises(expected):
            wh.get_search_links_ddg("q")


def test_get_search_links_calls_the_module_attribute(monkeypatch):
    patched = Recorder(["patched"])
    monkeypatch.setattr(wh, "get_search_links_ddg", patched)
    assert wh.get_search_links("q") == ["patched"]
    assert patched.calls == [(("q",), {})]


# ---- downloads -------------------------------------------------------------------------


@pytest.fixture
def server():
    s = LocalServer()
    yield s
    s.close()


def test_read_website_returns_the_body_whatever_the_status(server):
    assert wh.read_website(server.url + "/page/hello") == b"hello"
    assert wh.read_website(server.url + "/missing") == b"no such page"
    assert wh.read_website(server.url + "/redirect") == b"moved"


def test_read_website_passes_a_time_out(monkeypatch, server):
    # The module's fixed time-out is checked, then shortened so a stalled
    # server fails the call without the test waiting for it.
    def get(url, **kwargs):
        assert kwargs == {"timeout": 60}
        return real_requests.get(url, timeout=0.3)

    monkeypatch.setattr(wh, "requests", types.SimpleNamespace(get=get))
    assert wh.read_website(server.url + "/page/ok") == b"ok"
    with pytest.raises(real_requests.Timeout):
        wh.read_website(server.url + "/stall")


def test_scrape_L1_downloads_in_order_through_read_website(monkeypatch, server):
    assert wh.scrape_L1([]) == [] and server.requests == []
    assert wh.scrape_L1(iter([server.url + "/page/a", server.url + "/missing"])) == [b"a", b"no such page"]
    patched = Recorder(lambda url: url.upper().encode())
    monkeypatch.setattr(wh, "read_website", patched)
    assert wh.scrape_L1(("x", "y")) == [b"X", b"Y"]


def refused_url():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/" % s.getsockname()[1]


def test_scrape_write_writes_the_body_and_leaves_files_alone_on_failure(monkeypatch, server, tmp_path):
    target = tmp_path / "page.html"
    assert wh.scrape_write(server.url + "/missing", str(target)) is None
    assert target.read_bytes() == b"no such page"
    with pytest.raises(real_requests.ConnectionError):
        wh.scrape_write(refused_url(), str(target))
    assert target.read_bytes() == b"no such page"
    with pytest.raises(real_requests.ConnectionError):
        wh.scrape_write(refused_url(), str(tmp_path / "new.html"))
    assert not (tmp_path / "new.html").exists()

    monkeypatch.setattr(wh, "requests", types.SimpleNamespace(
        get=lambda url, timeout: real_requests.get(url, timeout=0.3)))
    with pytest.raises(real_requests.Timeout):
        wh.scrape_write(server.url + "/stall", str(target))
    assert target.read_bytes() == b"no such page"


def test_scrape_write_downloads_through_read_website(monkeypatch, tmp_path):
    monkeypatch.setattr(wh, "read_website", lambda url: b"from " + url.encode())
    wh.scrape_write("u", str(tmp_path / "f"))
    assert (tmp_path / "f").read_bytes() == b"from u"


def test_scrape_write_L1_prints_each_index_before_its_work(capsys, server, tmp_path):
    links = [server.url + "/page/%d" % i for i in range(3)]
    outs = [str(tmp_path / ("%d.html" % i)) for i in range(4)]
    assert wh.scrape_write_L1(links, outs) is None
    assert capsys.readouterr().out == "0\n1\n2\n"
    assert [p.name for p in sorted(tmp_path.iterdir())] == ["0.html", "1.html", "2.html"]
    assert (tmp_path / "2.html").read_bytes() == b"2"

    for p in tmp_path.iterdir():
        p.unlink()
    with pytest.raises(IndexError):
        wh.scrape_write_L1(links, outs[:2])
    assert capsys.readouterr().out == "0\n1\n2\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["0.html", "1.html"]

    assert wh.scrape_write_L1([], []) is None
    with pytest.raises(TypeError):
        wh.scrape_write_L1(iter(links), outs)
    assert capsys.readouterr().out == ""


def test_scrape_write_L1_finds_scrape_write_anew_for_each_index(monkeypatch, capsys):
    seen = []

    def first(link, out):
        seen.append(("first", link, out))
        monkeypatch.setattr(wh, "scrape_write", lambda l, o: seen.append(("second", l, o)))

    monkeypatch.setattr(wh, "scrape_write", first)
    wh.scrape_write_L1(("a", "b"), ["1", "2"])
    assert seen == [("first", "a", "1"), ("second", "b", "2")]


# ---- files ------------------------------------------------------------------------------


def test_read_iter_reads_whole_files(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"\x00\xffbytes")
    b.write_text("text é", encoding="utf-8")
    assert wh.read_iter([str(a), b]) == [b"\x00\xffbytes", "text é".encode()]
    assert wh.read_iter(iter([b]), "r") == [b.read_text()]
    assert wh.read_iter([]) == []
    with pytest.raises(FileNotFoundError):
        wh.read_iter([str(a), str(tmp_path / "missing")])


class Manager:
    """A file stand-in for a patched `open`: `read` raises from C code (an
    error the host may hand over unnormalized); `__exit__` raises or swallows."""

    def __init__(self, exit_answer):
        self.exit_answer = exit_answer
        self.read = functools.partial(int, "not a number")

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.exc_info = exc_info
        if isinstance(self.exit_answer, BaseException):
            raise self.exit_answer
        return self.exit_answer


def test_read_iter_closes_files_as_with_does(monkeypatch):
    managers = []

    def fake_open(path, mode):
        managers.append(Manager(answers.pop(0)))
        return managers[-1]

    monkeypatch.setattr(wh, "open", fake_open, raising=False)
    answers = [OSError("close")]
    with pytest.raises(OSError) as info:
        wh.read_iter(["a"])
    assert isinstance(info.value.__context__, ValueError)
    assert managers[0].exc_info[0] is ValueError and isinstance(managers[0].exc_info[1], ValueError)
    answers = [False]
    with pytest.raises(ValueError):
        wh.read_iter(["a"])
    answers = [True, True]
    assert wh.read_iter(["a", "b"]) == []  # swallowed: nothing read, nothing appended


@pytest.mark.parametrize("mode", ["w", "wb", "a", "ab", "x", "w+", "a+b"])
def test_read_iter_refuses_modes_that_write(tmp_path, mode):
    a = tmp_path / "a"
    a.write_bytes(b"keep")
    with pytest.raises(ValueError):
        wh.read_iter([str(a), str(tmp_path / "new")], mode)
    assert a.read_bytes() == b"keep" and not (tmp_path / "new").exists()


def test_fwrite_L1_writes_pairs_up_to_the_shorter_list(capsys, tmp_path):
    paths = [str(tmp_path / n) for n in "abc"]
    assert wh.fwrite_L1(paths, [b"1", bytearray(b"2")]) is None
    assert capsys.readouterr().out == "0\n1\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]
    assert (tmp_path / "b").read_bytes() == b"2"
    wh.fwrite_L1(iter(paths[:1]), ["é"], "w")
    assert (tmp_path / "a").read_text() == "é"


@pytest.mark.parametrize("mode, wrong", [("wb", "text"), ("w", b"bytes"), ("ab", None), ("w", 5)])
def test_fwrite_L1_checks_the_content_before_opening(capsys, tmp_path, mode, wrong):
    good = tmp_path / "good"
    kept = tmp_path / "kept"
    kept.write_bytes(b"old")
    first = b"new" if "b" in mode else "new"
    with pytest.raises(TypeError):
        wh.fwrite_L1([str(good), str(kept)], [first, wrong], mode)
    assert capsys.readouterr().out == "0\n1\n"
    assert good.read_bytes() == b"new"
    assert kept.read_bytes() == b"old"


# ---- links -------------------------------------------------------------------------------


@pytest.mark.parametrize("page, links", [
    ("<p>no anchors</p>", []),
    ("<a name=top>x</a><a href='b'>b</a><a href=b>again</a><A HREF=''>empty</A>", ["b", "b", ""]),
    ("<a href=' ../up#frag '>x</a><a href='#top'></a><a href='?q=1&amp;r=&lt;2'></a>",
     [" ../up#frag ", "#top", "?q=1&r=<2"]),
    ("<div><a href=1><a href=2></a></a></div><link href=no>", ["1", "2"]),
    ("<a href='x' href='y'>repeated attribute: the parser keeps the last</a>", ["y"]),
    ('<meta charset="iso-8859-1"><a href="caf\xe9">x</a>'.encode("latin-1"), ["caf\xe9"]),
    ("<a href='caf\xe9'>x</a>".encode("utf-8"), ["caf\xe9"]),
])
def test_select_links(page, links):
    assert wh.select_links(page) == links


def test_select_links_uses_the_module_parser(monkeypatch):
    calls = []

    class Parser:
        def __init__(self, raw, features):
            calls.append((raw, features))

        def find_all(self, name):
            return iter([types.SimpleNamespace(attrs={"href": name}), types.SimpleNamespace(attrs={})])

    monkeypatch.setattr(wh, "BeautifulSoup", Parser)
    assert wh.select_links(b"raw") == ["a"]
    assert calls == [(b"raw", "html.parser")]


# ---- records -----------------------------------------------------------------------------


@pytest.mark.parametrize("texts, records", [
    (["abc", "é"], [b"abc", b"\xe9"]),
    (["abc", "é", "€"], [b"abc", "é".encode(), "€".encode()]),
    (("", "\xff"), [b"", b"\xff"]),
    ([], []),
])
def test_vba_write_encodes_a_batch_alike(tmp_path, texts, records):
    base = str(tmp_path / "r")
    assert wh.vba_write(base, texts) is None
    assert read_records(base) == records


def test_vba_write_bytes_and_continuing_ids(tmp_path):
    base = str(tmp_path / "r")
    with pytest.raises(AttributeError):
        wh.vba_write(base, [b"raw", b"\x00"])
    assert read_records(base) == []  # opened first, nothing appended
    wh.vba_write(base, [b"raw", b"\x00"], is_bytes=1)
    wh.vba_write(pathlib.Path(base), ["next"], [])
    assert read_records(base) == [b"raw", b"\x00", b"next"]


def test_vba_write_keeps_the_first_error_as_context(tmp_path):
    class Bad(str):
        def encode(self, codec):
            raise RuntimeError(codec)

    with pytest.raises(RuntimeError, match="utf-8") as info:
        wh.vba_write(str(tmp_path / "r"), ["a", Bad("b")])
    assert str(info.value.__context__) == "latin-1"


def test_vba_write_calls_the_record_array_through_the_attribute(monkeypatch):
    calls = []

    class Array:
        def batch_insert_bytes(self, batch):
            calls.append(("batch_insert_bytes", batch))
            return len(batch) - 1

    def make_vba(base_path):
        calls.append(("make_vba", base_path))
        return Array()

    monkeypatch.setattr(wh, "blob_ledger", types.SimpleNamespace(make_vba=make_vba))
    items = [b"x"]
    wh.vba_write(7, items, True)
    wh.vba_write("b", ["x", "\u20ac"])
    with pytest.raises(TypeError) as info:
        wh.vba_write("c", None)
    assert isinstance(info.value.__context__, TypeError)  # the Latin-1 pass's own error
    assert calls[0] == ("make_vba", 7) and calls[1][1] is items
    assert calls[2:] == [("make_vba", "b"), ("batch_insert_bytes", [b"x", b"\xe2\x82\xac"]),
                         ("make_vba", "c")]


# ---- rendering bookkeeping, with a stand-in browser --------------------------------------


class FakeBrowser:
    """Stands in for Selenium: records every step; pages named in `failing`
    raise `failing[name]` from get()."""

    def __init__(self, failing=None):
        self.log = []
        self.failing = failing or {}
        self.sources = {}  # page sources by file name, instead of the default
        self.launchers = []
        browser = self

        class Options:
            def __init__(self, *args):
                browser.log.append(("Options", args))

            def __setattr__(self, name, value):
                browser.log.append(("set", name, value))

        class Firefox:
            def __init__(self, *args, **kwargs):
                path = kwargs.get("executable_path")
                browser.launchers.append((path, os.path.exists(path) and open(path).read()))
                browser.log.append(("Firefox", args, sorted(kwargs)))
                self.source = None

            def get(self, url):
                browser.log.append(("get", url))
                for name, error in browser.failing.items():
                    if url.endswith(name):
                        raise error
                self.source = browser.sources.get(url.rpartition("/")[2], "<html>%s</html>" % url)

            @property
            def page_source(self):
                browser.log.append(("page_source",))
                return self.source

            def quit(self):
                browser.log.append(("quit",))

        self.Options = Options
        self.webdriver = types.SimpleNamespace(Firefox=Firefox)

    def steps(self, name):
        return [entry for entry in self.log if entry[0] == name]


@pytest.fixture
def browser(monkeypatch):
    fake = FakeBrowser()
    monkeypatch.setattr(wh, "Options", fake.Options)
    monkeypatch.setattr(wh, "webdriver", fake.webdriver)
    sleeps = Recorder()
    monkeypatch.setattr(wh, "time", types.SimpleNamespace(sleep=sleeps))
    fake.sleeps = sleeps
    return fake


def test_one_browser_per_call_with_headless_set(browser, capsys, tmp_path):
    src = [str(tmp_path / ("%d.html" % i)) for i in range(3)]
    out = [str(tmp_path / ("%d.out" % i)) for i in range(2)]
    assert wh.eval_html_srcs(src, out, 0.5, "/opt/driver") is None
    assert browser.log[:3] == [("Options", ()), ("set", "headless", True),
                               ("Firefox", (), ["executable_path", "options"])]
    assert browser.launchers == [("/opt/driver", False)]
    assert browser.steps("get") == [("get", "file://" + s) for s in src[:2]]
    assert browser.sleeps.calls == [((0.5,), {})] * 2
    assert browser.log[-1] == ("quit",) and len(browser.steps("quit")) == 1
    assert capsys.readouterr().out == "".join("file://%s\n" % s for s in src[:2])
    assert open(out[1]).read() == "<html>file://%s</html>" % src[1]

    wh.eval_html_srcs([], [])
    assert len(browser.steps("Firefox")) == 2 and len(browser.steps("quit")) == 2
    assert capsys.readouterr().out == ""


def test_pages_that_fail_are_skipped_silently(browser, capsys, tmp_path):
    browser.failing = {"bad.html": RuntimeError("no load")}
    out = tmp_path / "bad.out"
    out.write_text("untouched")
    wh.eval_html_srcs(["/x/bad.html", "/x/good.html"], [str(out), str(tmp_path / "good.out")], 0)
    assert capsys.readouterr().out == "file:///x/bad.html\nfile:///x/good.html\n"
    assert out.read_text() == "untouched"
    assert (tmp_path / "good.out").exists()
    assert browser.sleeps.calls == [((0,), {})]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_end_the_call_and_the_browser_is_quit(browser, tmp_path, error):
    browser.failing = {"a.html": error}
    with pytest.raises(type(error)):
        wh.eval_html_srcs(["/a.html", "/b.html"], [str(tmp_path / "a"), str(tmp_path / "b")])
    assert browser.steps("quit") == [("quit",)]
    assert len(browser.steps("get")) == 1


@pytest.mark.parametrize("source, written", [
    ("x\ud800y\udfffz", "x\ufffdy\ufffdz"),
    ("\udc80", "\ufffd"),
    ("\ud83d\ude00 \U0001f600 \ud83d", "\ufffd\ufffd \U0001f600 \ufffd"),
    ("caf\u00e9 \u20ac", "caf\u00e9 \u20ac"),
])
def test_each_lone_surrogate_is_written_as_one_replacement_character(browser, tmp_path, source, written):
    browser.sources = {"a": source}
    outs = [str(tmp_path / "a.out"), str(tmp_path / "b.out")]
    wh.eval_html_srcs(["/a", "/b"], outs)
    with open(outs[0], encoding="utf-8") as f:
        assert f.read() == written
    assert open(outs[1]).read() == "<html>file:///b</html>"


@pytest.mark.parametrize("source, opener, error", [
    (None, open, TypeError),  # a page source that is no text
    (b"<html></html>", open, TypeError),
    ("caf\u00e9", lambda path, mode: open(path, mode, encoding="ascii"), UnicodeEncodeError),
])
def test_a_write_that_fails_leaves_no_file_and_raises(browser, monkeypatch, tmp_path, source, opener, error):
    monkeypatch.setattr(wh, "open", opener, raising=False)
    browser.sources = {"a": source}
    outs = [str(tmp_path / "before.out"), str(tmp_path / "a.out"), str(tmp_path / "after.out")]
    with pytest.raises(error):
        wh.eval_html_srcs(["/before", "/a", "/after"], outs)
    assert [os.path.exists(p) for p in outs] == [True, False, False]
    assert browser.steps("quit") == [("quit",)]


def test_a_failed_write_raises_and_the_browser_is_quit(browser, tmp_path):
    outs = [str(tmp_path / "a.out"), str(tmp_path / "missing" / "b.out"), str(tmp_path / "c.out")]
    with pytest.raises(FileNotFoundError):
        wh.eval_html_srcs(["/a", "/b", "/c"], outs)
    assert os.path.exists(outs[0]) and not os.path.exists(outs[2])
    assert browser.steps("quit") == [("quit",)]


def test_page_urls(browser, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = str(tmp_path / "o")
    cases = [
        ("/srv/pages/a.html", "file:///srv/pages/a.html"),
        ("/srv/./pages/../a.html", "file:///srv/./pages/../a.html"),
        ("rel/a.html", "file://%s/rel/a.html" % tmp_path),
        (pathlib.Path("/srv/p.html"), "file:///srv/p.html"),
        ("/srv/with space#and?.html", "file:///srv/with%20space%23and%3F.html"),
        ("/srv/é.html", "file:///srv/%C3%A9.html"),
    ]
    wh.eval_html_srcs([src for src, _ in cases], [out] * len(cases), 0)
    urls = [url for _, url in cases]
    assert capsys.readouterr().out == "".join(u + "\n" for u in urls)
    assert browser.steps("get") == [("get", u) for u in urls]


def test_default_driver_path_is_a_launcher_removed_after_the_call(browser, tmp_path):
    wh.eval_html_srcs([], [])
    (path, script), = browser.launchers
    folder = os.path.dirname(path)
    assert os.path.basename(path) == "zorva-firefox-driver"
    head, exec_line = script.splitlines()
    words = shlex.split(exec_line)
    assert head == "#!/bin/sh" and words[:2] == ["exec", sys.executable]
    assert os.path.isfile(words[2]) and os.path.basename(words[2]) == "zorva_firefox_driver.py"
    # The driver is told the folder prefix and the launcher's folder, whose
    # name it judges as it judges its own: by this process's id and start time.
    assert words[3:] == ["--folder-prefix", "zorva-firefox-driver-", "--launcher-folder", folder, "$@"]
    assert os.path.basename(folder).startswith(driver_program.maker_tag("zorva-firefox-driver-", os.getpid()))
    assert driver_program.parse_args(words[3:-1] + ["--port", "1"]).launcher_folder == folder
    assert not os.path.exists(folder)


def test_a_browser_that_does_not_start_raises_before_any_pair(browser, capsys, monkeypatch):
    def refuse(**kwargs):
        browser.launchers.append(kwargs["executable_path"])
        raise RuntimeError("cannot start")

    monkeypatch.setattr(wh, "webdriver", types.SimpleNamespace(Firefox=refuse))
    with pytest.raises(RuntimeError, match="cannot start"):
        wh.eval_html_srcs(["/a"], ["/b"])
    assert capsys.readouterr().out == ""
    assert not os.path.exists(os.path.dirname(browser.launchers[0]))


def test_quit_error_replaces_the_pending_one(browser, tmp_path, monkeypatch):
    class Broken(Exception):
        pass

    def quit_fails(self):
        raise Broken("quit")

    Firefox = browser.webdriver.Firefox
    monkeypatch.setattr(Firefox, "quit", quit_fails)
    with pytest.raises(Broken) as info:
        wh.eval_html_srcs(["/a"], [str(tmp_path / "no" / "out")])
    assert isinstance(info.value.__context__, FileNotFoundError)


# ---- the browser client's deprecation warnings -----------------------------------------------
# Selenium 4.8 warns about `headless` and `executable_path` on the line that
# called eval_html_srcs; the caller wrote neither, so neither reaches it.


@pytest.mark.parametrize("action", ["always", "error"])
def test_selenium_deprecations_do_not_reach_the_caller(tmp_path, monkeypatch, action):
    from selenium.common.exceptions import WebDriverException

    monkeypatch.chdir(tmp_path)  # Selenium writes its driver log into the working directory
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter(action)
        before = list(warnings.filters)
        # The real Selenium, started with a driver that exits at once: no browser.
        with pytest.raises(WebDriverException, match="unexpectedly exited"):
            wh.eval_html_srcs([], [], 0, "/bin/false")
        assert warnings.filters == before
    assert [w for w in seen if issubclass(w.category, DeprecationWarning)] == []


def test_only_the_callers_line_is_quiet_and_only_while_the_browser_starts(browser, monkeypatch):
    added = []

    class Firefox(browser.webdriver.Firefox):
        def __init__(self, **kwargs):
            warnings.warn("caller's line", DeprecationWarning, stacklevel=2)
            warnings.warn("elsewhere", DeprecationWarning)
            # A filter added meanwhile (by another thread, say) outlives the call.
            warnings.filterwarnings("ignore", message="added meanwhile")
            added.append(warnings.filters[0])
            super().__init__(**kwargs)

    monkeypatch.setattr(browser.webdriver, "Firefox", Firefox)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        wh.eval_html_srcs([], [], 0, "/opt/driver"); warnings.warn("mine", DeprecationWarning)  # noqa: E702
        assert warnings.filters == added + before
    assert [str(w.message) for w in seen] == ["elsewhere", "mine"]
    assert browser.steps("quit") == [("quit",)]
