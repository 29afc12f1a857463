from typing_extensions import Buffer

def encode(
    source: str,
    address: Buffer,
    toa: Buffer,
    tot: Buffer | None = None,
    *,
    message_id: int = 0,
    reference_ns: int = 0,
    shutter_ticks: int = 0,
    max_bytes: int = 1000000,
) -> list[bytes]: ...
