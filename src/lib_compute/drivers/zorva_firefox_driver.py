"""zorva_firefox_driver: a small W3C WebDriver server for a headless Firefox.

web_harvest starts this program through a launcher it writes for each call:
Selenium's Firefox driver runs the launcher as `<launcher> --port N
--websocket-port M`, and the launcher adds the prefix of the temporary folder
names (`--folder-prefix`) and its own folder (`--launcher-folder`). The
program speaks WebDriver's HTTP protocol on 127.0.0.1:N and serves what the
rendering uses: new session, timeouts, navigate, page source, delete session,
status and shutdown. It drives `firefox-esr --headless` through the WebDriver
BiDi protocol that Firefox serves itself on a local WebSocket.

One Firefox serves a session, started when the session is made, and each
page's fate depends on that page alone. Before each navigation the windows
the pages opened are closed, and the pages load in a tab of their own beside
a blank one that keeps Firefox up (a page may close its tab). A tab that
crashed, was closed, or had its navigation cut short by what the page before
left running (a navigation from its beforeunload handler, a refresh) is
replaced by a fresh one, and the page loaded again. A script that never
yields keeps a content process busy for good, and every later command that
needs that process would time out too; so when a navigation finds its tab or
a frame of it not answering a trivial script (the page before busy in its
pagehide, unload or beforeunload handler, a popup or frame of the site left
busy), or when Firefox has ended, the page is loaded again in a fresh
Firefox (same program, capabilities and timeouts, same session id), and when
a navigation or a page source times out and the page then fails to answer,
the session goes on in a fresh Firefox too. The client sees only the
timed-out command's error (and a page source asked for a page lost with its
browser is an error as well); the next command waits for the new browser. A
browser that does not start again makes every later command of the session
answer "unknown error", naming the cause (the log names it too), and nothing
starts once the session is ending. A page merely slow keeps its browser and
what it has loaded. Dialogs are answered at once (a page's alert, confirm and
prompt dismissed, a prompt to confirm leaving accepted) and printing goes
silently to a PDF file in the browser's folder. A page source is answered
only for the document made for the address navigated to: not for the page of
a crashed tab, nor for a page that replaced itself with another; reading it
takes at most 30 s, whatever the session's script timeout.

Who gets an answer: any process on this machine that speaks the protocol can
drive the browser, as with any loopback WebDriver server, and Firefox's own
remote-control port is reachable while it runs. What the server refuses is
web pages and any program or option other than its own Firefox: a request
with an `Origin` header or any `Sec-Fetch-*` header (browsers send one or the
other on every request, `<img>` and `<script>` loads included), a `Host`
other than this port on a loopback name (a page reaching it through a
rebound domain name), a POST body not sent as JSON, a `binary` capability
that is not the Firefox the driver runs anyway, and any browser argument but
the headless flag. Request bodies, header lines, open connections and their
idle time are capped, and every wait on the browser ends with the session's
timeouts.

Temporary folders: every browser lives in a fresh folder (the profile, a
throwaway home and Firefox's TMPDIR), removed when the browser ends. Folder
names carry the maker's process id and start time, so a driver start removes
the folders whose maker is gone without taking the folder of a live process
that got an old process id again. Firefox gets a parent-death signal, so it
ends with the driver even when the driver is killed; the driver ends its
session, removes the launcher's folder and exits when its standard input
closes (the process that started it is gone).
"""
import argparse
import asyncio
import collections
import ctypes
import json
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import uuid

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

# Variables that must not reach Firefox: a sanitizer runtime preloaded into
# the test interpreter makes Firefox crash at start-up.
DROPPED_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")

# Profile settings that keep Firefox from contacting anything but the pages it
# is told to load: no telemetry, updates, studies, remote settings, safe
# browsing lists, connectivity checks, prefetching or accounts.
PREFS = {
    "app.normandy.api_url": "",
    "app.normandy.enabled": False,
    "app.shield.optoutstudies.enabled": False,
    "app.update.auto": False,
    "app.update.checkInstallTime": False,
    "app.update.disabledForTesting": True,
    "app.update.enabled": False,
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.activity-stream.feeds.section.topstories": False,
    "browser.newtabpage.activity-stream.feeds.telemetry": False,
    "browser.newtabpage.activity-stream.showSponsored": False,
    "browser.newtabpage.activity-stream.telemetry": False,
    "browser.newtabpage.enabled": False,
    "browser.ping-centre.telemetry": False,
    "browser.places.speculativeConnect.enabled": False,
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.provider.google.updateURL": "",
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.search.geoip.url": "",
    "browser.search.update": False,
    "browser.sessionstore.resume_from_crash": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.topsites.contile.enabled": False,
    "browser.urlbar.speculativeConnect.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.policy.dataSubmissionPolicyBypassNotification": True,
    "datareporting.usage.uploadEnabled": False,
    "dom.push.connection.enabled": False,
    "dom.push.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.pocket.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.systemAddon.update.url": "",
    "extensions.update.autoUpdateDefault": False,
    "extensions.update.enabled": False,
    "geo.provider.network.url": "",
    "identity.fxaccounts.enabled": False,
    "media.gmp-gmpopenh264.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "media.gmp-manager.url": "",
    "media.gmp-widevinecdm.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.http.speculative-parallel-limit": 0,
    "network.predictor.enabled": False,
    "network.prefetch-next": False,
    "network.proxy.type": 0,
    "network.trr.mode": 5,
    "security.OCSP.enabled": 0,
    "security.pki.crlite_mode": 0,
    "security.remote_settings.crlite_filters.enabled": False,
    "security.remote_settings.intermediates.enabled": False,
    "services.settings.server": "data:,#remote-settings-off/v1",
    "startup.homepage_welcome_url": "",
    "toolkit.startup.max_resumed_crashes": -1,
    "toolkit.telemetry.archive.enabled": False,
    "toolkit.telemetry.bhrPing.enabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.firstShutdownPing.enabled": False,
    "toolkit.telemetry.newProfilePing.enabled": False,
    "toolkit.telemetry.server": "",
    "toolkit.telemetry.shutdownPingSender.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.updatePing.enabled": False,
}

START_TIMEOUT = 60  # seconds for Firefox to start and open its session
CLOSE_TIMEOUT = 10  # seconds for each step of ending a session
QUIT_TIMEOUT = 3  # seconds Firefox has to answer that it closes, before it is killed

# Limits of the HTTP side. WebDriver commands are small and Selenium keeps one
# or two connections open.
MAX_BODY = 4 << 20  # bytes in one request body
MAX_LINE = 16 << 10  # bytes in the request line or one header line
MAX_HEADERS = 100  # header lines in one request
MAX_CONNECTIONS = 16  # client connections open at once
IDLE_TIMEOUT = 60.0  # seconds a connection may take to send its next request
LINGER = 2.0  # seconds spent dropping what a refused client still sends

# The protocol's timeouts, in milliseconds: a session starts with these
# unless its capabilities say otherwise. A script timeout of None waits
# without end.
DEFAULT_TIMEOUTS = {"script": 30000, "pageLoad": 300000, "implicit": 0}
MAX_SAFE_INTEGER = (1 << 53) - 1

# The only browser arguments a client may send; the driver adds its own.
HEADLESS_ARGS = ("-headless", "--headless")

# The page source is read in a sandbox of its own, where the page's scripts
# cannot replace `location`, `URL` or the serializer. Each document records
# in that sandbox, before any script of the page runs, the address it was made
# for (MARK_SCRIPT): a document made for another address (a page that moved
# itself elsewhere, the browser's page for a crashed tab) has another mark or
# none, while a page that rewrites its own address with the history API keeps
# its document and its mark. The items answered: that mark, the document's
# address now, the URL the tab navigated to in the browser's own spelling, the
# markup.
SANDBOX = "zorva-firefox-driver"
MARK_SCRIPT = "() => { globalThis.madeFor = document.documentURI; }"
SOURCE_SCRIPT = ("[globalThis.madeFor === undefined ? null : globalThis.madeFor, document.documentURI, %s, "
                 "document.documentElement ? document.documentElement.outerHTML : '']")
CRASHED_TAB = "about:tabcrashed"
# The browser's events the driver acts on: dialogs to answer, windows opened
# and closed (popups to close, a tab the page closed). Events sent from the
# pages' processes (a document made, a navigation committed) would cost every
# page 20-35 ms, so the driver does without them.
EVENTS = ["browsingContext.userPromptOpened", "browsingContext.contextCreated",
          "browsingContext.contextDestroyed"]

# Seconds a command that timed out may wait for an answer to a trivial script
# in the page: a browser that answers is merely slow and keeps its page, one
# that does not is stuck (a script that never yields) and is replaced.
PROBE_TIMEOUT = 1.5
# Seconds between looks at a navigation still under way: a tab or frame that
# does not answer may be held by a page before (busy in its pagehide, unload
# or beforeunload handler, or in a popup or frame left behind), and the page
# is then loaded again in a fresh browser rather than lost; a tab that crashed
# answers with an error and the page is loaded again in a fresh tab.
LEAVE_TIMEOUT = 2.0
# Seconds a page source may take, whatever the session's script timeout.
SOURCE_TIMEOUT = 30.0

# How a navigation ended (Session.load).
LOADED, HELD, BROKEN, GONE = "loaded", "held", "broken", "gone"
# What a probe of a browsing context found (Browser.probe).
ANSWERS, SILENT, FAILED = "answers", "silent", "failed"


def log(message):
    print("zorva_firefox_driver: " + message, file=sys.stderr, flush=True)


class WebDriverError(Exception):
    """An error answered to the client as W3C WebDriver's error object."""

    def __init__(self, code, message, status=500):
        super().__init__(message)
        self.code = code
        self.status = status

    def value(self):
        return {"error": self.code, "message": str(self), "stacktrace": ""}


class Refusal(WebDriverError):
    """A request the server does not serve: answered, then the connection
    closes. `unread` says that part of the request was left unread."""

    def __init__(self, status, code, message, unread=False):
        super().__init__(code, message, status)
        self.unread = unread


def invalid(message):
    return WebDriverError("invalid argument", message, 400)


# ---- who may ask ---------------------------------------------------------------------


def loopback_hosts(port):
    return ("127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port)


def is_json_media_type(values):
    """Whether one Content-Type header names application/json (parameters
    such as charset allowed)."""
    if len(values) != 1:
        return False
    return values[0].split(";", 1)[0].strip().lower() == "application/json"


def check_sender(method, headers, port):
    """Raises a Refusal for a request that a web page could have sent or that
    was meant for another host. `headers` maps lower-case names to the list
    of their values."""
    if "origin" in headers:
        raise Refusal(403, "unknown error", "requests from web pages (with an Origin header) are refused")
    fetch = sorted(name for name in headers if name.startswith("sec-fetch-"))
    if fetch:
        raise Refusal(403, "unknown error", "requests from browsers (with %s) are refused" % ", ".join(fetch))
    hosts = headers.get("host", [])
    if len(hosts) != 1 or hosts[0].lower() not in loopback_hosts(port):
        raise Refusal(400, "invalid argument", "the Host header must be one of %s" % ", ".join(loopback_hosts(port)))
    if method == "POST" and not is_json_media_type(headers.get("content-type", [])):
        raise Refusal(400, "invalid argument", "a POST body must be sent as application/json")


# ---- what may run ----------------------------------------------------------------------


def find_firefox():
    for name in ("firefox-esr", "firefox"):
        found = shutil.which(name)
        if found:
            return found
    return None


def same_program(path, own):
    try:
        return os.path.realpath(path) == os.path.realpath(own)
    except (OSError, ValueError):  # a path with a NUL byte, say
        return False


def checked_firefox(options, own):
    """The program a session runs for its `moz:firefoxOptions`: always `own`,
    the driver's own Firefox (None when there is none). A `binary` is accepted
    only when its real path is that program's, and `args` may hold only the
    headless flag; other option names are not used."""
    if options is None:
        options = {}
    if not isinstance(options, dict):
        raise invalid("moz:firefoxOptions must be an object")
    args = options.get("args")
    if args is not None and (not isinstance(args, list) or any(a not in HEADLESS_ARGS for a in args)):
        raise invalid("the only browser arguments accepted are %s" % " and ".join(HEADLESS_ARGS))
    binary = options.get("binary")
    if binary is not None and not isinstance(binary, str):
        raise invalid("binary must be a string")
    if own is None:
        raise WebDriverError("session not created", "no firefox-esr or firefox executable found")
    if binary is not None and not same_program(binary, own):
        raise invalid("this driver runs only its own Firefox, %s" % own)
    return own


def parse_timeouts(value, current):
    """`current` updated with a timeouts object (milliseconds by name)."""
    if not isinstance(value, dict):
        raise invalid("timeouts must be an object")
    timeouts = dict(current)
    for name, ms in value.items():
        if name not in timeouts:
            raise invalid("unknown timeout %r" % (name,))
        if name == "script" and ms is None:
            timeouts[name] = None
            continue
        if (isinstance(ms, bool) or not isinstance(ms, (int, float)) or not 0 <= ms <= MAX_SAFE_INTEGER
                or ms != int(ms)):
            raise invalid("timeout %s must be an integer from 0 to %d" % (name, MAX_SAFE_INTEGER))
        timeouts[name] = int(ms)
    return timeouts


def requested_capabilities(body):
    """The capabilities a new session may be made with: `alwaysMatch` merged
    with each `firstMatch` entry, in order."""
    capabilities = body.get("capabilities")
    if capabilities is None:
        capabilities = {}
    if not isinstance(capabilities, dict):
        raise invalid("capabilities must be an object")
    always = capabilities.get("alwaysMatch")
    always = {} if always is None else always
    first = capabilities.get("firstMatch")
    first = [{}] if first is None else first
    if not isinstance(always, dict) or not isinstance(first, list) or not first:
        raise invalid("alwaysMatch must be an object and firstMatch a non-empty list")
    merged = []
    for entry in first:
        if not isinstance(entry, dict):
            raise invalid("firstMatch entries must be objects")
        both = sorted(set(entry) & set(always))
        if both:
            raise invalid("capabilities in both alwaysMatch and firstMatch: %s" % ", ".join(both))
        merged.append(dict(always, **entry))
    return merged


def check_page_url(href, target):
    """Raises when the tab shows another document than the one it navigated
    to (fragments aside): a page that moved itself elsewhere, a local file
    say, is not answered for. `href` is the address the document was made
    for, None for a document that has no mark."""
    if href is None:
        raise WebDriverError("unknown error", "the tab shows no document made for %s" % target)
    if href.partition("#")[0] != target.partition("#")[0]:
        raise WebDriverError("unknown error", "the page moved from %s to %s" % (target, href))


def check_document(made_for, address, target):
    """Raises unless the tab shows the document made when it navigated to
    `target`: a crashed tab's page and a page that replaced itself are not
    answered for."""
    if address.startswith(CRASHED_TAB) or (made_for or "").startswith(CRASHED_TAB):
        raise WebDriverError("unknown error", "the page's content process crashed")
    check_page_url(made_for, target)


# ---- temporary folders -------------------------------------------------------------


def process_start_time(pid):
    """When process `pid` started (clock ticks after boot: field 22 of
    /proc/<pid>/stat), or None when there is no such process or no /proc."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
    except OSError:
        return None
    # The command name (field 2) may hold spaces and parentheses: count
    # fields after its closing parenthesis, where field 3 starts.
    fields = data.rpartition(b")")[2].split()
    try:
        return int(fields[22 - 3])
    except (IndexError, ValueError):
        return None


def maker_tag(prefix, pid):
    """The start of the names of the folders that process `pid` makes: the
    sessions' folders here, and web_harvest's launcher folder, whose name it
    takes from this function too."""
    return "%s%d-%d-" % (prefix, pid, process_start_time(pid) or 0)


def folder_is_stale(name, prefix, start_time_of=process_start_time):
    """Whether `name` is a folder of ours whose maker is gone: no process has
    its process id, or the one that has it started at another time."""
    match = re.match(re.escape(prefix) + r"([0-9]+)-([0-9]+)-", name)
    if match is None:
        return False
    return start_time_of(int(match.group(1))) != int(match.group(2))


def sweep_stale_folders(prefix, root=None):
    """Removes the folders of makers that are gone (both the launchers' and
    the drivers' own). Where start times cannot be read, nothing is judged."""
    if process_start_time(os.getpid()) is None:
        return
    root = root or tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        path = os.path.join(root, name)
        if folder_is_stale(name, prefix) and os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)


async def remove_tree(path):
    """Removes a folder without holding up the event loop. Firefox's helper
    processes can still write into a profile for a moment after the main
    process has gone, so one pass may leave something behind: try again for
    a while."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + CLOSE_TIMEOUT
    while True:
        await loop.run_in_executor(None, shutil.rmtree, path, True)
        if not os.path.lexists(path) or loop.time() > deadline:
            return
        await asyncio.sleep(0.05)


# The printer that writes a PDF file; `window.print()` goes to it without a
# dialog, into a file of the browser's own folder.
PDF_PRINTER = "Mozilla Save to PDF"


def printing_prefs(folder):
    printer = "print.printer_%s." % PDF_PRINTER.replace(" ", "_")
    return {
        "print.always_print_silent": True,
        "print.show_print_progress": False,
        "print_printer": PDF_PRINTER,
        printer + "print_to_file": True,
        printer + "print_to_filename": os.path.join(folder, "printed.pdf"),
    }


def write_prefs(profile, folder):
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in dict(PREFS, **printing_prefs(folder)).items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))


def firefox_env(folder):
    env = {k: v for k, v in os.environ.items() if k not in DROPPED_ENV}
    home = os.path.join(folder, "home")
    for sub in ("", ".config", ".cache", ".local/share"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env.update(
        HOME=home,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        XDG_DATA_HOME=os.path.join(home, ".local/share"),
        XDG_RUNTIME_DIR=home,
        # Firefox's lock and start-up files go with the folder too, even
        # when the browser is killed before it can remove them.
        TMPDIR=tmp,
        MOZ_CRASHREPORTER_DISABLE="1",
        # Lets the profile point remote settings at a dummy address.
        MOZ_REMOTE_SETTINGS_DEVTOOLS="1",
    )
    return env


def die_with_parent():
    """Runs in the Firefox child before exec: SIGKILL when the driver dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


# ---- one browser -----------------------------------------------------------------


class Browser:
    """One Firefox: its temporary folder (the profile and a throwaway home),
    its process and the BiDi connection to it."""

    def __init__(self, folder_prefix):
        self.folder_prefix = folder_prefix
        self.folder = None
        self.process = None
        self.socket = None
        self.context = None  # the tab the pages load in
        self.keeper = None  # a blank tab kept open, so that no page can close the last one
        self.tab_gone = False  # the page closed its tab
        self.others = set()  # other top-level contexts: popups the pages opened
        self.next_id = 0
        self.pending = {}  # BiDi command id -> future of its answer
        self.reader = None  # the task that hands out BiDi answers
        self.pump = None  # the task that copies Firefox's output
        self.closer = None  # the task of shut_down()
        self.closing = False
        self.answering = set()  # the tasks that answer dialogs

    async def start(self, firefox):
        """Starts Firefox and opens its BiDi session; answers the capabilities
        that Firefox reports."""
        self.folder = tempfile.mkdtemp(prefix=maker_tag(self.folder_prefix, os.getpid()))
        profile = os.path.join(self.folder, "profile")
        os.mkdir(profile)
        write_prefs(profile, self.folder)
        self.process = await asyncio.create_subprocess_exec(
            firefox, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port", "0",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT, env=firefox_env(self.folder),
            cwd=self.folder, preexec_fn=die_with_parent)
        url = await asyncio.wait_for(self.await_bidi_url(), START_TIMEOUT)
        self.pump = asyncio.ensure_future(self.copy_output())
        self.socket = await asyncio.wait_for(connect_bidi(url + "/session"), START_TIMEOUT)
        self.reader = asyncio.ensure_future(self.read_answers())
        result = await asyncio.wait_for(self.command("session.new", {"capabilities": {}}), START_TIMEOUT)
        tree = await asyncio.wait_for(self.command("browsingContext.getTree", {"maxDepth": 0}), START_TIMEOUT)
        self.keeper = tree["contexts"][0]["context"]
        await asyncio.wait_for(self.command("script.addPreloadScript", {
            "functionDeclaration": MARK_SCRIPT, "sandbox": SANDBOX}), START_TIMEOUT)
        await asyncio.wait_for(self.command("session.subscribe", {"events": EVENTS}), START_TIMEOUT)
        await asyncio.wait_for(self.open_tab(), START_TIMEOUT)
        return result.get("capabilities", {})

    async def open_tab(self):
        """A new tab for the pages, in the foreground (a background tab has
        its timers slowed down, and pages would render otherwise). Firefox
        lets a page close a tab opened this way, but never ends while the
        blank tab it started with stays open."""
        result = await asyncio.wait_for(self.command("browsingContext.create", {
            "type": "tab", "background": False}), CLOSE_TIMEOUT)
        self.context = result["context"]
        self.others.discard(self.context)
        self.tab_gone = False

    async def close_context(self, context):
        """Closes a tab or window without asking its page (no beforeunload
        prompt). A page busy in its pagehide or unload handler may keep the
        answer from coming: the driver goes on after a moment."""
        try:
            await asyncio.wait_for(self.command("browsingContext.close", {
                "context": context, "promptUnload": False}), PROBE_TIMEOUT)
        except (asyncio.TimeoutError, WebDriverError):
            pass
        self.others.discard(context)

    async def prepare(self):
        """Readies the browser for the next page: the windows the pages before
        opened are closed (a popup could move or hold the tab), and a tab the
        page before closed is replaced."""
        if self.others:
            await asyncio.gather(*[self.close_context(c) for c in list(self.others)])
        if self.tab_gone:
            await self.open_tab()

    async def fresh_tab(self):
        """Replaces the pages' tab (crashed, or with what the page before left
        running aborting every navigation) by a new one."""
        await self.close_context(self.context)
        await self.open_tab()

    def alive(self):
        return self.socket is not None and self.reader is not None and not self.reader.done()

    def note_event(self, method, params):
        """Keeps track of the windows the browser reports."""
        context = params.get("context") if isinstance(params, dict) else None
        if not isinstance(context, str):
            return
        if method == "browsingContext.contextCreated":
            if params.get("parent") is None and context not in (self.context, self.keeper):
                self.others.add(context)
        elif method == "browsingContext.contextDestroyed":
            self.others.discard(context)
            if context == self.context:
                self.tab_gone = True

    async def await_bidi_url(self):
        while True:
            line = await self.process.stdout.readline()
            if not line:
                raise WebDriverError("session not created",
                                     "firefox exited before it served WebDriver BiDi")
            text = line.decode("utf-8", "replace")
            sys.stderr.write(text)
            match = re.search(r"WebDriver BiDi listening on (ws://\S+)", text)
            if match:
                return match.group(1)

    async def copy_output(self):
        # Firefox's output goes to the driver's log; reading it also keeps the
        # pipe from filling up and blocking Firefox.
        while True:
            line = await self.process.stdout.readline()
            if not line:
                return
            sys.stderr.write(line.decode("utf-8", "replace"))

    async def read_answers(self):
        """Hands each BiDi answer to the command waiting for it, so that
        commands can be pending side by side (a navigation and the
        `browser.close` that ends it, say), and answers the pages' dialogs.
        Other events and the answers of abandoned commands are dropped."""
        try:
            async for raw in self.socket:
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                method = message.get("method")
                if method == "browsingContext.userPromptOpened":
                    self.answer_prompt(message.get("params"))
                    continue
                if method is not None:
                    self.note_event(method, message.get("params"))
                    continue
                ident = message.get("id")
                future = self.pending.pop(ident, None) if isinstance(ident, int) else None
                if future is not None and not future.done():
                    future.set_result(message)
        except ConnectionClosed:
            pass
        finally:
            for future in self.pending.values():
                if not future.done():
                    future.set_result(None)
            self.pending.clear()

    def answer_prompt(self, prompt):
        """A page's alert, confirm or prompt is dismissed, so that its load
        goes on; a prompt to confirm leaving a page is accepted, so that the
        next page loads. Nothing waits for a dialog: a client that asks for
        one gets the error of an unknown command."""
        if not isinstance(prompt, dict) or not isinstance(prompt.get("context"), str):
            return
        task = asyncio.ensure_future(self.handle_prompt(prompt["context"], prompt.get("type") == "beforeunload"))
        self.answering.add(task)
        task.add_done_callback(self.answering.discard)

    async def handle_prompt(self, context, accept):
        try:
            await asyncio.wait_for(self.command("browsingContext.handleUserPrompt", {
                "context": context, "accept": accept}), CLOSE_TIMEOUT)
        except Exception:  # gone already, or the browser closed it itself
            pass

    async def probe(self, context):
        """Whether the content process of a browsing context answers a trivial
        script soon (ANSWERS), does not (SILENT: busy), or answers with an
        error (FAILED: the context has no page process, as a crashed tab)."""
        try:
            await asyncio.wait_for(self.command("script.evaluate", {
                "expression": "0", "target": {"context": context, "sandbox": SANDBOX},
                "awaitPromise": False}), PROBE_TIMEOUT)
        except asyncio.TimeoutError:
            return SILENT
        except WebDriverError:
            return FAILED
        return ANSWERS

    async def tab_contexts(self):
        """The tab and the frames in it, the tab first."""
        try:
            tree = await asyncio.wait_for(self.command("browsingContext.getTree", {
                "root": self.context}), PROBE_TIMEOUT)
            return list(walk_contexts(tree["contexts"]))
        except (asyncio.TimeoutError, WebDriverError, LookupError, TypeError):
            return [self.context]

    async def answers(self, frames_only=False):
        """Whether the tab (unless `frames_only`) and every frame in it answer
        soon: a frame of another site runs in a process of its own, which a
        busy page of that site, gone from the tab already, may hold for good."""
        contexts = (await self.tab_contexts())[1 if frames_only else 0:]
        found = await asyncio.gather(*[self.probe(c) for c in contexts])
        return SILENT not in found

    def gone(self):
        if self.closing:
            return WebDriverError("invalid session id", "the session has ended", 404)
        return WebDriverError("unknown error", "the connection to Firefox has closed")

    async def command(self, method, params):
        if self.socket is None or self.reader is None or self.reader.done():
            raise self.gone()
        self.next_id += 1
        ident = self.next_id
        future = asyncio.get_running_loop().create_future()
        self.pending[ident] = future
        try:
            await self.socket.send(json.dumps({"id": ident, "method": method, "params": params}))
            message = await future
        except ConnectionClosed:
            message = None
        finally:
            self.pending.pop(ident, None)
        if message is None:
            raise self.gone()
        if message.get("type") == "error":
            code = message.get("error", "unknown error")
            raise WebDriverError(code, message.get("message", code), error_status(code))
        return message.get("result", {})

    async def close(self):
        """Ends Firefox (politely, then by force) and removes the folder; the
        second and later calls wait for the first one's work, which goes on
        when a caller is cancelled."""
        if self.closer is None:
            self.closer = asyncio.ensure_future(self.shut_down())
        await asyncio.shield(self.closer)

    async def shut_down(self):
        self.closing = True
        # A Firefox whose start was cut short has no session to ask to close.
        # One that does not end soon when asked (a download still running,
        # say) is killed: nothing in its folder is needed any more.
        ended = self.context is not None
        if self.socket is not None:
            if ended:
                try:
                    await asyncio.wait_for(self.command("browser.close", {}), QUIT_TIMEOUT)
                except Exception:  # gone already, or not answering
                    ended = False
            if not ended:
                self.kill_process()
            try:
                await asyncio.wait_for(self.socket.close(), CLOSE_TIMEOUT)
            except Exception:
                pass
        if self.reader is not None:
            self.reader.cancel()  # its end answers every pending command
        if self.process is not None:
            if not ended:
                self.kill_process()
            try:
                await asyncio.wait_for(self.process.wait(), QUIT_TIMEOUT)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()
            if self.pump is not None:
                # A lingering child of Firefox may still hold the pipe open.
                try:
                    await asyncio.wait_for(self.pump, CLOSE_TIMEOUT)
                except asyncio.TimeoutError:
                    pass
        if self.folder is not None:
            await remove_tree(self.folder)
            self.folder = None

    def kill_process(self):
        if self.process is not None and self.process.returncode is None:
            try:
                self.process.kill()
            except ProcessLookupError:
                pass

    def kill_now(self):
        """Last resort on the way out: no waiting."""
        self.kill_process()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def walk_contexts(contexts):
    """The ids of browsing contexts in a tree answered by getTree, parents first."""
    for context in contexts or ():
        yield context["context"]
        yield from walk_contexts(context.get("children"))


def aborted(err):
    """Whether a navigation's error says another navigation cut it short (a
    page that navigates from its beforeunload handler, or refreshes itself)."""
    return "NS_BINDING_ABORTED" in str(err)


def start_failure(err):
    """What went wrong in a browser's start, in words for the client and the log."""
    if isinstance(err, WebDriverError):
        return str(err)
    if isinstance(err, asyncio.TimeoutError):
        return "Firefox did not finish starting within %d s" % START_TIMEOUT
    return repr(err)


# ---- one session -----------------------------------------------------------------


class Session:
    """A WebDriver session: its id, timeouts and current page, served by one
    browser. A command that timed out leaves that browser to whatever keeps
    it busy (a script that never yields holds Firefox's content process for
    good, and every later navigation would time out too), so the session
    then ends it and starts a fresh one with the same program and settings;
    the next command waits for that start."""

    def __init__(self, folder_prefix, firefox, capabilities, timeouts):
        self.id = str(uuid.uuid4())
        self.folder_prefix = folder_prefix
        self.firefox = firefox
        self.capabilities = capabilities
        self.timeouts = timeouts
        self.browser = None
        self.retired = []  # browsers replaced by a restart, until they are closed
        self.target = None  # the URL the tab was last told to load
        self.lost = False  # the page was lost with a browser replaced since
        self.starting = None  # the task of the first start or of the latest restart
        self.restart_error = None  # why the latest restart failed
        self.closer = None  # the task of shut_down()
        self.closing = False
        # Commands of the session run one at a time, as WebDriver queues
        # them; status, delete and shutdown do not wait for them.
        self.lock = asyncio.Lock()

    async def open_browser(self):
        self.browser = Browser(self.folder_prefix)
        return await self.browser.start(self.firefox)

    async def start(self):
        """Starts the session's first browser; answers the session's capabilities."""
        self.starting = asyncio.ensure_future(self.open_browser())
        await asyncio.wait([self.starting])
        if self.starting.cancelled():
            raise WebDriverError("session not created", "the driver is ending")
        error = self.starting.exception()
        if isinstance(error, WebDriverError):
            raise error
        if error is not None:
            raise WebDriverError("session not created", start_failure(error))
        caps = self.starting.result()
        caps.update(pageLoadStrategy="normal", timeouts=self.timeouts, acceptInsecureCerts=bool(
            self.capabilities.get("acceptInsecureCerts", False)))
        caps.pop("webSocketUrl", None)
        return caps

    def restart_after(self, what):
        # A session that is closing has its browsers closed by shut_down(),
        # which no longer looks for new ones: nothing may start.
        if self.closing:
            log("%s; the session is ending" % what)
            return
        log("%s; the session goes on in a fresh browser" % what)
        self.starting = asyncio.ensure_future(self.restart())

    async def restart(self):
        old, self.browser = self.browser, None
        self.retired.append(old)
        self.target = None
        self.lost = True
        try:
            await old.close()
            self.retired.remove(old)
            if self.closing:
                return
            await self.open_browser()
        except Exception as err:  # answered to every later command
            self.restart_error = WebDriverError(
                "unknown error", "the browser did not start again after a timeout: %s" % start_failure(err))
            log(str(self.restart_error))
            if self.browser is not None:
                await self.browser.close()

    async def ready(self):
        """The browser for the next command, once a restart under way has ended."""
        if self.starting is not None and not self.starting.done():
            await asyncio.wait([self.starting])
        if self.closing:
            raise WebDriverError("invalid session id", "the session has ended", 404)
        if self.restart_error is not None:
            raise self.restart_error
        return self.browser

    async def after_timeout(self, browser, message):
        """A command timed out: the browser goes on if it still answers (a
        page merely slow keeps what it has loaded), else a fresh one
        replaces it."""
        if not await browser.answers():
            self.restart_after(message + ", and the page does not answer")
        raise WebDriverError("timeout", message)

    async def load(self, browser, url, deadline, fresh):
        """Loads `url` by `deadline` (loop time; TimeoutError past it). Looks
        at the tab while the navigation goes on: answers BROKEN when the tab
        crashed or the navigation was cut short (the page before still
        navigating), GONE when Firefox has ended, and HELD when the tab or
        one of its frames does not answer. What keeps it busy cannot be told
        from outside (a page before busy on leaving, or a popup or frame of
        its site left behind, or the page itself: its address is no proof, a
        page can take any address of its site), so the page then loads again
        in a `fresh` browser, where only the page itself runs and nothing is
        judged held. A page that is merely slow loads until the deadline."""
        loop = asyncio.get_running_loop()
        try:
            await browser.prepare()
        except WebDriverError:
            if not browser.alive():
                return GONE
            raise
        loading = asyncio.ensure_future(browser.command("browsingContext.navigate", {
            "context": browser.context, "url": url, "wait": "complete"}))
        try:
            while True:
                await asyncio.wait([loading], timeout=max(0, min(LEAVE_TIMEOUT, deadline - loop.time())))
                if loading.done():
                    return self.loaded(browser, loading)
                if loop.time() >= deadline:
                    raise asyncio.TimeoutError()
                found = await browser.probe(browser.context)
                if loading.done():
                    continue
                if found == FAILED:
                    return BROKEN
                if fresh:
                    continue
                if found == SILENT or not await browser.answers(frames_only=True):
                    return HELD
        finally:
            loading.cancel()

    @staticmethod
    def loaded(browser, loading):
        try:
            loading.result()
        except WebDriverError as err:
            if not browser.alive():
                return GONE
            if aborted(err) or err.code == "no such frame" or browser.tab_gone:
                return BROKEN
            raise
        return LOADED

    async def navigate(self, url):
        if not isinstance(url, str):
            raise invalid("url must be a string")
        async with self.lock:
            limit = self.timeouts["pageLoad"]
            message = "the page did not load within %d ms" % limit
            deadline = asyncio.get_running_loop().time() + limit / 1000
            try:
                fresh = False
                for retry in (False, True):
                    browser = await self.ready()
                    self.target, self.lost = url, False
                    outcome = await self.load(browser, url, deadline, fresh)
                    if outcome == LOADED:
                        return
                    if retry and outcome == HELD:
                        raise asyncio.TimeoutError()
                    if retry:
                        raise WebDriverError("unknown error", "the page did not load in a fresh %s either"
                                             % ("tab" if outcome == BROKEN else "browser"))
                    fresh = not await self.recover(browser, outcome)
            except asyncio.TimeoutError:
                await self.after_timeout(browser, message)

    async def recover(self, browser, outcome):
        """After a navigation that something other than the page itself
        spoiled: a fresh tab, or a fresh browser when the tab is held by a
        busy process or Firefox has ended; the page is then loaded again.
        Answers whether the browser stays."""
        if outcome == BROKEN:
            try:
                await browser.fresh_tab()
                return True
            except WebDriverError:
                if browser.alive():
                    raise
                outcome = GONE
        self.restart_after("Firefox has ended" if outcome == GONE else "the last page did not let the tab go")
        return False

    async def page_source(self):
        async with self.lock:
            browser = await self.ready()
            if self.lost:
                raise WebDriverError("unknown error", "the page was lost: its browser was replaced")
            target = "''" if self.target is None else "new URL(%s).href" % json.dumps(self.target)
            try:
                result = await asyncio.wait_for(browser.command("script.evaluate", {
                    "expression": SOURCE_SCRIPT % target,
                    "target": {"context": browser.context, "sandbox": SANDBOX},
                    "awaitPromise": False,
                }), SOURCE_TIMEOUT)
            except asyncio.TimeoutError:
                await self.after_timeout(browser, "the page source was not ready within %d s" % SOURCE_TIMEOUT)
        if result.get("type") != "success":
            details = result.get("exceptionDetails", {})
            raise WebDriverError("javascript error", str(details.get("text", "page source")))
        made_for, address, navigated, source = [item.get("value") for item in result["result"]["value"]]
        if self.target is not None:
            check_document(made_for, address, navigated)
        return source

    def browsers(self):
        return self.retired + ([] if self.browser is None else [self.browser])

    async def close(self):
        """Ends the session's browsers and removes their folders; the second
        and later calls wait for the first one's work."""
        if self.closer is None:
            self.closer = asyncio.ensure_future(self.shut_down())
        await asyncio.shield(self.closer)

    async def shut_down(self):
        self.closing = True
        if self.starting is not None and not self.starting.done():
            self.starting.cancel()
            await asyncio.wait([self.starting])
        await asyncio.gather(*[browser.close() for browser in self.browsers()])

    def kill_now(self):
        """Last resort on the way out: no waiting."""
        for browser in self.browsers():
            browser.kill_now()


async def connect_bidi(url):
    # No message size limit: a page source can be far larger than the
    # library's default of 1 MiB, which would close the connection.
    kwargs = dict(max_size=None, ping_interval=None)
    try:
        return await connect(url, proxy=None, **kwargs)
    except TypeError:  # releases before the proxy option
        return await connect(url, **kwargs)


def error_status(code):
    if code in ("invalid argument", "invalid selector"):
        return 400
    if code in ("invalid session id", "unknown command", "no such window", "no such frame"):
        return 404
    return 500


# ---- the HTTP side ----------------------------------------------------------------


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers
        self.body = body


class Driver:
    def __init__(self, port, folder_prefix, idle_timeout=IDLE_TIMEOUT):
        self.port = port
        self.folder_prefix = folder_prefix
        self.idle_timeout = idle_timeout
        self.server = None
        self.session = None
        self.connections = set()  # the writers of open client connections
        # The connections waiting for their next request, longest first.
        self.idle = collections.OrderedDict()
        self.input_closed = False
        self.done = asyncio.Event()

    async def serve(self):
        self.server = await asyncio.start_server(self.connection, "127.0.0.1", self.port, limit=MAX_LINE)
        await self.done.wait()
        self.server.close()
        await self.end_session()

    def stop(self):
        if self.server is not None:
            self.server.close()
        self.done.set()

    async def end_session(self):
        session, self.session = self.session, None
        if session is not None:
            await session.close()

    async def connection(self, reader, writer):
        if len(self.connections) >= MAX_CONNECTIONS and not self.close_longest_idle():
            write_response(writer, 503, WebDriverError("unknown error", "too many connections").value(), True)
            writer.close()
            return
        self.connections.add(writer)
        try:
            await self.converse(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            pass  # a client that went away, kept still too long or stopped reading
        except Exception as err:  # only this connection ends
            log("connection ended by %r" % (err,))
        finally:
            self.connections.discard(writer)
            self.idle.pop(writer, None)
            writer.close()

    def close_longest_idle(self):
        """Makes room for a new connection by closing the one that has waited
        longest for its next request, so that connections opened and left
        unused (a browser's preconnects, say) never lock a client out. A
        client whose kept connection went this way opens another."""
        if not self.idle:
            return False
        writer, _ = self.idle.popitem(last=False)
        self.connections.discard(writer)
        writer.close()
        return True

    async def converse(self, reader, writer):
        while True:
            request = None
            self.idle[writer] = None
            try:
                # Idle time: from the last answer to the end of the next request.
                request = await asyncio.wait_for(read_request(reader), self.idle_timeout)
                if request is None or writer not in self.idle:  # the end, or closed to make room
                    return
                del self.idle[writer]
                check_sender(request.method, request.headers, self.port)
            except Refusal as refusal:
                what = "" if request is None else "%s %s: " % (request.method, request.target)
                log("refused %s%s" % (ascii(what)[1:-1][:200], refusal))
                await self.refuse(reader, writer, refusal)
                return
            status, value, after = await self.route(request)
            closing = after == "shutdown" or "close" in header_tokens(request.headers, "connection")
            if after == "shutdown":
                # Stop listening before answering, so the client sees the
                # port closed as soon as it has the answer.
                self.server.close()
            write_response(writer, status, value, closing)
            await asyncio.wait_for(writer.drain(), self.idle_timeout)
            if after == "shutdown":
                self.done.set()
            if closing:
                return

    async def refuse(self, reader, writer, refusal):
        write_response(writer, refusal.status, refusal.value(), True)
        await asyncio.wait_for(writer.drain(), self.idle_timeout)
        if refusal.unread:
            # Closing with unread bytes would reset the connection and could
            # lose the answer: end the sending side and drop what still
            # comes, for a moment.
            writer.write_eof()
            await drop_input(reader, LINGER)

    async def route(self, request):
        method, body = request.method, request.body
        parts = [p for p in request.target.split("?")[0].split("/") if p]
        try:
            if method == "GET" and parts == ["status"]:
                ready = self.session is None
                return 200, {"ready": ready, "message": "ready" if ready else "session exists"}, None
            if method == "GET" and parts == ["shutdown"]:
                return 200, None, "shutdown"
            if method == "POST" and parts == ["session"]:
                return 200, await self.new_session(json_body(body)), None
            if len(parts) >= 2 and parts[0] == "session":
                session = self.session_for(parts[1])
                rest = (method, tuple(parts[2:]))
                if rest == ("DELETE", ()):
                    await self.end_session()
                    return 200, None, None
                if rest == ("POST", ("timeouts",)):
                    session.timeouts = parse_timeouts(json_body(body), session.timeouts)
                    return 200, None, None
                if rest == ("POST", ("url",)):
                    await session.navigate(json_body(body).get("url"))
                    return 200, None, None
                if rest == ("GET", ("source",)):
                    return 200, await session.page_source(), None
            raise WebDriverError("unknown command", "%s %s" % (method, request.target), 404)
        except WebDriverError as err:
            return err.status, err.value(), None
        except Exception as err:  # the client gets an answer whatever went wrong
            return 500, WebDriverError("unknown error", repr(err)).value(), None

    async def new_session(self, body):
        if self.session is not None or self.done.is_set():
            raise WebDriverError("session not created", "only one session at a time")
        own = find_firefox()
        candidates = requested_capabilities(body)
        # Every entry is checked, so that no refused option passes unseen;
        # the first one is used.
        checked = [(checked_firefox(caps.get("moz:firefoxOptions"), own),
                    parse_timeouts(caps.get("timeouts", {}), DEFAULT_TIMEOUTS)) for caps in candidates]
        (firefox, timeouts), caps = checked[0], candidates[0]
        session = Session(self.folder_prefix, firefox, caps, timeouts)
        self.session = session
        try:
            return {"sessionId": session.id, "capabilities": await session.start()}
        except Exception:
            if self.session is session:
                self.session = None
            await session.close()
            raise

    def session_for(self, session_id):
        if self.session is None or self.session.id != session_id:
            raise WebDriverError("invalid session id", "no session %s" % session_id, 404)
        return self.session


def json_body(body):
    try:
        value = json.loads(body.decode("utf-8") or "{}")
    except ValueError:
        raise invalid("body is not JSON")
    if not isinstance(value, dict):
        raise invalid("body is not a JSON object")
    return value


def header_tokens(headers, name):
    return {t.strip().lower() for v in headers.get(name, []) for t in v.split(",")}


async def read_line(reader):
    try:
        line = await reader.readline()
    except ValueError:  # longer than the reader's limit
        raise Refusal(400, "invalid argument", "request line or header line too long", True)
    if line and not line.endswith(b"\n"):
        raise ConnectionError("connection closed inside a request")
    return line


def body_length(headers):
    if "transfer-encoding" in headers:
        raise Refusal(400, "invalid argument", "a request body must come with a Content-Length", True)
    values = set(headers.get("content-length", ["0"]))
    if len(values) != 1 or not re.fullmatch(r"[0-9]+", next(iter(values))):
        raise Refusal(400, "invalid argument", "malformed Content-Length", True)
    length = int(values.pop())
    if length > MAX_BODY:
        raise Refusal(413, "invalid argument", "request body over %d bytes" % MAX_BODY, True)
    return length


async def read_request(reader):
    """The next request, None at the end of the connection."""
    line = await read_line(reader)
    if not line:
        return None
    words = line.decode("latin-1").split()
    if len(words) != 3 or not words[2].startswith("HTTP/1."):
        raise Refusal(400, "invalid argument", "malformed request line", True)
    headers = {}
    count = 0
    while True:
        line = await read_line(reader)
        if line in (b"\r\n", b"\n"):
            break
        if not line:
            raise ConnectionError("connection closed inside a request")
        count += 1
        name, colon, value = line.decode("latin-1").partition(":")
        if count > MAX_HEADERS or not colon or not name or name != name.strip():
            raise Refusal(400, "invalid argument", "malformed or too many header lines", True)
        headers.setdefault(name.lower(), []).append(value.strip())
    body = await reader.readexactly(body_length(headers))
    return Request(words[0], words[1], headers, body)


async def drop_input(reader, seconds):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    while loop.time() < deadline:
        try:
            if not await asyncio.wait_for(reader.read(1 << 16), deadline - loop.time()):
                return
        except asyncio.TimeoutError:
            return


REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
           413: "Content Too Large", 500: "Internal Server Error", 503: "Service Unavailable"}


def write_response(writer, status, value, close=False):
    payload = json.dumps({"value": value}).encode("utf-8")
    head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: %d\r\nCache-Control: no-cache\r\n%s\r\n"
            % (status, REASONS.get(status, "Error"), len(payload), "Connection: close\r\n" if close else ""))
    writer.write(head.encode("latin-1") + payload)


# ---- start-up --------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="zorva_firefox_driver", allow_abbrev=False,
                                     description="A WebDriver server for a headless Firefox.")
    parser.add_argument("--port", type=int, required=True, help="the port to serve on 127.0.0.1")
    parser.add_argument("--folder-prefix", required=True,
                        help="how the names of temporary folders start")
    parser.add_argument("--launcher-folder", help="removed when standard input closes")
    parser.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT,
                        help="seconds a connection may wait for its next request")
    # Selenium also passes --websocket-port, which this driver does not use.
    args, _ = parser.parse_known_args(argv)
    if not args.folder_prefix or os.sep in args.folder_prefix or "\0" in args.folder_prefix:
        parser.error("--folder-prefix must be a file name")
    if args.launcher_folder is not None and not os.path.basename(
            os.path.normpath(args.launcher_folder)).startswith(args.folder_prefix):
        parser.error("--launcher-folder must be named with the folder prefix")
    if not args.idle_timeout > 0:
        parser.error("--idle-timeout must be positive")
    return args


async def watch_stdin(driver):
    # Only a pipe is watched: its end means the process that started us died.
    try:
        if not stat.S_ISFIFO(os.fstat(0).st_mode):
            return
    except OSError:
        return
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass
    log("standard input closed; ending")
    driver.input_closed = True
    driver.stop()


async def run(args):
    driver = Driver(args.port, args.folder_prefix, args.idle_timeout)
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(signum, driver.stop)
    watcher = asyncio.ensure_future(watch_stdin(driver))
    try:
        await driver.serve()
        if driver.input_closed and args.launcher_folder:
            await remove_tree(args.launcher_folder)
    finally:
        watcher.cancel()
        if driver.session is not None:
            driver.session.kill_now()


def main(argv):
    args = parse_args(argv)
    sweep_stale_folders(args.folder_prefix)
    try:
        asyncio.run(run(args))
    except OSError as err:
        log(str(err))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
