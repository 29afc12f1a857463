"""A live view of an acquisition in the browser: `kelosdk live`.

    from kelosdk.live import LivePage

    with LivePage(dev, mode="0:tpx3-dd-toa-tot") as page:   # beside the channel's callable
        print(page.url)
        dev.acq.begin(ch); dev.acq.end(ch)

The page (HTML, JavaScript and CSS shipped in the package, nothing fetched
from elsewhere) draws the hit map, the ToT spectrum, the rate and the
accounting of a processor's snapshots (`kelosdk.processing`), pulled one
frame at a time; `Feed` and `LiveServer` serve any object with a
`snapshot()`. Needs the `live` extra (starlette, uvicorn, websockets).
"""

from kelosdk.live.server import Feed, LivePage, LiveServer, PortInUse, Run, is_loopback

__all__ = ["Feed", "LivePage", "LiveServer", "PortInUse", "Run", "is_loopback"]
