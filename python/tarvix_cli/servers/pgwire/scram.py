"""SCRAM-SHA-256 password authentication, the server's side.

RFC 5802 and 7677, as PostgreSQL speaks it: the client proves it knows the password without
sending it. Channel binding is not offered."""

from __future__ import annotations

import base64
import hashlib
import hmac
import os
from typing import Dict, Optional

MECHANISM = "SCRAM-SHA-256"
ITERATIONS = 4096


class ScramFailed(Exception):
    """The exchange failed: a message out of place or malformed, or a wrong password."""


class AuthenticationFailed(ScramFailed):
    """The client's proof does not match the password."""


def _hmac(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.sha256).digest()


def _fields(text: str) -> Dict[str, str]:
    out = {}
    for part in text.split(","):
        if len(part) >= 2 and part[1] == "=":
            out[part[0]] = part[2:]
    return out


class Verifier:
    """The keys derived from the password once, at start; the password itself is not kept."""

    def __init__(self, password: str) -> None:
        self.salt = os.urandom(16)
        salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), self.salt, ITERATIONS)
        self.stored_key = hashlib.sha256(_hmac(salted, b"Client Key")).digest()
        self.server_key = _hmac(salted, b"Server Key")


class Exchange:
    """One client's exchange: `first` answers the client-first message, `final` checks the proof
    and answers the server-final message (ScramFailed when the proof is wrong)."""

    def __init__(self, verifier: Verifier) -> None:
        self.verifier = verifier
        self.client_first_bare = ""
        self.server_first = ""
        self.nonce = ""

    def first(self, message: bytes) -> bytes:
        text = self._decode(message)
        if not text.startswith(("n,", "y,")):
            raise ScramFailed("channel binding is not supported")
        header_end = text.find(",", 2)
        if header_end < 0:
            raise ScramFailed("malformed SCRAM client-first message")
        self.client_first_bare = text[header_end + 1 :]
        client_nonce = _fields(self.client_first_bare).get("r")
        if not client_nonce:
            raise ScramFailed("malformed SCRAM client-first message")
        self.nonce = client_nonce + base64.b64encode(os.urandom(18)).decode()
        salt = base64.b64encode(self.verifier.salt).decode()
        self.server_first = f"r={self.nonce},s={salt},i={ITERATIONS}"
        return self.server_first.encode()

    def final(self, message: bytes) -> bytes:
        text = self._decode(message)
        fields = _fields(text)
        proof_at = text.rfind(",p=")
        if fields.get("r") != self.nonce or proof_at < 0:
            raise ScramFailed("malformed SCRAM client-final message")
        without_proof = text[:proof_at]
        try:
            proof = base64.b64decode(fields["p"], validate=True)
        except (ValueError, KeyError):
            raise ScramFailed("malformed SCRAM proof") from None
        auth = f"{self.client_first_bare},{self.server_first},{without_proof}".encode()
        signature = _hmac(self.verifier.stored_key, auth)
        if len(proof) != len(signature):
            raise AuthenticationFailed("password authentication failed")
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if not hmac.compare_digest(hashlib.sha256(client_key).digest(), self.verifier.stored_key):
            raise AuthenticationFailed("password authentication failed")
        server_signature = _hmac(self.verifier.server_key, auth)
        return b"v=" + base64.b64encode(server_signature)

    @staticmethod
    def _decode(message: bytes) -> str:
        try:
            return message.decode("utf-8")
        except UnicodeDecodeError:
            raise ScramFailed("a SCRAM message is not UTF-8") from None


def initial_response(body: bytes) -> "tuple[str, Optional[bytes]]":
    """The mechanism and data of a SASLInitialResponse body."""
    from .messages import Reader

    reader = Reader(body)
    mechanism = reader.cstring()
    size = reader.int32()
    return mechanism, (None if size < 0 else reader.bytes_(size))
