"""A live view of an acquisition in the browser: `kelosdk live`.

    from kelosdk import processing
    from kelosdk.live import Feed, LiveServer

    with processing.attach(dev) as proc, LiveServer(Feed(proc, mode=mode)) as server:
        print(server.url)
        dev.acq.begin(ch); dev.acq.end(ch)

The page (HTML, JavaScript and CSS shipped in the package, nothing fetched
from elsewhere) draws the hit map, the ToT spectrum, the rate and the
accounting of a processor's snapshots, pulled one frame at a time. Needs
the `live` extra (starlette, uvicorn, websockets).
"""

from kelosdk.live.server import Feed, LiveServer, PortInUse, is_loopback, serving

__all__ = ["Feed", "LiveServer", "PortInUse", "is_loopback", "serving"]
