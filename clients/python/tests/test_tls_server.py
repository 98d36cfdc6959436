"""TLS against the real server: its client port set up with a certificate
made here, with and without client certificates."""

import os
import shutil
import ssl
import tempfile
import unittest

from brevant_client import Client, ConnectionLost
from support import BrevantServer
from test_local import make_certificate


class TlsServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="brevant-py-tls-")
        pair = make_certificate(cls.folder)
        if pair is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.cert, cls.key = pair

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def server(self, client_ca=None):
        settings = f"TlsCertificate={self.cert}\nTlsKey={self.key}\n"
        if client_ca:
            settings += f"TlsClientCa={client_ca}\n"
        server = BrevantServer(settings)
        self.addCleanup(server.stop)
        return server

    def test_calls_and_large_messages_go_through_tls(self):
        server = self.server()
        with Client("127.0.0.1", server.port, tls=True, ca_file=self.cert) as client:
            big = os.urandom(400_000).hex()
            self.assertEqual(client.echo_string(big), big)
            self.assertEqual(client.reverse_string("abc"), "cba")
            self.assertEqual(client.get_db_list(), [])
        # Plain speech on a TLS port gets nowhere.
        with self.assertRaises((ConnectionLost, OSError)):
            Client("127.0.0.1", server.port, connect_timeout=2)

    def test_client_certificates_when_the_server_asks(self):
        server = self.server(client_ca=self.cert)
        with Client("127.0.0.1", server.port, tls=True, ca_file=self.cert,
                    client_cert=self.cert, client_key=self.key) as client:
            self.assertEqual(client.echo_string("shown"), "shown")
        with self.assertRaises((ConnectionLost, ssl.SSLError, OSError)):
            with Client("127.0.0.1", server.port, tls=True, ca_file=self.cert,
                        connect_timeout=2) as client:
                client.echo_string("not shown")


if __name__ == "__main__":
    unittest.main()
