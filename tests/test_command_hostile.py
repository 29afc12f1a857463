"""The kelosdk command against hostile command lines and files: each ends,
in time, with one line `kelosdk: error: ...` and exit status 1 (2 for a
usage mistake); never a traceback, a hang, or an allocation that a file
sized."""

import os
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
pytest.importorskip("click")
pytest.importorskip("rich")

DD = "0:tpx3-dd-toa-tot"
BINNED = "0:tpx3-binned-count-sums"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A folder of files no user should have to see a traceback for."""
    d = tmp_path_factory.mktemp("hostile")
    (d / "truncated.nxs").write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 50)
    (d / "text.txt").write_text("hello")
    (d / "list.json").write_text("[1, 2, 3]")
    (d / "string.json").write_text('"hello"')
    (d / "broken.json").write_text('{"dacs": ')
    (d / "infinite.json").write_text('{"dacs": {"Ibias_Ikrum": 1e400}}')
    (d / "huge-int.json").write_text('{"dacs": {"Ibias_Ikrum": 100000000000000000000000}}')
    (d / "huge-mask.json").write_text('{"mask": [[1, 2]], "maskSize": [100000000, 100000000]}')
    (d / "mask-text.json").write_text('{"mask": [["a", 2]]}')
    (d / "mask-outside.json").write_text('{"mask": [[5000, 2]]}')
    (d / "mask-flat.json").write_text('{"mask": [1, 2, 3]}')
    (d / "wrong-types.json").write_text('{"dacs": [1, 2], "bias": "x"}')
    (d / "unknown-dac.json").write_text('{"dacs": {"Ibias_Ikrun": 3}}')
    (d / "dacs-then-bad-bias.json").write_text('{"dacs": {"Ibias_Ikrum": 30}, "thresholds": {"THL": 5}, "bias": {"nope": 10}}')
    (d / "latin1.json").write_bytes(b'{"x": "\xe9"}')
    (d / "bad.xml").write_text("<configuration><chip><dac name='Ibias_Ikrum'>x</dac></chip></configuration>")
    (d / "bad.yml").write_text("chips:\n  all:\n    dac:\n      Ibias_Ikrum: [\n")
    with h5py.File(d / "plain.h5", "w") as f:
        f["x"] = 1
    with h5py.File(d / "huge-matrix.nxs", "w") as f:
        det = f.create_group("entry/instrument/detector")
        det.create_dataset("detector_number", shape=(1 << 20, 1 << 20), dtype="u1")  # never written: no space taken
        ev = det.create_group("events")
        ev["event_id"] = np.array([1, 2], np.uint32)
        ev["tot"] = np.array([1, 2], np.uint16)
        ev["event_time_offset"] = np.array([1, 2], np.uint64)
    with h5py.File(d / "huge-frames.nxs", "w") as f:
        f.create_dataset("entry/instrument/detector/data", shape=(1, 1 << 20, 1 << 20), dtype="u4", chunks=(1, 64, 64))
    with h5py.File(d / "settings-not-json.nxs", "w") as f:
        f["entry/instrument/detector/configuration"] = "not json"
    with h5py.File(d / "settings-list.nxs", "w") as f:
        f["entry/instrument/detector/configuration"] = "[1, 2]"
    with h5py.File(d / "settings-array.nxs", "w") as f:
        f.create_dataset("entry/instrument/detector/configuration", shape=(1 << 40,), dtype="u1", chunks=(1 << 16,))
    return d


CASES = [
    # files that are no recording or settings
    (["view", "truncated.nxs", "-o", "x.png"], 1, "cannot plot truncated.nxs"),
    (["view", "text.txt", "-o", "x.png"], 1, "cannot plot text.txt"),
    (["view", "plain.h5", "-o", "x.png"], 1, "cannot plot plain.h5"),
    (["view", "list.json", "-o", "x.png"], 1, "cannot plot list.json"),
    (["view", "huge-matrix.nxs", "-o", "x.png"], 1, "pixel matrix is 1048576 x 1048576 pixels"),
    (["view", "huge-frames.nxs", "-o", "x.png"], 1, "frame is 1048576 x 1048576 pixels"),
    (["view", "nothing.nxs", "-o", "x.png"], 2, "does not exist"),
    (["config", "load", "truncated.nxs"], 1, "truncated.nxs cannot be read as HDF5"),
    (["config", "load", "plain.h5"], 1, "plain.h5 is not a kelosdk recording"),
    (["config", "load", "settings-not-json.nxs"], 1, "its stored settings are not JSON"),
    (["config", "load", "settings-list.nxs"], 1, "its stored settings are not a JSON object"),
    (["config", "load", "settings-array.nxs"], 1, "holds no settings"),
    (["config", "load", "text.txt"], 1, "cannot tell what text.txt is"),
    (["config", "load", "list.json"], 1, "list.json holds a JSON list"),
    (["config", "load", "string.json"], 1, "holds a JSON str"),
    (["config", "load", "broken.json"], 1, "broken.json is not valid JSON"),
    (["config", "load", "latin1.json"], 1, "is not UTF-8 text"),
    (["config", "load", "infinite.json"], 1, "cannot apply infinite.json"),
    (["config", "load", "huge-int.json"], 1, "value too large to convert to int"),
    (["config", "load", "huge-mask.json"], 1, "the mask is 100000000 x 100000000 pixels, the device's 512 x 512"),
    (["config", "load", "mask-text.json"], 1, "cannot apply mask-text.json"),
    (["config", "load", "mask-outside.json"], 1, "masked pixel [5000, 2] is outside"),
    (["config", "load", "mask-flat.json"], 1, "[x, y] pairs"),
    (["config", "load", "wrong-types.json"], 1, "cannot apply wrong-types.json"),
    (["config", "load", "unknown-dac.json"], 1, "did you mean 'Ibias_Ikrum'"),
    # part way: what the device keeps is said
    (["config", "load", "dacs-then-bad-bias.json"], 1, "the device keeps dacs, thresholds, applied before it"),
    (["config", "load", "bad.xml"], 1, "xml document, line 1"),
    (["config", "load", "bad.yml"], 1, "yml document, line"),
    (["config", "load", "text.txt", "--type", "json"], 2, "'json' is not one of 'xml', 'yml'"),
    (["config", "load", "/dev/null"], 1, "cannot tell what /dev/null is"),
    (["config", "load", "."], 2, "is a directory"),
    # numbers and names
    (["record", "-m", DD, "-o", ""], 2, "an empty file name"),
    (["record", "-m", DD, "-o", "."], 2, "is a directory"),
    (["record", "-m", DD, "-o", "x.nxs", "--binning", "-1", "-1", "-1"], 2, "-1 is not in the range"),
    (["record", "-m", BINNED, "-o", "x.nxs", "--binning", "99999999999", "1", "1"], 2, "99999999999 is not in the range"),
    (["record", "-m", BINNED, "-o", "x.nxs", "--binning", "2000", "1", "1"], 1, "binning 2000 x 1 is outside"),
    (["record", "-m", DD, "-o", "x.nxs", "-s", "nan"], 2, "'nan' is not a finite number"),
    (["record", "-m", DD, "-o", "x.nxs", "-s", "1e999"], 2, "'1e999' is not a finite number"),
    (["record", "-m", DD, "-o", "x.nxs", "-s", "-1"], 2, "-1.0 is not in the range x>0"),
    (["record", "-m", DD, "-o", "x.nxs", "-s", "1e-300"], 1, "too short for a 32-bit float"),
    (["record", "-m", DD, "-o", "x.nxs", "-s", "1e-9"], 1, "shorter than one tick of the device clock"),
    (["record", "-m", DD, "-o", "x.nxs", "-s", "1e300"], 1, "shutter duration inf s refused"),
    (["record", "-m", "", "-o", "x.nxs"], 1, "unknown mode ''"),
    (["record", "-m", "0:tpx3-dd-toa-tt", "-o", "x.nxs"], 1, "did you mean '0:tpx3-dd-toa-tot'"),
    (["record", "-m", DD, "-o", "x.nxs", "-d", "99999999999999999999"], 1, "no device 99999999999999999999"),
    (["record", "-m", DD, "-o", "x.nxs", "-c", ""], 1, "unknown channel ''"),
    (["record", "-m", DD, "-o", "x.nxs", "--set", "nonsense"], 2, "NAME=VALUE"),
    (["record", "-m", DD, "-o", "x.nxs", "--set", "Ibias_Ikrun=3"], 1, "did you mean 'Ibias_Ikrum'"),
    (["record", "-m", DD, "-o", "x.nxs", "--set", "Ibias_Ikrum=nan"], 1, "Ibias_Ikrum takes an integer"),
    (["record", "-m", DD, "-o", "x.nxs", "--set", "Ibias_Ikrum=300"], 1, "outside 0 to 255"),
    (["record", "-m", DD, "-o", "x.nxs", "--set", "THL=1e999"], 1, "THL takes a finite number"),
    (["record", "-m", DD, "-o", "x.nxs", "--config", "list.json"], 1, "list.json holds a JSON list"),
    (["info", "truncated.nxs"], 1, "truncated.nxs cannot be read as HDF5"),
    (["info", "99999999999999999999"], 1, "no device 99999999999999999999"),
    (["info", ""], 1, "cannot open"),
    (["info", "--", "-1"], 1, "cannot open -1"),
    (["monitor", "--seconds", "nan", "--count", "1"], 2, "'nan' is not a finite number"),
    (["monitor", "--seconds", "nan"], 2, "'nan' is not a finite number"),
    (["monitor", "--interval", "nan", "--count", "1"], 2, "'nan' is not a finite number"),
    (["monitor", "--interval", "inf", "--count", "2"], 2, "inf is not in the range"),
    (["monitor", "--id", "", "--count", "1"], 1, "unknown monitor ''"),
    (["monitor", "--id", "bias.voltage_v", "--count", "1"], 1, "did you mean 'bias.voltage_V'"),
    (["config", "dump", "-o", ""], 2, "an empty file name"),
    (["config", "dump", "-o", "/dev/full"], 1, "No space left on device"),
    (["config", "dump", "-o", "no/folder/x.json"], 1, "cannot write no/folder/x.json"),
    (["list", "extra"], 2, "unexpected extra argument"),
    (["nosuch"], 2, "No such command 'nosuch'"),
    (["record"], 2, "Missing option '-m'"),
]


@pytest.mark.parametrize("argv, code, text", CASES, ids=[" ".join(a) for a, _, _ in CASES])
def test_hostile_command_lines(files, argv, code, text):
    env = dict(os.environ, KELOSDK_DEBUG="")
    p = subprocess.run([sys.executable, "-P", "-m", "kelosdk", *argv], capture_output=True, text=True, timeout=120,
                       cwd=files, env=env, stdin=subprocess.DEVNULL)
    lines = p.stderr.strip().splitlines()
    assert (p.returncode, len(lines)) == (code, 1), p.stderr
    assert lines[0].startswith("kelosdk: error: ") and text in lines[0], lines[0]
    assert not (files / "x.nxs").exists() and not (files / "x.png").exists()
