"""Frames and messages on the wire.

A frame is a flags byte (0x00 plain, 0x01 zlib), the payload length as an
unsigned 32-bit big-endian number, then the payload. A zlib payload is the
message length (32-bit big-endian) followed by one complete zlib stream that
inflates to exactly that many bytes. Messages are UTF-8 JSON objects.
"""

import base64
import datetime as _dt
import decimal
import json
import struct
import zlib
from dataclasses import dataclass

from .errors import FrameError

PLAIN = 0x00
ZLIB = 0x01
HEADER = struct.Struct(">BI")
HEADER_SIZE = HEADER.size

_U32_MAX = 0xFFFFFFFF
_MIB = 1 << 20


@dataclass(frozen=True)
class Limits:
    """What this client accepts from the server (the server's defaults)."""

    max_frame_bytes: int = 64 * _MIB
    max_message_bytes: int = 64 * _MIB


def _json_default(value):
    # The wire forms of the value kinds, so that callers may pass Python values.
    if isinstance(value, _dt.datetime):
        return value.strftime("%Y-%m-%dT%H:%M:%S") + f".{value.microsecond // 100:04d}"
    if isinstance(value, _dt.date):
        return value.isoformat()
    if isinstance(value, _dt.time):
        return value.strftime("%H:%M:%S") + f".{value.microsecond // 100:04d}"
    if isinstance(value, decimal.Decimal):
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    if isinstance(value, (tuple, set, frozenset)):
        return list(value)
    raise TypeError(f"a value of type {type(value).__name__} has no JSON form")


def dump_message(message):
    """The UTF-8 JSON text of a message. Raises ValueError for what the server
    would refuse as a whole: NaN or infinite numbers, text that is not valid
    Unicode (lone surrogates)."""
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"), allow_nan=False,
                      default=_json_default)
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"the message holds text that is not valid Unicode: {e}") from None


def encode_frame(text, compress_more_than=None, level=1):
    """The frame of a message text (bytes): zlib when it is longer than
    compress_more_than, plain otherwise or when that is None."""
    if len(text) > _U32_MAX:
        raise ValueError(f"a message of {len(text)} bytes cannot be framed")
    if compress_more_than is not None and len(text) > compress_more_than:
        payload = struct.pack(">I", len(text)) + zlib.compress(text, level)
        if len(payload) > _U32_MAX:
            raise ValueError(f"a message of {len(text)} bytes cannot be framed")
        return HEADER.pack(ZLIB, len(payload)) + payload
    return HEADER.pack(PLAIN, len(text)) + bytes(text)


def check_header(header, limits):
    """(flags, payload length) of a frame header, checked before anything of
    the payload is read."""
    flags, length = HEADER.unpack(header)
    if flags not in (PLAIN, ZLIB):
        raise FrameError(f"unknown frame flags 0x{flags:02x}")
    if length > limits.max_frame_bytes:
        raise FrameError(f"frame of {length} bytes exceeds the limit of "
                         f"{limits.max_frame_bytes} bytes")
    if flags == PLAIN and length > limits.max_message_bytes:
        raise FrameError(f"message of {length} bytes exceeds the limit of "
                         f"{limits.max_message_bytes} bytes")
    return flags, length


def decode_payload(flags, payload, limits):
    """The message text a payload carries."""
    if flags == PLAIN:
        return bytes(payload)
    if len(payload) < 4:
        raise FrameError("compressed payload shorter than its length field")
    declared = int.from_bytes(payload[:4], "big")
    if declared > limits.max_message_bytes:
        raise FrameError(f"message of {declared} bytes exceeds the limit of "
                         f"{limits.max_message_bytes} bytes")
    # Deflate expands at most 1032:1; a larger claim is refused before inflating.
    if declared > 1032 * (len(payload) - 4) + 1024:
        raise FrameError(f"compressed payload of {len(payload)} bytes cannot hold "
                         f"{declared} bytes")
    inflater = zlib.decompressobj()
    try:
        # One byte over the declared length is enough to see that it is too long.
        text = inflater.decompress(memoryview(payload)[4:], declared + 1)
    except zlib.error as e:
        raise FrameError(f"bad zlib stream: {e}") from None
    if len(text) != declared:
        raise FrameError(f"zlib stream inflates to {'more' if len(text) > declared else len(text)}"
                         f" bytes, not the declared {declared}")
    if not inflater.eof:
        raise FrameError("zlib stream does not end where the message does")
    if inflater.unused_data:
        raise FrameError("bytes follow the zlib stream in its payload")
    return text


def _reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_message(text):
    """The JSON object of a message text."""
    try:
        message = json.loads(text.decode("utf-8"), parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise FrameError(f"message is not UTF-8 JSON: {e}") from None
    if not isinstance(message, dict):
        raise FrameError("message is not a JSON object")
    return message


def decode_frame(frame, limits=Limits()):
    """The message object of one whole frame (bytes)."""
    if len(frame) < HEADER_SIZE:
        raise FrameError("frame shorter than its header")
    flags, length = check_header(frame[:HEADER_SIZE], limits)
    if len(frame) != HEADER_SIZE + length:
        raise FrameError(f"frame of {len(frame) - HEADER_SIZE} payload bytes declares {length}")
    return parse_message(decode_payload(flags, frame[HEADER_SIZE:], limits))
