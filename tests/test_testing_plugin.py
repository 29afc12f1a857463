"""The pytest plugin users get with the package: its fixtures in a user's test
file, run by pytest in a subprocess from the installed package's entry point."""

import re
import subprocess
import sys
import textwrap
from importlib.metadata import entry_points
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def readme_tests():
    """The test file of the README's section on testing your programs."""
    section = README.read_text().split("## Testing your programs", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)
    return block

USER_TESTS = """
import pytest
from kelosdk.errors import KeloSdkInvalidArgumentError, KeloSdkInvalidOperationError

DD = "0:tpx3-dd-toa-tot"


def test_scripted_fault(kelo_sim, kelo_device):
    kelo_sim.fail("kelo_dev_open", -3, "no such device")
    with pytest.raises(KeloSdkInvalidArgumentError, match="no such device"):
        kelo_device.open("sim://kelo-0")
    assert not kelo_device.isOpened()


def test_faults_left_armed(kelo_sim, kelo_opened):
    kelo_sim.fail("kelo_chip_count", -2, "gone", times=0)
    kelo_sim.fail("kelo_dev_close", -2, "stuck", times=0)
    kelo_sim.set_rate(1e3)
    with pytest.raises(KeloSdkInvalidOperationError):
        kelo_opened.chip.getChipIds()


def test_fresh_after_faults(kelo_sim, kelo_opened, kelo_acquire):
    assert len(kelo_opened.chip.getChipIds()) == 4
    calls = kelo_acquire(DD, 0.02)
    assert calls and all(len(packets) for packets, metadata in calls)
    assert kelo_sim.counts()[0] == sum(len(packets) for packets, metadata in calls)


def test_threshold_scan(kelo_sim, kelo_opened, kelo_acquire):
    kelo_sim.set_seed(3)
    hits = []
    for kev in (3, 10, 30):
        kelo_opened.chip.setThreshold("THL", kev)
        hits.append(sum(len(packets) for packets, metadata in kelo_acquire(DD, 0.05)))
    assert hits[0] > hits[1] > hits[2] > 0


def test_copies_outlive_the_call(kelo_acquire):
    (packets, metadata), *_ = kelo_acquire(DD, 0.02)
    assert packets.flags.owndata and packets["tot"].max() > 0
    assert all(t.flags.owndata for t in metadata["tdcs"])


def test_acquire_refuses_no_shutter(kelo_acquire):
    with pytest.raises(ValueError):
        kelo_acquire(DD, 0)


def test_leaves_settings_on_the_device(kelo_opened):
    kelo_opened.chip.setDacValue("Ibias_Ikrum", 99)
    kelo_opened.close()


def test_starts_powered_off(kelo_opened):
    # the settings the test before left on the device are gone
    assert kelo_opened.chip.getDacValue("Ibias_Ikrum") == 15
"""


def test_entry_point_is_installed():
    found = [ep for ep in entry_points(group="pytest11") if ep.name == "kelosdk"]
    assert [ep.value for ep in found] == ["kelosdk.testing"]


def test_import_is_cheap():
    # no device library, no compiled module, no ctypes until a fixture runs
    code = "import sys, kelosdk.testing; print(sorted(m for m in sys.modules if m.startswith('kelosdk') or m == 'ctypes'))"
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["['kelosdk',", "'kelosdk._version',", "'kelosdk.testing']"]


def test_user_tests_run_with_the_fixtures(pytester):
    readme = readme_tests()
    pytester.makepyfile(test_user=textwrap.dedent(USER_TESTS), test_readme=readme)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", timeout=600)
    result.assert_outcomes(passed=8 + readme.count("\ndef test_"))


def test_plugin_can_be_left_out(pytester):
    pytester.makepyfile(test_user="def test_sim(kelo_sim):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "no:kelosdk", "-p", "no:cacheprovider", timeout=300)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*fixture 'kelo_sim' not found*"])
