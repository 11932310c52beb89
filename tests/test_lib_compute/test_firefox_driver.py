"""The bundled browser driver without a browser: its pure helpers imported as
a module, and the program itself spoken to over raw sockets. A stand-in
`firefox-esr` on the driver's PATH records what the driver runs and exits at
once; the real browser is driven in web_harvest_browser_cases.py."""
import os
import shutil
import subprocess

import pytest

from web_harvest_support import (DRIVER_PREFIX, call, exchange, load_driver_program, request_bytes,
                                 selenium_headers, start_driver)

drv = load_driver_program()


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
    ["--folder-prefix", "P-"],
])
def test_command_line_errors_end_the_program(args, capsys):
    with pytest.raises(SystemExit) as info:
        drv.parse_args(args)
    assert info.value.code == 2


def test_the_command_line_selenium_and_the_launcher_give():
    args = drv.parse_args(["--folder-prefix", "P-", "--launcher-folder", "/tmp/P-1-2-x/", "--port", "5",
                           "--websocket-port", "6"])
    assert (args.port, args.folder_prefix, args.launcher_folder) == (5, "P-", "/tmp/P-1-2-x/")


# ---- the program, over raw sockets -------------------------------------------------------


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A stand-in Firefox first on PATH (it records how it was run, then
    exits), and a temporary folder of the drivers' own."""
    root = tmp_path_factory.mktemp("driver")
    bin_dir = root / "bin"
    bin_dir.mkdir()
    runs = root / "runs"
    fake = bin_dir / "firefox-esr"
    fake.write_text('#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >> "%s"\nexit 1\n' % runs)
    fake.chmod(0o755)
    tmp = root / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), TMPDIR=str(tmp))
    return {"env": env, "fake": str(fake), "runs": runs, "tmp": tmp, "root": root}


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


@pytest.mark.parametrize("method, path, body, status, error", [
    ("GET", "/session/x/cookie", None, 404, "invalid session id"),
    ("GET", "/no/such/command", None, 404, "unknown command"),
    ("POST", "/session", b"{not json", 400, "invalid argument"),
    ("POST", "/session", b"[1]", 400, "invalid argument"),
])
def test_the_program_answers_errors_in_webdriver_form(shared_driver, runs, method, path, body, status, error):
    proc, port = shared_driver
    data = request_bytes(method, path, selenium_headers(port), body or b"")
    answer = exchange(port, data)
    assert (answer.status, answer.value["error"], answer.closed) == (status, error, False)
    assert runs() == []
    assert alive(proc, port)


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
