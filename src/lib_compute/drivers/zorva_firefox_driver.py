"""zorva_firefox_driver: a small W3C WebDriver server for a headless Firefox.

web_harvest starts this program through a launcher it writes for each call:
Selenium's Firefox driver runs the launcher as `<launcher> --port N
--websocket-port M`, and the launcher adds the prefix of the temporary folder
names (`--folder-prefix`) and its own folder (`--launcher-folder`). The
program speaks WebDriver's HTTP protocol on 127.0.0.1:N and serves what the
rendering uses: new session, navigate, page source, delete session and
shutdown. It drives `firefox-esr --headless` through the WebDriver BiDi
protocol that Firefox serves itself on a local WebSocket.

Temporary folders: every session lives in a fresh folder (the profile and a
throwaway home), removed when the session ends. Folder names carry the
maker's process id and start time, so a driver start removes the folders
whose maker is gone without taking the folder of a live process that got an
old process id again. Firefox gets a parent-death signal, so it ends with the
driver even when the driver is killed; the driver ends its session, removes
the launcher's folder and exits when its standard input closes (the process
that started it is gone).
"""
import argparse
import asyncio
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

START_TIMEOUT = 60  # seconds for Firefox to announce its BiDi socket
CLOSE_TIMEOUT = 10  # seconds for Firefox to exit after browser.close


def log(message):
    print("zorva_firefox_driver: " + message, file=sys.stderr, flush=True)


class WebDriverError(Exception):
    """An error answered to the client as W3C WebDriver's error object."""

    def __init__(self, code, message, status=500):
        super().__init__(message)
        self.code = code
        self.status = status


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
    """The start of the names of the folders that process `pid` makes."""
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


def write_prefs(profile):
    with open(os.path.join(profile, "user.js"), "w", encoding="utf-8") as f:
        for name, value in PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))


def firefox_env(folder):
    env = {k: v for k, v in os.environ.items() if k not in DROPPED_ENV}
    home = os.path.join(folder, "home")
    for sub in ("", ".config", ".cache", ".local/share"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    env.update(
        HOME=home,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
        XDG_DATA_HOME=os.path.join(home, ".local/share"),
        XDG_RUNTIME_DIR=home,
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


def find_firefox(options):
    binary = options.get("binary")
    if binary:
        return binary
    for name in ("firefox-esr", "firefox"):
        found = shutil.which(name)
        if found:
            return found
    raise WebDriverError("session not created", "no firefox-esr or firefox executable found")


# ---- one browser session ----------------------------------------------------------


class Session:
    def __init__(self, folder_prefix):
        self.id = str(uuid.uuid4())
        self.folder_prefix = folder_prefix
        self.folder = None
        self.process = None
        self.socket = None
        self.context = None
        self.next_id = 0
        self.pump = None

    async def start(self, capabilities):
        options = capabilities.get("moz:firefoxOptions") or {}
        firefox = find_firefox(options)
        self.folder = tempfile.mkdtemp(prefix=maker_tag(self.folder_prefix, os.getpid()))
        profile = os.path.join(self.folder, "profile")
        os.mkdir(profile)
        write_prefs(profile)
        args = [a for a in options.get("args", []) if isinstance(a, str)]
        if "-headless" not in args and "--headless" not in args:
            args.append("--headless")
        self.process = await asyncio.create_subprocess_exec(
            firefox, *args, "--no-remote", "--profile", profile, "--remote-debugging-port", "0",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT, env=firefox_env(self.folder),
            cwd=self.folder, preexec_fn=die_with_parent)
        url = await asyncio.wait_for(self.await_bidi_url(), START_TIMEOUT)
        self.pump = asyncio.ensure_future(self.copy_output())
        self.socket = await connect_bidi(url + "/session")
        result = await self.command("session.new", {"capabilities": {}})
        tree = await self.command("browsingContext.getTree", {"maxDepth": 0})
        self.context = tree["contexts"][0]["context"]
        caps = result.get("capabilities", {})
        caps.update(pageLoadStrategy="normal", acceptInsecureCerts=bool(
            capabilities.get("acceptInsecureCerts", False)))
        caps.pop("webSocketUrl", None)
        return caps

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

    async def command(self, method, params):
        self.next_id += 1
        own_id = self.next_id
        await self.socket.send(json.dumps({"id": own_id, "method": method, "params": params}))
        while True:
            message = json.loads(await self.socket.recv())
            if message.get("id") != own_id:
                continue  # an event, or the answer to an abandoned command
            if message.get("type") == "error":
                code = message.get("error", "unknown error")
                raise WebDriverError(code, message.get("message", code), error_status(code))
            return message.get("result", {})

    async def navigate(self, url):
        if not isinstance(url, str):
            raise WebDriverError("invalid argument", "url must be a string", 400)
        await self.command("browsingContext.navigate",
                           {"context": self.context, "url": url, "wait": "complete"})

    async def page_source(self):
        result = await self.command("script.evaluate", {
            "expression": "document.documentElement ? document.documentElement.outerHTML : ''",
            "target": {"context": self.context},
            "awaitPromise": False,
        })
        if result.get("type") != "success":
            details = result.get("exceptionDetails", {})
            raise WebDriverError("javascript error", str(details.get("text", "page source")))
        return result["result"].get("value", "")

    async def close(self):
        """Ends Firefox (politely, then by force) and removes the folder."""
        if self.socket is not None:
            try:
                await asyncio.wait_for(self.command("browser.close", {}), CLOSE_TIMEOUT)
            except Exception:
                pass
            try:
                await asyncio.wait_for(self.socket.close(), CLOSE_TIMEOUT)
            except Exception:
                pass
            self.socket = None
        if self.process is not None:
            try:
                await asyncio.wait_for(self.process.wait(), CLOSE_TIMEOUT)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()
            if self.pump is not None:
                # A lingering child of Firefox may still hold the pipe open.
                try:
                    await asyncio.wait_for(self.pump, CLOSE_TIMEOUT)
                except asyncio.TimeoutError:
                    pass
            self.process = None
        if self.folder is not None:
            await remove_tree(self.folder)
            self.folder = None

    def kill_now(self):
        """Last resort on the way out: no waiting."""
        if self.process is not None and self.process.returncode is None:
            try:
                self.process.kill()
            except ProcessLookupError:
                pass
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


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


class Driver:
    def __init__(self, port, folder_prefix):
        self.port = port
        self.folder_prefix = folder_prefix
        self.server = None
        self.session = None
        self.input_closed = False
        self.done = asyncio.Event()
        self.busy = asyncio.Lock()  # one command at a time

    async def serve(self):
        self.server = await asyncio.start_server(self.connection, "127.0.0.1", self.port)
        await self.done.wait()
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
        try:
            while True:
                request = await read_request(reader)
                if request is None:
                    break
                method, path, body = request
                status, value, after = await self.route(method, path, body)
                if after == "shutdown":
                    # Stop listening before answering, so the client sees the
                    # port closed as soon as it has the answer.
                    self.server.close()
                write_response(writer, status, value)
                await writer.drain()
                if after == "shutdown":
                    self.done.set()
                    break
        except (ConnectionError, ValueError, asyncio.IncompleteReadError):
            pass  # a client that went away or sent a malformed request
        finally:
            writer.close()

    async def route(self, method, path, body):
        parts = [p for p in path.split("?")[0].split("/") if p]
        async with self.busy:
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
                    if rest == ("POST", ("url",)):
                        await session.navigate(json_body(body).get("url"))
                        return 200, None, None
                    if rest == ("GET", ("source",)):
                        return 200, await session.page_source(), None
                raise WebDriverError("unknown command", "%s %s" % (method, path), 404)
            except WebDriverError as err:
                return err.status, {"error": err.code, "message": str(err), "stacktrace": ""}, None
            except Exception as err:  # the client gets an answer whatever went wrong
                return 500, {"error": "unknown error", "message": repr(err), "stacktrace": ""}, None

    async def new_session(self, body):
        if self.session is not None:
            raise WebDriverError("session not created", "only one session at a time")
        caps = (body.get("capabilities") or {}).get("alwaysMatch") or {}
        session = Session(self.folder_prefix)
        self.session = session
        try:
            capabilities = await session.start(caps)
        except BaseException as err:
            self.session = None
            await session.close()
            if isinstance(err, WebDriverError):
                raise
            if isinstance(err, Exception):
                raise WebDriverError("session not created", repr(err)) from err
            raise
        return {"sessionId": session.id, "capabilities": capabilities}

    def session_for(self, session_id):
        if self.session is None or self.session.id != session_id:
            raise WebDriverError("invalid session id", "no session %s" % session_id, 404)
        return self.session


def json_body(body):
    try:
        value = json.loads(body.decode("utf-8") or "{}")
    except ValueError:
        raise WebDriverError("invalid argument", "body is not JSON", 400)
    if not isinstance(value, dict):
        raise WebDriverError("invalid argument", "body is not a JSON object", 400)
    return value


async def read_request(reader):
    line = await reader.readline()
    if not line:
        return None
    try:
        method, target, _ = line.decode("latin-1").split(" ", 2)
    except ValueError:
        raise ConnectionError("malformed request line")
    length = 0
    while True:
        header = await reader.readline()
        if header in (b"\r\n", b"\n", b""):
            break
        name, _, value = header.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return method, target, body


def write_response(writer, status, value):
    payload = json.dumps({"value": value}).encode("utf-8")
    reasons = {200: "OK", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}
    head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: %d\r\nCache-Control: no-cache\r\n\r\n"
            % (status, reasons.get(status, "Error"), len(payload)))
    writer.write(head.encode("latin-1") + payload)


# ---- start-up --------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="zorva_firefox_driver", allow_abbrev=False,
                                     description="A WebDriver server for a headless Firefox.")
    parser.add_argument("--port", type=int, required=True, help="the port to serve on 127.0.0.1")
    parser.add_argument("--folder-prefix", required=True,
                        help="how the names of temporary folders start")
    parser.add_argument("--launcher-folder", help="removed when standard input closes")
    # Selenium also passes --websocket-port, which this driver does not use.
    args, _ = parser.parse_known_args(argv)
    if not args.folder_prefix or os.sep in args.folder_prefix or "\0" in args.folder_prefix:
        parser.error("--folder-prefix must be a file name")
    if args.launcher_folder is not None and not os.path.basename(
            os.path.normpath(args.launcher_folder)).startswith(args.folder_prefix):
        parser.error("--launcher-folder must be named with the folder prefix")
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
    driver = Driver(args.port, args.folder_prefix)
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
