"""The simulated detector's data holds up under a physicist's analysis:
arrival statistics, dead time, thresholds and noise, geometry, and the
truth channel that scores a clustering against what made each hit."""

import numpy as np
import pytest

from kelosdk.standin import KINDS

DD = "0:tpx3-dd-toa-tot"
TICK = 1.5625e-9


def fired_with_truth(dev, sim, mode=DD, size=20000):
    """One fired delivery and what made each of its hits."""
    sim.set_delivery_size(size)
    dev.chip.selectMode(mode)
    got = []

    def keep(*a):
        data = a[0] if len(a) == 2 else a
        got.append((data.copy() if hasattr(data, "copy") else [x.copy() for x in data], sim.truth()))

    dev.acq.setDataCallback("ch0", keep)
    assert sim.fire("ch0") == 1
    return got[0]


# ------------------------------------------------------------ truth channel


@pytest.mark.parametrize("mode", [DD, "0:tpx3-sorted-dd-toa-tot"])
def test_truth_channel_names_the_deposit_of_every_hit(opened, sim, mode):
    sim.set_truth(True)
    sim.set_rate(1e4)  # deposits far apart in time
    sim.set_sources(xray=1, mip=0.2, alpha=0.05)
    sim.set_noise(8, 2000)
    sim.set_seed(7)
    data, truth = fired_with_truth(opened, sim, mode)
    assert len(truth) == len(data) == 20000
    kinds = {KINDS[k] for k in np.unique(truth["kind"])}
    assert kinds == {"xray", "mip", "alpha", "noise"}
    order = np.argsort(truth["id"], kind="stable")
    ids, toa = truth["id"][order], data["toa"][order].astype(np.int64)
    first = np.r_[0, np.flatnonzero(np.diff(ids)) + 1]
    # the hits of one deposit: at one time (within the walk)
    assert (np.maximum.reduceat(toa, first) - np.minimum.reduceat(toa, first)).max() * TICK < 60e-9
    size = np.diff(np.r_[first, len(ids)])
    kind = truth["kind"][order][first]
    assert size[kind == KINDS.index("noise")].max() == 1 and size[kind == KINDS.index("mip")].min() >= 2
    alpha = truth[truth["kind"] == KINDS.index("alpha")]
    assert np.allclose(alpha["deposit_kev"], 5500, rtol=0.05) and (alpha["kev"] > 0).all()
    photons = truth[truth["kind"] == KINDS.index("xray")]
    charge = np.bincount(np.unique(photons["id"], return_inverse=True)[1], weights=photons["kev"])
    energy = photons["deposit_kev"][np.unique(photons["id"], return_index=True)[1]]
    assert (charge <= energy + 1.5).all() and energy.max() <= 80  # a photon's hits hold at most its energy (plus noise)
    # reproducible with the seed
    sim.reset()
    sim.set_truth(True), sim.set_rate(1e4), sim.set_sources(xray=1, mip=0.2, alpha=0.05), sim.set_noise(8, 2000), sim.set_seed(7)
    again, truth2 = fired_with_truth(opened, sim, mode)
    assert np.array_equal(truth2, truth) and np.array_equal(again["address"], data["address"])


def test_truth_channel_off_and_outside_a_handler(opened, sim):
    _, truth = fired_with_truth(opened, sim, size=100)
    assert truth.size == 0  # off by default: nothing recorded
    with pytest.raises(ValueError, match="inside its data handler"):
        sim.truth()
