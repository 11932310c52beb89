"""Lifecycle of stores and scans (the directory is released when the last
object holding it goes), and record mode under failures that leave a process
or its files in a bad state: a killed writer and read-only record files."""
import gc
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import plyvel
import pytest

from lib_dsa import link_store, pair_store


def reopens(path, mode=False):
    s = pair_store.kv_store(path, mode)
    s.db.close()
    return True


@pytest.mark.parametrize("mode", [False, True])
def test_dropping_the_store_and_its_iterators_releases_the_directory(tmp_path, mode):
    path = str(tmp_path / "db")
    s = pair_store.kv_store(path, mode)
    s.batch_write([("set", b"k%d" % i, b"v") for i in range(10)])
    finished, abandoned = s.iterator(), s.iterator(reverse=True)
    while finished.has_next():
        finished.get_next()
    abandoned.get_next()
    with pytest.raises(plyvel.IOError):
        pair_store.kv_store(path, mode)
    del s, finished, abandoned
    assert reopens(path, mode)


@pytest.mark.parametrize("mode", [False, True])
def test_a_scan_outlives_its_dropped_store(tmp_path, mode):
    path = str(tmp_path / "db")
    s = pair_store.kv_store(path, mode)
    s.batch_write([("set", b"k%d" % i, b"v%d" % i) for i in range(3)])
    it = s.iterator()
    first = it.get_next()
    del s
    gc.collect()
    rest = [it.get_next() for _ in range(3)]
    assert first[0] == b"k0" and [r[0] for r in rest[:2]] == [b"k1", b"k2"] and rest[2] is None
    del it, first, rest
    assert reopens(path, mode)


def test_a_store_in_a_reference_cycle_is_released_by_the_collector(tmp_path):
    # No scan is open: plyvel itself may close a database before a LevelDB
    # iterator on it when the collector takes both in one pass.
    path = str(tmp_path / "db")
    s = pair_store.kv_store(path)
    s.me = s
    del s
    gc.collect()
    assert reopens(path)


def test_a_graph_store_reopens_after_the_first_is_gone(tmp_path):
    base = str(tmp_path / "g")
    g = link_store.graph_store(base, True)
    g.set_edge("a", "b")
    g.set_node("a", "A")
    it = g.edge_iterator("a")
    it.has_next()
    with pytest.raises(plyvel.IOError):
        link_store.graph_store(base)
    del g, it
    g = link_store.graph_store(base, True)
    assert g.iterate_edges("a") == [b"b"] and g.get_node("a") == b"A"


# ---- record mode when the writer dies or its files refuse appends -----------------------

WRITER = textwrap.dedent(
    """
    import sys
    from lib_dsa import pair_store
    s = pair_store.kv_store(sys.argv[1], True)
    print("ready", flush=True)
    i = 0
    while True:
        key = b"k%d" % (i % 40)
        s.set(key, b"value of " + key + b" #%d" % i)
        i += 1
    """
)


def check_every_key_reads_its_own_value(store):
    it = store.iterator()
    while it.has_next():
        key, value = it.get_next()
        assert value.startswith(b"value of " + key + b" #"), (key, value)


def test_a_writer_killed_mid_loop_never_leaves_a_key_naming_another_keys_record(tmp_path):
    path = str(tmp_path / "db")
    for round_ in range(5):
        child = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE)
        assert child.stdout.readline().strip() == b"ready"
        time.sleep(0.05 + 0.03 * round_)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        s = pair_store.kv_store(path, True)
        check_every_key_reads_its_own_value(s)
        # The ids the killed writer may have reserved go to the next appends.
        for i in range(40):
            key = b"k%d" % i
            if s.get(key) is None:
                s.set(key, b"value of " + key + b" #after")
        s.batch_write([("set", b"k%d" % i, b"value of k%d #batch" % i) for i in range(0, 40, 7)])
        check_every_key_reads_its_own_value(s)
        del s


# The writer's exit message when this machine cannot run it as a process
# that file modes bind.
SKIP = "skip: "
READ_ONLY_WRITER = f"SKIP = {SKIP!r}\n" + textwrap.dedent(
    """
    import os, sys
    from lib_dsa import pair_store  # imported first: nobody may not read the interpreter's files
    if os.geteuid() == 0:  # root ignores file modes: write as nobody
        try:
            os.setgid(65534)
            os.setuid(65534)
        except OSError as e:  # a user namespace that maps no other id, say
            sys.exit(f"{SKIP}cannot drop root's privileges here ({e})")
    try:
        open(sys.argv[1] + ".index", "r+b").close()
    except PermissionError:
        pass
    else:
        sys.exit(f"{SKIP}file modes do not bind this process")
    s = pair_store.kv_store(sys.argv[1], True)
    for attempt in (lambda: s.set(b"k", b"new"), lambda: s.batch_write([("set", b"k", b"new")])):
        try:
            attempt()
        except PermissionError:
            pass
        else:
            sys.exit("the append did not fail")
    assert s.get(b"k") == b"old", s.get(b"k")
    assert s.get(b"other") is None
    print("ok")
    """
)


def test_read_only_record_files_fail_the_append_and_write_no_key():
    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o777)
        path = os.path.join(base, "db")
        s = pair_store.kv_store(path, True)
        s.set(b"k", b"old")
        del s
        for name in os.listdir(path):
            os.chmod(os.path.join(path, name), 0o666)
        os.chmod(path, 0o777)
        os.chmod(path + ".index", 0o444)
        os.chmod(path + ".data", 0o444)
        out = subprocess.run([sys.executable, "-c", READ_ONLY_WRITER, path], capture_output=True)
        reason = out.stderr.decode().strip()
        if out.returncode == 1 and reason.startswith(SKIP):
            pytest.skip(reason[len(SKIP) :])
        assert out.returncode == 0 and out.stdout.strip() == b"ok", out.stderr.decode()[-2000:]
    finally:
        subprocess.run(["rm", "-rf", base], check=True)
