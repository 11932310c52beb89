"""Runs the real-browser cases (web_harvest_browser_cases.py) in a new network
namespace with only loopback up, from a temporary working directory, so no
browser, driver or library call can reach another machine. The run gets its
own temporary folder (TMPDIR), so that its checks for leftover driver folders
and browsers see only its own, whatever else runs a browser meanwhile."""
import os
import shutil
import subprocess
import sys

import pytest

CASES = os.path.join(os.path.dirname(__file__), "web_harvest_browser_cases.py")


def can_isolate():
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not can_isolate(), reason="needs unshare -n (root) and ip to cut the network off")
def test_real_browser_cases_in_an_isolated_network(tmp_path):
    assert shutil.which("firefox-esr") or shutil.which("firefox"), "Firefox ESR is not installed"
    inner = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
             "--rootdir", os.path.dirname(CASES), CASES]
    script = 'ip link set lo up && exec "$@"'
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp))
    run = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh"] + inner, cwd=str(tmp_path), env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    output = run.stdout.decode("utf-8", "replace")
    assert run.returncode == 0, output
    assert " passed" in output and "skipped" not in output, output
