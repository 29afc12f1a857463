"""The kelosdk command: every subcommand, its help, and one-line errors."""

import json
import subprocess
import sys

import pytest

pytest.importorskip("click")
pytest.importorskip("rich")
h5py = pytest.importorskip("h5py")
pytest.importorskip("hdf5plugin")

from click.testing import CliRunner  # noqa: E402

from kelosdk.cli import main  # noqa: E402

DD = "0:tpx3-dd-toa-tot"


@pytest.fixture
def run(sim, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def invoke(*args, code=0):
        r = CliRunner().invoke(main, list(args), catch_exceptions=False)
        assert r.exit_code == code, r.output
        return r
    return invoke


@pytest.mark.parametrize("cmd", [[], ["list"], ["info"], ["record"], ["view"], ["monitor"], ["config"],
                                 ["config", "dump"], ["config", "load"], ["demo"]])
def test_help_everywhere(run, cmd):
    out = run(*cmd, "--help").output
    assert out.startswith("Usage: ") and "--help" in out


def test_record_then_view(run, tmp_path):
    out = run("record", "-m", DD, "-s", "0.2", "-o", "run.nxs").output
    assert "run.nxs:" in out and "0 dropped" in out
    with h5py.File(tmp_path / "run.nxs") as f:
        n = f["entry/accounting/items_written"][()]
        assert n == len(f["entry/instrument/detector/events/event_id"]) > 0
    assert f"{n:,} hits" in out
    run("view", "run.nxs", "-o", "run.png")
    assert (tmp_path / "run.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for mode in ("0:tpx-medipix", "0:tpx3-binned-count-sums", "0:raw-data", "0:tpx3-seq-itot-event"):
        run("record", "-q", "-m", mode, "-s", "0.05", "-o", "other.nxs", "--overwrite")
        run("view", "other.nxs", "-o", "other.png")
        assert (tmp_path / "other.png").stat().st_size > 1000


@pytest.mark.parametrize("args, message", [
    (["record", "-m", "0:nope", "-o", "x.nxs"], "unknown mode '0:nope'"),
    (["record", "-m", DD, "-c", "ch7", "-o", "x.nxs"], "unknown channel 'ch7'"),
    (["record", "-m", DD, "-o", "exists.nxs"], "exists.nxs exists (use --overwrite)"),
    (["record", "-m", DD, "-o", "no/folder/x.nxs"], "cannot write"),
    (["record", "-m", DD, "-d", "sim://nothing", "-o", "x.nxs"], "cannot open sim://nothing"),
    (["view", "exists.nxs", "-o", "x.png"], "cannot plot exists.nxs"),
    (["monitor", "--id", "nope", "--count", "1"], "unknown monitor 'nope'"),
    (["config", "load", "exists.nxs"], "cannot apply"),
])
def test_user_mistakes_give_one_line(run, tmp_path, args, message):
    (tmp_path / "exists.nxs").write_text('{"dacs": {"nope": 1}}' if args[0] == "config" else "not a recording")
    r = CliRunner().invoke(main, args)
    assert r.exit_code == 1, r.output
    lines = r.output.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelosdk: error: ") and message in lines[0], r.output
    assert sorted(p.name for p in tmp_path.iterdir()) == ["exists.nxs"]


def test_list_info_monitor(run):
    assert "sim://kelo-0" in run("list").output
    assert "W0042_E05" in run("info").output
    d = json.loads(run("info", "0", "--json").output)
    assert d["identity"]["connectionString"] == "sim://kelo-0" and "Ibias_Ikrum" in d["dacs"]
    out = run("monitor", "--count", "2", "--interval", "0.05", "--id", "bias.voltage_V").output
    assert out.count("bias.voltage_V") == 2
    run("monitor", "--seconds", "0.1", "--interval", "0.05")


def test_config_dump_and_load(run, opened, tmp_path):
    opened.close()
    dump = json.loads(run("config", "dump").output)
    dump["dacs"]["Ibias_Ikrum"] = 33
    dump["mask"] = [[1, 2], [3, 4]]
    (tmp_path / "c.json").write_text(json.dumps(dump))
    out = run("config", "load", "c.json").output
    assert "applied" in out and "dacs" in out and "mask" in out
    run("record", "-q", "-m", DD, "-s", "0.05", "-o", "run.nxs")
    assert "applied" in run("config", "load", "run.nxs").output
    run("config", "dump", "-o", "again.json")
    assert json.loads((tmp_path / "again.json").read_text())["identity"] == dump["identity"]


def test_settings_that_fail_part_way_change_only_what_they_say(opened):
    from kelosdk.recording import apply

    before = opened.chip.getDacValue("Ibias_Ikrum")
    with pytest.raises(ValueError, match="outside"):  # the mask is checked before anything changes
        apply(opened, {"dacs": {"Ibias_Ikrum": before + 7}, "mask": [[5000, 2]]})
    assert opened.chip.getDacValue("Ibias_Ikrum") == before
    with pytest.raises(Exception) as failed:
        apply(opened, {"dacs": {"Ibias_Ikrum": before + 7}, "bias": {"nope": 10}})
    assert failed.value.applied == ["dacs"] and opened.chip.getDacValue("Ibias_Ikrum") == before + 7


def test_a_dump_that_cannot_be_written_whole_leaves_the_file_as_it_was(sim, tmp_path):
    (tmp_path / "c.json").write_text('{"old": true}\n')
    code = ("import resource, sys; resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200)); "
            "from kelosdk.cli import main; sys.argv = ['kelosdk', 'config', 'dump', '-o', 'c.json']; main()")
    out = subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 1 and "cannot write c.json" in out.stderr  # past 200 bytes: "File too large"
    assert (tmp_path / "c.json").read_text() == '{"old": true}\n' and len(list(tmp_path.iterdir())) == 1


@pytest.mark.parametrize("argv, code, text", [
    (["--help"], 0, "Usage: "),
    ([], 0, "acquired"),
    (["record", "-m", "0:nope", "-o", "x.nxs"], 1, "kelosdk: error: unknown mode"),
])
def test_python_dash_m(tmp_path, argv, code, text):
    p = subprocess.run([sys.executable, "-P", "-m", "kelosdk", *argv], capture_output=True, text=True,
                       timeout=120, cwd=tmp_path)
    assert p.returncode == code, p.stderr
    assert text in p.stdout + p.stderr and "Traceback" not in p.stderr


def test_settings_stay_across_commands_until_power_cycled(run, tmp_path):
    dump = json.loads(run("config", "dump").output)
    dump["dacs"]["Ibias_Ikrum"] = 33
    dump["mask"] = [[x, y] for x in range(512) for y in range(256)]  # the lower half
    (tmp_path / "c.json").write_text(json.dumps(dump))
    run("config", "load", "c.json")
    d = json.loads(run("info", "--json").output)
    assert d["dacs"]["Ibias_Ikrum"] == 33 and len(d["mask"]) == 512 * 256
    run("record", "-q", "-m", DD, "-s", "0.1", "-o", "masked.nxs")
    with h5py.File(tmp_path / "masked.nxs") as f:
        ids = f["entry/instrument/detector/events/event_id"][()]
        assert len(ids) > 0 and (ids // 512 >= 256).all()  # address y * 512 + x: hits only where y >= 256
    p = subprocess.run([sys.executable, "-P", "-m", "kelosdk.standin", "power-cycle"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    d = json.loads(run("info", "--json").output)
    assert d["dacs"]["Ibias_Ikrum"] == 15 and d["mask"] == []


def test_record_with_config_and_set(run, tmp_path):
    dump = json.loads(run("config", "dump").output)
    dump["thresholds"] = {"THL": 9.0}
    dump.pop("rawThresholds")
    (tmp_path / "c.json").write_text(json.dumps(dump))
    run("record", "-q", "-m", DD, "-s", "0.05", "-o", "run.nxs", "--config", "c.json", "--set", "Ibias_Ikrum=20",
        "--set", "bias-0=120")
    with h5py.File(tmp_path / "run.nxs") as f:
        stored = json.loads(f["entry/instrument/detector/configuration"][()])
    assert stored["thresholds"]["THL"] == 9.0 and stored["dacs"]["Ibias_Ikrum"] == 20 and stored["bias"]["bias-0"] == 120
    # a recording's stored settings serve as --config too
    run("record", "-q", "-m", DD, "-s", "0.05", "-o", "again.nxs", "--config", "run.nxs")


@pytest.mark.parametrize("name, text", [
    ("c.xml", '<configuration><chip index="all"><dac name="Ibias_Ikrum">44</dac></chip></configuration>'),
    ("c.yml", "chips:\n  all:\n    dac:\n      Ibias_Ikrum: 44\n"),
    ("c.yaml", "chips:\n  all:\n    dac:\n      Ibias_Ikrum: 44\n"),
])
def test_config_load_documents(run, tmp_path, name, text):
    (tmp_path / name).write_text(text)
    assert "configuration document loaded" in run("config", "load", name).output
    assert json.loads(run("info", "--json").output)["dacs"]["Ibias_Ikrum"] == 44
    (tmp_path / "doc.txt").write_text(text)
    run("config", "load", "doc.txt", "--type", "xml" if name.endswith("xml") else "yml")
