"""Client for the Brevant server: framing with zlib, the handshake, server
methods, provider reads (streamed), applies, batches and callback pushes.
Standard library only."""

from .client import DEFAULT_PORT, Client, RowStream
from .errors import (BrevantError, CallTimeout, ConnectionLost, FatalError, FrameError,
                     RemoteError, ServerBusy)
from .framing import Limits
from .packet import (ApplyResult, BatchResult, CallResult, Delta, Field, Packet, Push,
                     parse_datetime)

__all__ = [
    "ApplyResult", "BatchResult", "BrevantError", "CallResult", "CallTimeout", "Client",
    "ConnectionLost", "DEFAULT_PORT", "Delta", "FatalError", "Field", "FrameError", "Limits",
    "Packet", "Push", "RemoteError", "RowStream", "ServerBusy", "parse_datetime",
]
