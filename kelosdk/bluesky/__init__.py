"""kelosdk in bluesky plans: `KeloDetector`, an ophyd-async StandardDetector.

    from bluesky import RunEngine
    from bluesky.plans import count
    from ophyd_async.core import StaticPathProvider, UUIDFilenameProvider
    from kelosdk.bluesky import KeloDetector

    RE = RunEngine()
    det = KeloDetector(StaticPathProvider(UUIDFilenameProvider(), "/data"))
    RE(ensure_connected(det))          # opens the first attached device
    RE(count([det], num=3))            # one NeXus file, three points

Every point is recorded by `kelosdk.recording.Recorder` into one NeXus file a
run; closing the run adds `/entry/points` (per point the hit count and hit
map in event modes, the summed frame in the frame mode, and the settings),
which the run's StreamResource/StreamDatum documents point into. Needs the
`bluesky` extra.
"""

from kelosdk.bluesky._detector import Group, KeloDetector
from kelosdk.bluesky._run import POINTS

__all__ = ["POINTS", "Group", "KeloDetector"]
