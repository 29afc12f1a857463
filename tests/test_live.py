"""The live page in a real browser: Chromium driven by Playwright."""

import base64
import math
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from playwright.sync_api import sync_playwright

from kelosdk import plotting
from kelosdk.live import LivePage, frames
from kelosdk.recording import Recorder, _h5

DD = "0:tpx3-dd-toa-tot"
CHROMIUM = os.environ.get("KELOSDK_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
# Frames a second the page keeps up; an instrumented build (sanitizers, the
# debug interpreter) makes the server and the recorder several times slower.
INSTRUMENTED = "libasan" in os.environ.get("LD_PRELOAD", "") or hasattr(sys, "gettotalrefcount")
MIN_FPS = 5 if INSTRUMENTED else 20
# where the screenshots go to be looked at (default: the test's tmp_path)
SHOTS = os.environ.get("KELOSDK_SCREENSHOTS")

# The command as a user runs it, on a simulated device set up first by `setup`.
DRIVER = """
import sys
from kelosdk.standin import sim
s = sim()
exec(sys.argv[1])
sys.argv = ["kelosdk", *sys.argv[2:]]
from kelosdk.cli import run
run()
"""


@pytest.fixture(scope="module")
def browser():
    if not CHROMIUM:
        if os.environ.get("CI"):
            pytest.fail("no chromium to run the page in: .ci/run installs it (apt-get install chromium)")
        pytest.skip("no chromium on PATH (apt-get install chromium)")
    # the sanitizer lane preloads its runtime: not for the browser or its driver
    saved = {k: os.environ.pop(k) for k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ}
    try:
        pw = sync_playwright().start()
        b = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], timeout=60_000)
    finally:
        os.environ.update(saved)
    yield b
    b.close()
    pw.stop()


def open_page(browser, url):
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.goto(url, timeout=30_000)
    return page, errors


def text(page, id_):
    return page.text_content(f"#{id_}")


def wait_for(page, js, timeout=30):
    page.wait_for_function(js, timeout=timeout * 1000)


def canvas_rgba(page):
    """The hit map canvas as an array [y, x, rgba]."""
    b64 = page.evaluate("""() => {
        const d = document.getElementById("hitmap").getContext("2d").getImageData(0, 0, 512, 512).data;
        let s = "";
        for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
        return btoa(s);
    }""")
    return np.frombuffer(base64.b64decode(b64), np.uint8).reshape(512, 512, 4)


class Command:
    """`kelosdk ARGS` in a child process, on a simulated device set up by
    the Python statements `setup` (with `s` the simulation's control)."""

    def __init__(self, setup, *args):
        # SIGINT as a user's terminal sends it, even when the suite runs with it ignored
        self.proc = subprocess.Popen([sys.executable, "-P", "-c", DRIVER, setup, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        with self.proc.stdout:
            for line in self.proc.stdout:
                self.lines.put(line)
        self.lines.put(None)

    def url(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith("http://"):
                return line.strip()
        self.proc.kill()
        raise AssertionError(f"no URL from the command: {self.proc.stderr.read()}")

    def finish(self, sig=None, timeout=60):
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        with self.proc.stderr:
            return self.proc.returncode, self.proc.stderr.read()


def accounting(path):
    h5py, _ = _h5()
    with h5py.File(path, "r") as f:
        a = f["entry/accounting"]
        return {k: a[k][()] for k in ("items_received", "items_dropped", "complete", "interrupted")}


def listening(pid):
    """(address, port) of every socket the process `pid` listens on."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with_link = os.readlink(f"/proc/{pid}/fd/{fd}") if os.path.islink(f"/proc/{pid}/fd/{fd}") else ""
        if with_link.startswith("socket:["):
            inodes.add(with_link[8:-1])
    out = set()
    for name, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with open(f"/proc/{pid}/net/{name}") as f:
            next(f)
            for row in f:
                cols = row.split()
                if cols[3] != "0A" or cols[9] not in inodes:  # 0A: LISTEN
                    continue
                hexaddr, hexport = cols[1].split(":")
                raw = bytes.fromhex(hexaddr)
                # /proc prints each 32-bit word of the address in host (little-endian) order
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                out.add((socket.inet_ntop(family, raw), int(hexport, 16)))
    return out


def test_page_keeps_up_with_a_recording_at_full_rate(browser, tmp_path):
    """>= 20 frames/s for 5 s while `record --live` takes the device's full
    rate; the recorder drops no more than without the page; the page's
    total is the recorder's, exactly."""
    seconds = "8"
    base = Command("", "record", "-m", DD, "-s", seconds, "-o", str(tmp_path / "base.nxs"), "-q")
    code, err = base.finish(timeout=120)
    assert code == 0, err
    cmd = Command("", "record", "-m", DD, "-s", seconds, "-o", str(tmp_path / "live.nxs"), "-q", "--live",
                  "--linger", "inf")
    page, errors = open_page(browser, cmd.url())
    try:
        wait_for(page, "() => live.frames > 10")
        n0, t0 = int(text(page, "frames-drawn")), time.monotonic()
        time.sleep(5)
        n1, t1 = int(text(page, "frames-drawn")), time.monotonic()
        assert (n1 - n0) / (t1 - t0) >= MIN_FPS, f"{n1 - n0} frames in {t1 - t0:.2f} s"
        wait_for(page, "() => document.getElementById('state').textContent === 'ended'", timeout=60)
        shown = int(text(page, "hits-received"))
        shown_dropped = int(text(page, "hits-dropped"))
    finally:
        code, err = cmd.finish(signal.SIGINT)
    assert code == 0, err
    assert not errors
    live, plain = accounting(tmp_path / "live.nxs"), accounting(tmp_path / "base.nxs")
    assert live["complete"] and not live["interrupted"]
    assert shown == live["items_received"] > 0
    assert shown_dropped == live["items_dropped"] <= plain["items_dropped"]


def test_orientation_matches_the_recording(sim, opened, browser, tmp_path):
    """Masked and noisy pixels sit at the same [x, y] on the canvas as in
    the recorded hit map."""
    sim.set_seed(7)
    sim.set_sources(flood=1)
    sim.set_noise(8, 2e4)
    mask = opened.config.getMask()  # [x, y]
    masked = [(37, 401), (300, 12), (511, 0)]
    for x, y in masked:
        mask[x, y] = 1
    opened.config.setMask(mask)
    path = tmp_path / "o.nxs"
    rec = Recorder(opened, path, DD, shutter=1.0)
    rec.open()
    with rec, LivePage(opened, rec.channel, mode=DD, recorder=rec) as server:
        rec.acquire(1.0)
        rec.close()
        server.run.state = "ended"
        page, errors = open_page(browser, server.url)
        received = rec.result.items_received
        wait_for(page, f"() => live.header && live.header.hits === {received}")
        rgba = canvas_rgba(page)
        # a region dragged out with the mouse: its counts under the map
        box = page.locator("#hitmap").bounding_box()  # may sit between device pixels; events land on whole ones
        page.mouse.move(math.ceil(box["x"] + 100), math.ceil(box["y"] + 200))
        page.mouse.down()
        page.mouse.move(math.ceil(box["x"] + 163), math.ceil(box["y"] + 263), steps=4)
        page.mouse.up()
        region = text(page, "region")
        page.close()
    hitmap = plotting.summarize(str(path))["hitmap"]  # [y, x]
    assert not errors
    black = np.all(rgba[..., :3] == 0, axis=-1)
    assert {(x, y) for y, x in np.argwhere(black)} == {(x, y) for y, x in np.argwhere(hitmap == 0)}
    for x, y in masked:
        assert black[y, x] and hitmap[y, x] == 0
    noisy = {(x, y) for y, x in np.argwhere(hitmap > 20 * np.median(hitmap))}
    hot = rgba[..., 0].astype(int) + rgba[..., 1] - rgba[..., 2] > 380  # the top of the colour map: yellow
    assert len(noisy) >= 6
    assert {(x, y) for y, x in np.argwhere(hot)} == noisy
    assert region.startswith(f"x 100–163, y 200–263: {hitmap[200:264, 100:164].sum()} counts in 4096 pixels"), region


@pytest.mark.parametrize("mode, drawn", [
    (DD, True),
    ("0:tpx-medipix", True),
    ("0:tpx3-binned-packets", True),
    ("0:raw-data", False),
])
def test_mode_families(opened, browser, tmp_path, mode, drawn):
    """Each family drawn (a screenshot to look at); a mode the page cannot
    draw is said so, with the counts and rates still shown."""
    mask = opened.config.getMask()  # [x, y]: a bar and a square to see the matrix's orientation by
    mask[300:450, 60:80] = 1
    mask[40:90, 380:430] = 1
    opened.config.setMask(mask)
    opened.chip.selectMode(mode)
    opened.trigger.setShutterDuration(1.0)
    with LivePage(opened, mode=mode) as server:
        page, errors = open_page(browser, server.url)
        wait_for(page, "() => live.frames > 2")
        opened.acq.begin(server.channel)
        opened.acq.end(server.channel)
        server.run.state = "ended"
        wait_for(page, "() => document.getElementById('state').textContent === 'ended'")
        wait_for(page, "() => live.frames > 0 && live.header.deliveries > 0")
        shots = Path(SHOTS) if SHOTS else tmp_path
        shots.mkdir(parents=True, exist_ok=True)
        page.screenshot(path=str(shots / f"live-{mode.split(':')[1]}.png"))
        note = page.locator("#note")
        note_shown, note_text = note.is_visible(), note.text_content()
        rgba = canvas_rgba(page)
        lit = int(np.count_nonzero(rgba[..., :3].any(axis=-1)))
        rate_drawn = page.evaluate("""() => {
            const d = document.getElementById("rate").getContext("2d").getImageData(0, 0, 420, 170).data;
            let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 2] < 100) n++; return n; }""")
        page.close()
    assert not errors
    assert int(server.feed.frames) > 0
    if drawn:
        assert not note_shown and lit > 1000
    else:
        assert note_shown and "cannot" in note_text and lit == 0
    assert rate_drawn > 0


@pytest.mark.parametrize("args, signal_at, code", [
    (["live", "-m", DD], "acquiring", 130),
    (["live", "-m", DD, "--host", "0.0.0.0"], "acquiring", 130),
    (["record", "-m", DD, "-s", "30", "-q", "--live", "-o", "{tmp}/r.nxs"], "acquiring", 130),
])
def test_listens_on_loopback_and_ctrl_c(tmp_path, args, signal_at, code):
    """Only loopback unless asked (then loudly); Ctrl-C exits 130 and leaves
    a recording complete."""
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    cmd = Command("", *args)
    url = cmd.url()
    port = int(url.rsplit(":", 1)[1].strip("/"))
    sockets = listening(cmd.proc.pid)
    time.sleep(0.5)
    rc, err = cmd.finish(signal.SIGINT)
    assert rc == code, err
    if "--host" in args:
        assert sockets == {("0.0.0.0", port)}
        assert "warning" in err and "network" in err
    else:
        assert sockets == {("127.0.0.1", port)}
        assert "warning" not in err
    if "record" in args:
        a = accounting(tmp_path / "r.nxs")
        assert a["complete"] and a["interrupted"] and a["items_received"] > 0


@pytest.mark.parametrize("args, error", [
    (["live", "-m", DD, "-s", "1", "--port", "{port}"], "port {port} on 127.0.0.1 is in use"),
    (["record", "-m", DD, "-s", "1", "-q", "--live", "-o", "{tmp}/r.nxs", "--port", "{port}"],
     "port {port} on 127.0.0.1 is in use"),
    (["live", "-m", DD, "-s", "1", "-c", "ch9"], "unknown channel 'ch9'; the device has: ch0, ch1"),
    (["live", "-m", "0:nonsense", "-s", "1"], "unknown mode '0:nonsense'; the device has: "),
    (["live", "-m", DD, "-s", "1", "--host", "no-such-host.invalid"], "cannot serve on no-such-host.invalid: "),
    (["live", "-m", DD, "-s", "1", "--set", "NOPE=1"], ""),  # record's settings options, record's errors
])
def test_bad_input_is_one_line(tmp_path, args, error):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    with taken:
        cmd = Command("", *[a.format(tmp=tmp_path, port=port) for a in args])
        rc, err = cmd.finish(timeout=60)
    assert rc == 1
    assert len(err.splitlines()) == 1 and err.startswith("kelosdk: error: " + error.format(port=port)), err
    assert not list(tmp_path.iterdir())  # no recording, not even a partial one


def test_stop_and_start_from_the_page(browser):
    """The page stops the run, refuses a threshold out of range, and starts
    the next run with its shutter and threshold."""
    cmd = Command("", "live", "-m", DD)
    page, errors = open_page(browser, cmd.url())
    try:
        wait_for(page, "() => live.frames > 3 && live.header.hits > 0")
        page.click("#stop")
        wait_for(page, "() => document.getElementById('state').textContent === 'stopped'")
        first = page.evaluate("() => [live.header.hits, live.header.rate_t]")[0]
        page.fill("#next-threshold", "500")
        page.click("#start")
        wait_for(page, "() => document.getElementById('message').textContent.startsWith('cannot start')")
        assert text(page, "state") == "stopped"
        page.fill("#next-threshold", "80")  # above every line of the source: the noisy pixels only
        page.fill("#next-seconds", "0.5")
        page.click("#start")
        wait_for(page, "() => document.getElementById('state').textContent === 'ended'"
                 " && document.getElementById('message').textContent === ''")
        second = int(text(page, "hits-received"))
    finally:
        code, err = cmd.finish(signal.SIGINT)  # waiting for the page: Ctrl-C ends the wait
    assert code == 0, err
    assert not errors
    assert first > 10000 and second < first / 100


def test_disconnect_and_reconnect_resume(opened, browser):
    opened.chip.selectMode(DD)
    opened.trigger.setShutterDuration(0)  # until aborted
    with LivePage(opened, mode=DD) as server:
        opened.acq.begin(server.channel)
        try:
            page, errors = open_page(browser, server.url)
            wait_for(page, "() => live.frames > 5")
            before = int(text(page, "hits-received"))
            page.evaluate("() => live.socket.close()")  # the connection drops
            wait_for(page, "() => document.getElementById('connection').textContent === 'disconnected: reconnecting'"
                     " || live.frames > 0")
            frames_then = page.evaluate("() => live.frames")
            wait_for(page, f"() => live.frames > {frames_then + 5}"
                     " && document.getElementById('connection').textContent === 'connected'")
            assert int(text(page, "hits-received")) > before
            page.reload()  # a new page on the same run: it starts where the run is
            wait_for(page, "() => live.frames > 2")
            assert int(text(page, "hits-received")) > before
            deadline = time.monotonic() + 10
            while server.connections != 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert server.connections == 1
            page.close()
        finally:
            opened.acq.abort(server.channel)
            opened.acq.end(server.channel)
    assert not errors


@pytest.mark.parametrize("host, origin, accepted", [
    ("127.0.0.1:{port}", None, True),  # a script
    ("127.0.0.1:{port}", "http://127.0.0.1:{port}", True),  # the page itself
    ("localhost:{port}", "http://localhost:{port}", True),
    ("127.0.0.1:{port}", "http://evil.example", False),  # another site, in the user's browser
    ("evil.example:{port}", "http://evil.example:{port}", False),  # its name rebound to 127.0.0.1
])
def test_stream_is_for_the_page_and_scripts_only(opened, host, origin, accepted):
    opened.chip.selectMode(DD)
    with LivePage(opened, mode=DD) as server, socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        lines = [f"GET /stream HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append(f"Origin: {origin}")
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").format(port=server.port).encode())
        status = s.recv(4096).split(b"\r\n")[0]
    assert status.startswith(b"HTTP/1.1 101" if accepted else b"HTTP/1.1 403"), status


def test_frames_round_trip():
    for top, dtype in ((255, np.uint8), (256, np.uint16), ((1 << 32) - 1, np.uint32), (1 << 40, np.float64)):
        counts = np.array([[0, 1, 2], [3, 4, top]], np.uint64)
        msg = frames.encode({"hits": 5}, {"hitmap": frames.counts(counts), "tot": np.ones(3)})
        header, arrays = frames.decode(msg)
        assert header["hits"] == 5 and len(msg) % 8 == 0
        assert arrays["hitmap"].dtype == dtype and np.array_equal(arrays["hitmap"], counts)
        assert np.array_equal(arrays["tot"], np.ones(3))

