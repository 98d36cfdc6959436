"""Timeouts and TLS against a stand-in server on loopback (the real server
cannot be made to answer late on demand; test_tls_server covers its TLS)."""

import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from brevant_client import CallTimeout, Client, ConnectionLost
from fake_server import FakeServer


class Timeouts(unittest.TestCase):
    def test_a_silent_server_fails_the_handshake_in_time(self):
        server = FakeServer(answer_hello=False)
        self.addCleanup(server.close)
        start = time.monotonic()
        with self.assertRaisesRegex(ConnectionLost, "hello"):
            Client("127.0.0.1", server.port, connect_timeout=0.3)
        self.assertLess(time.monotonic() - start, 2)

    def test_a_late_answer_is_dropped_and_the_session_goes_on(self):
        server = FakeServer()
        self.addCleanup(server.close)
        with Client("127.0.0.1", server.port, timeout=0.2) as client:
            with self.assertRaises(CallTimeout):
                client.call("Test.Sleep", 0.6)
            # The late answer comes first on the wire; it must not be taken
            # for the answer of the next call.
            self.assertEqual(client.call("EchoString", "next", timeout=5), "next")
            self.assertFalse(client.closed)


def make_certificate(folder):
    """A self-signed certificate for localhost and 127.0.0.1; None without openssl."""
    if not shutil.which("openssl"):
        return None
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="brevant-py-tls-")
        pair = make_certificate(cls.folder)
        if pair is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.cert, key = pair
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cls.cert, key)
        cls.server = FakeServer(tls_context=context)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_large_messages_both_ways_from_several_threads(self):
        with Client("127.0.0.1", self.server.port, tls=True, ca_file=self.cert) as client:
            # Random text compresses to frames of megabytes, sent and read in
            # many TLS records while other threads call.
            big = os.urandom(1_500_000).hex()
            results = {}

            def echo(n):
                results[n] = client.echo_string(f"{n}:" + (big if n == 0 else "small" * n))

            threads = [threading.Thread(target=echo, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results[0], "0:" + big)
            for n in range(1, 4):
                self.assertEqual(results[n], f"{n}:" + "small" * n)

    def test_the_server_certificate_is_checked(self):
        cases = [
            ("unknown authority", dict(tls=True)),
            ("wrong name", dict(tls=True, ca_file=self.cert, server_hostname="other.example")),
        ]
        for name, options in cases:
            with self.subTest(name), self.assertRaises(ssl.SSLCertVerificationError):
                Client("127.0.0.1", self.server.port, connect_timeout=5, **options)

    def test_a_ready_context_and_a_host_name(self):
        context = ssl.create_default_context(cafile=self.cert)
        with Client("localhost", self.server.port, ssl_context=context) as client:
            self.assertEqual(client.echo_string("over tls"), "over tls")


if __name__ == "__main__":
    unittest.main()
