"""The recorder's file on disk: what it may replace, its temporary file, its
placing, interrupts and stop signals while it is finished, forks, and a
registration taken over by someone else."""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

h5py = pytest.importorskip("h5py")
pytest.importorskip("hdf5plugin")

from kelosdk.recording import Recorder, RecordingWarning, record  # noqa: E402

DD = "0:tpx3-dd-toa-tot"


def files_in(folder):
    return sorted(os.listdir(folder))


# --- what a target may be ---------------------------------------------------------------


def _fifo(p, victim):
    os.mkfifo(p)


def _link_to_file(p, victim):
    os.symlink(victim, p)


def _link_to_null(p, victim):
    os.symlink(os.devnull, p)


def _dangling_link(p, victim):
    os.symlink(victim.parent / "nowhere", p)


def _socket(p, victim):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(p))
    s.close()


def _folder(p, victim):
    os.mkdir(p)


@pytest.mark.parametrize("make, text", [
    (_fifo, "is a FIFO"), (_link_to_file, "is a symbolic link"), (_link_to_null, "is a symbolic link"),
    (_dangling_link, "is a symbolic link"), (_socket, "is a socket"), (_folder, "is a folder"),
], ids=["fifo", "link-to-file", "link-to-device", "dangling-link", "socket", "folder"])
@pytest.mark.parametrize("how", ["api", "command"])
def test_only_a_regular_file_is_replaced(opened, sim, tmp_path, monkeypatch, make, text, how):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep")
    target = tmp_path / "run.nxs"
    make(target, victim)
    before = files_in(tmp_path)
    if how == "api":
        with pytest.raises(OSError, match=text):
            record(opened, target, mode=DD, seconds=0.05, overwrite=True)
    else:
        from click.testing import CliRunner
        from kelosdk.cli import main
        opened.close()
        monkeypatch.chdir(tmp_path)
        r = CliRunner().invoke(main, ["record", "-q", "-m", DD, "-s", "0.05", "-o", "run.nxs", "--overwrite"])
        lines = r.output.strip().splitlines()
        if make is _folder:  # refused by the option's own check, a usage error
            assert r.exit_code == 2 and "is a directory" in r.output, r.output
        else:
            assert r.exit_code == 1 and len(lines) == 1 and lines[0].startswith("kelosdk: error: ") and text in lines[0], r.output
    assert files_in(tmp_path) == before and victim.read_bytes() == b"keep"
    assert os.path.lexists(target) and not (target.is_file() and not target.is_symlink())


def test_the_temporary_file_never_follows_a_planted_link(opened, tmp_path):
    """Links planted at every name the old scheme would use, and the
    temporary name swapped for a link while recording: the victim stays."""
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep")
    for pid in range(os.getpid() - 2, os.getpid() + 3):
        os.symlink(victim, tmp_path / f".run.nxs.{pid}.partial")
    with Recorder(opened, tmp_path / "run.nxs", DD) as rec:
        tmp = rec._tmp.path
        assert os.path.dirname(tmp) == str(tmp_path) and not os.path.islink(tmp)
        assert os.stat(tmp).st_mode & 0o777 == 0o666 & ~_umask()
        os.rename(tmp, tmp_path / "moved-away")
        os.symlink(victim, tmp)
        rec.acquire(0.05)
    assert victim.read_bytes() == b"keep"
    assert h5py.is_hdf5(tmp_path / "run.nxs") and rec.result.complete and rec.result.items_written > 0
    assert os.path.islink(tmp)  # the planted link is not ours to remove


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


@pytest.mark.parametrize("appears", ["file", "fifo"])
def test_a_name_taken_during_the_recording_is_kept_and_the_recording_too(opened, tmp_path, appears):
    path = tmp_path / "run.nxs"
    with pytest.raises(FileExistsError) as e:
        with Recorder(opened, path, DD, overwrite=appears == "fifo") as rec:
            rec.acquire(0.05)
            if appears == "file":
                path.write_bytes(b"another process's file")
            else:
                os.mkfifo(path)
    kept = tmp_path / "run.1.nxs"
    assert str(kept) in str(e.value) and e.value.result.path == str(kept) == rec.result.path
    assert files_in(tmp_path) == ["run.1.nxs", "run.nxs"]
    if appears == "file":
        assert path.read_bytes() == b"another process's file"
    else:
        assert os.path.exists(path) and not path.is_file()
    with h5py.File(kept) as f:
        assert f["entry/accounting/complete"][()] and f["entry/accounting/items_written"][()] == rec.result.items_written > 0


# --- interrupts while the file is finished, stop signals ------------------------------------------

SLOW_FINISH = textwrap.dedent("""
    import json, sys, time
    from kelosdk.kelo import Device
    from kelosdk.recording import Recorder, nexus
    from kelosdk.standin import sim
    s = sim(); s.reset(); s.set_rate(0); s.set_delivery_size(4096)
    write = nexus._EventSink.write
    def slow(self, d):
        time.sleep(0.1)
        return write(self, d)
    nexus._EventSink.write = slow
    with Device() as dev:
        dev.open(dev.enumerate()[0].connectionString)
        rec = Recorder(dev, sys.argv[1], "0:tpx3-dd-toa-tot", queue_bytes=40 * 4096 * 16, wait=0)
        said = []
        def progress(st):
            if st.deliveries_dropped and not said:
                said.append(print("full", flush=True))
        try:
            with rec:
                rec.acquire(30, progress=progress)
        except KeyboardInterrupt:
            r = rec.result
            print(json.dumps([r.items_written, r.items_received, r.items_dropped, r.complete]), flush=True)
            sys.exit(42)
""")


@pytest.mark.parametrize("interrupts", [2, 3])
def test_more_interrupts_wait_for_the_file(tmp_path, interrupts, interruptible):
    """The first Ctrl-C ends the acquisition; while some 40 deliveries are
    written (4 s) a second one says the file is being finished, a third
    drops what is not written yet: the file is complete either way."""
    path = tmp_path / "run.nxs"
    p = subprocess.Popen([sys.executable, "-P", "-c", SLOW_FINISH, str(path)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, **interruptible)
    said = queue.Queue()
    threading.Thread(target=lambda: [*map(said.put, p.stderr), said.put(None)], daemon=True).start()
    lines = []
    try:
        assert p.stdout.readline().strip() == "full"
        p.send_signal(signal.SIGINT)
        threading.Event().wait(0.4)
        p.send_signal(signal.SIGINT)
        if interrupts == 3:  # after the second has been heard: two signals close together count once
            while "finishing" not in "".join(lines):
                line = said.get(timeout=30)
                assert line is not None, "".join(lines)
                lines.append(line)
            p.send_signal(signal.SIGINT)
        p.wait(timeout=60)
        out = p.stdout.read()  # a few lines: they fit in the pipe
    finally:
        p.kill()
        p.wait(timeout=10)
    while (line := said.get(timeout=10)) is not None:
        lines.append(line)
    p.stdout.close(), p.stderr.close()  # the reader is done with stderr
    err = "".join(lines)
    assert p.returncode == 42, err
    written, received, dropped, complete = json.loads(out.splitlines()[-1])
    assert complete and received == written + dropped
    assert "finishing" in err and "Traceback" not in err
    assert ("dropping the data not yet written" in err) == (interrupts == 3)
    assert files_in(tmp_path) == ["run.nxs"]
    with h5py.File(path) as f:
        acc = f["entry/accounting"]
        assert acc["complete"][()] and acc["interrupted"][()]
        assert len(f["entry/instrument/detector/events/event_id"]) == written == acc["items_written"][()]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_stop_signals_leave_a_complete_interrupted_file(tmp_path, sig):
    path = tmp_path / "run.nxs"
    argv = [sys.executable, "-P", "-m", "kelosdk", "record", "-m", DD, "-s", "30", "-o", str(path), "-q"]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                         preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGTERM,
                                                                                        signal.SIGHUP)])
    try:
        for _ in range(1200):
            partial = [n for n in os.listdir(tmp_path) if n.endswith(".partial")]
            if partial and (tmp_path / partial[0]).stat().st_size > 1_500_000:
                break
            threading.Event().wait(0.05)
        else:
            pytest.fail("no data reached the file in 60 s")
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        p.wait(timeout=10)
    assert p.returncode == 128 + sig, err
    assert "Traceback" not in err and f"interrupted: {path} holds" in err
    assert files_in(tmp_path) == ["run.nxs"]
    with h5py.File(path) as f:
        acc = f["entry/accounting"]
        assert acc["interrupted"][()] and acc["complete"][()]
        n = acc["items_written"][()]
        assert n == len(f["entry/instrument/detector/events/event_id"]) > 0
        assert f"{n:,} hits" in err
        # the shutter was open about as long as the run, not the 30 s asked for
        assert 0 < f["entry/instrument/detector/count_time"][()] < 20
        assert f["entry/acquisitions/interrupted"][()].tolist() == [True]


# --- forks and registrations ---------------------------------------------------------------------

FORK = textwrap.dedent("""
    import json, os, sys
    from kelosdk.kelo import Device
    from kelosdk.recording import Recorder
    dev = Device()
    dev.open(dev.enumerate()[0].connectionString)
    child = False
    with Recorder(dev, sys.argv[1], "0:tpx3-dd-toa-tot") as rec:
        rec.acquire(0.05)
        pid = os.fork()
        if pid == 0:
            child = True
        else:
            _, status = os.waitpid(pid, 0)
            rec.acquire(0.05)
    if child:
        sys.exit(0)  # a normal exit: the with block left, h5py and the interpreter finalized
    r = rec.result
    print(json.dumps([os.waitstatus_to_exitcode(status), r.items_written, r.complete]), flush=True)
    dev.close()
    dev.finalize()
""")


def test_a_forked_child_leaves_the_recording_alone(tmp_path):
    path = tmp_path / "run.nxs"
    p = subprocess.run([sys.executable, "-P", "-c", FORK, str(path)], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    child, written, complete = json.loads(p.stdout.splitlines()[-1])
    assert child == 0 and complete and written > 0
    assert files_in(tmp_path) == ["run.nxs"]
    with h5py.File(path) as f:
        assert f["entry/accounting/items_written"][()] == written == len(f["entry/instrument/detector/events/event_id"])
        assert f["entry/accounting/acquisitions"][()] == 2


@pytest.mark.parametrize("by", ["callable", "recorder"])
def test_a_replaced_registration_is_reported(opened, tmp_path, by):
    path = tmp_path / "run.nxs"
    seen = []
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        with Recorder(opened, path, DD) as rec:
            rec.acquire(0.05)
            if by == "callable":
                opened.acq.setDataCallback("ch0", lambda packets, meta: seen.append(len(packets)))
                rec.acquire(0.05)
            else:
                with Recorder(opened, tmp_path / "other.nxs", DD) as other:
                    other.acquire(0.05)
                rec.acquire(0.05)
    r = rec.result
    assert [w for w in said if issubclass(w.category, RecordingWarning) and "replaced" in str(w.message)]
    assert not r.complete and r.items_written > 0
    with h5py.File(path) as f:
        acc = f["entry/accounting"]
        assert not acc["complete"][()] and "replaced" in acc["incomplete_reason"][()].decode()
        assert acc["items_written"][()] == r.items_written
        assert f["entry/acquisitions/items"][()].tolist()[1] == 0  # the acquisition it missed
    if by == "callable":
        assert sum(seen) > 0
    else:
        assert other.result.complete
