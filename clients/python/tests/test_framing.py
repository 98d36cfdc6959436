"""Frames as the protocol document shows them, and what the client refuses
to take from a server, without a network."""

import struct
import unittest
import zlib

from brevant_client import FrameError, Limits
from brevant_client import framing

# The document's example: the 2060-byte EchoString request of 2000 "x",
# compressed into a frame of 88 bytes.
DOC_COMPRESSED_FRAME = bytes.fromhex("""
01 00 00 00 53 00 00 08 0c 78 01 ab 56 ca 4c 51 b2 32 d2 51 ca 4d 2d c9 c8 4f 51 b2 52 0a
09 4e 2d 2a 4b 2d f2 05 f3 8b 0d f5 5c 93 33 f2 83 4b 8a 32 f3 d2 95 74 94 0a 12 8b 12 73
8b 95 ac a2 95 2a 46 c1 28 18 05 a3 60 14 8c 82 51 30 e4 81 52 6c 2d 00 d0 c8 bd b0""")
DOC_PLAIN_FRAME = bytes.fromhex(
    "00 00 00 00 17 7b 22 69 64 22 3a 31 2c 22 72 65 73 75 6c 74 22 3a 22 61 62 63 22 7d")


def zlib_frame(text, declared=None, stream=None):
    stream = zlib.compress(text) if stream is None else stream
    payload = struct.pack(">I", len(text) if declared is None else declared) + stream
    return struct.pack(">BI", 1, len(payload)) + payload


class DocumentExamples(unittest.TestCase):
    def test_plain_example_both_ways(self):
        message = {"id": 1, "result": "abc"}
        self.assertEqual(framing.encode_frame(framing.dump_message(message), 1024),
                         DOC_PLAIN_FRAME)
        self.assertEqual(framing.decode_frame(DOC_PLAIN_FRAME), message)

    def test_compressed_example_decodes_and_round_trips(self):
        message = framing.decode_frame(DOC_COMPRESSED_FRAME)
        self.assertEqual(message, {"id": 2, "method": "TServerMethods1.EchoString",
                                   "params": ["x" * 2000]})
        text = framing.dump_message(message)
        self.assertEqual(len(text), 2060)
        # Another compressor gives other bytes; the frame must still be zlib
        # and carry the same text.
        frame = framing.encode_frame(text, 1024)
        self.assertEqual(frame[0], framing.ZLIB)
        self.assertEqual(framing.decode_frame(frame), message)

    def test_threshold_is_longer_than_not_at_least(self):
        for length, flags in [(1024, framing.PLAIN), (1025, framing.ZLIB)]:
            text = b'"' + b"y" * (length - 2) + b'"'
            self.assertEqual(framing.encode_frame(text, 1024)[0], flags, length)
        self.assertEqual(framing.encode_frame(b"z" * 100000, None)[0], framing.PLAIN)

    def test_text_the_server_would_refuse_is_not_sent(self):
        for value in ["\ud800", float("nan"), float("inf")]:
            with self.assertRaises(ValueError, msg=repr(value)):
                framing.dump_message({"id": 1, "params": [value]})


class RefusedFrames(unittest.TestCase):
    def test_malformed_or_oversized_frames(self):
        text = b'{"id":1,"result":"' + b"a" * 3000 + b'"}'
        stream = zlib.compress(text)
        small = Limits(max_frame_bytes=4096, max_message_bytes=2048)
        cases = [
            ("unknown flags", b"\x02" + DOC_PLAIN_FRAME[1:], Limits(), "flags"),
            ("frame over the limit", struct.pack(">BI", 0, 5000) + b" " * 5000, small, "frame of"),
            ("plain message over the limit", struct.pack(">BI", 0, 3000) + b" " * 3000, small,
             "message of"),
            ("declared length over the limit", zlib_frame(text), small, "message of"),
            ("declared beyond what deflate can expand",
             zlib_frame(text, declared=1032 * len(stream) + 1025), Limits(), "cannot hold"),
            ("inflates to less than declared", zlib_frame(text, declared=len(text) + 1), Limits(),
             "inflates to"),
            ("inflates to more than declared", zlib_frame(text, declared=len(text) - 1), Limits(),
             "inflates to more"),
            ("bytes after the zlib stream", zlib_frame(text, stream=stream + b"\0"), Limits(),
             "follow"),
            ("truncated zlib stream", zlib_frame(text, stream=stream[:-3]), Limits(),
             "does not end"),
            ("not zlib at all", zlib_frame(text, stream=b"\x00" * 40), Limits(), "bad zlib"),
            ("payload shorter than its length field", struct.pack(">BI", 1, 2) + b"\0\0", Limits(),
             "shorter"),
            ("not UTF-8", framing.encode_frame(b'{"id":1,"result":"\xff"}'), Limits(), "UTF-8"),
            ("not JSON", framing.encode_frame(b'{"id":1,'), Limits(), "JSON"),
            ("NaN is not JSON", framing.encode_frame(b'{"id":1,"result":NaN}'), Limits(), "NaN"),
            ("not an object", framing.encode_frame(b'[1,2]'), Limits(), "not a JSON object"),
        ]
        for name, frame, limits, reason in cases:
            with self.subTest(name), self.assertRaisesRegex(FrameError, reason):
                framing.decode_frame(frame, limits)

    def test_limits_are_checked_from_the_header_alone(self):
        # A header announcing 4 GiB is refused before any payload is read.
        with self.assertRaises(FrameError):
            framing.check_header(struct.pack(">BI", 1, 0xFFFFFFFF), Limits())

    def test_empty_compressed_message_is_accepted(self):
        frame = zlib_frame(b"{}")
        self.assertEqual(framing.decode_frame(frame), {})


if __name__ == "__main__":
    unittest.main()
