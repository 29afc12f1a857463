"""Stream acquisitions to a Kafka broker in the facilities' event schema,
and rebuild the hits on another machine.

    from kelosdk.streaming import publish, consume

    result = publish(dev, "127.0.0.1:9092", "detector", mode="0:tpx3-dd-toa-tot", seconds=2, tot=True)
    stream = consume("127.0.0.1:9092", "detector")   # elsewhere
    print(stream.hits, stream.lost_messages)

Events go out as ev44 messages (an44 with the ToT as weight), encoded by
the native `kelosdk.eventcodec`; TDC stamps as tdct, settings and monitors
as f144 logs, and the run's start and stop as pl72 and 6s4t carrying the
file structure the recorder writes. Needs the `stream` extra
(confluent-kafka, ess-streaming-data-types).
"""

from __future__ import annotations

from kelosdk.streaming._consumer import Stream, consume
from kelosdk.streaming._publisher import PublishResult, Publisher, StreamingError, publish

__all__ = ["PublishResult", "Publisher", "Stream", "StreamingError", "consume", "publish"]
