"""`verify_jwt` behind a real FastAPI route, with a real `PyJWKClient` reading a key set served on
loopback."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time
from collections.abc import Iterator
from typing import Any

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from jwt.algorithms import OKPAlgorithm, RSAAlgorithm
from pytest_httpserver import HTTPServer

import backend.core.auth as auth

from ..conftest import closed_port_url

KID = "key-1"
ISSUER_KEY = Ed25519PrivateKey.generate()


JWKS_PATH = "/api/auth/jwks"


@pytest.fixture
def jwks_url(httpserver: HTTPServer) -> str:
    """The issuer's key set, served on a loopback port (unless a test answers otherwise)."""
    jwk = json.loads(OKPAlgorithm.to_jwk(ISSUER_KEY.public_key()))
    httpserver.expect_request(JWKS_PATH, "GET").respond_with_json(
        {"keys": [{**jwk, "kid": KID, "alg": "EdDSA", "use": "sig"}]})
    return httpserver.url_for(JWKS_PATH)


@pytest.fixture
def client(jwks_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[TestClient]:
    monkeypatch.setattr(auth, "JWKS_URL", jwks_url)
    auth.get_jwks_client.cache_clear()
    app = FastAPI()

    @app.get("/api/me")
    def me(claims: dict = Depends(auth.verify_jwt)) -> dict:
        return claims

    yield TestClient(app)
    auth.get_jwks_client.cache_clear()


def claims(**changes: Any) -> dict[str, Any]:
    now = int(time.time())
    base = {"sub": "user-7", "email": "ana@example.com", "iat": now, "exp": now + 600}
    base.update(changes)
    return {k: v for k, v in base.items() if v is not None}


def signed(payload: dict[str, Any], key: Any = ISSUER_KEY, kid: str | None = KID) -> str:
    headers = {"kid": kid} if kid is not None else None
    return jwt.encode(payload, key, algorithm="EdDSA", headers=headers)


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hmac_with_public_key() -> str:
    # The classic confusion: an HS256 token keyed with the issuer's public key, which anyone has.
    secret = ISSUER_KEY.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT", "kid": KID}).encode())
    body = b64(json.dumps(claims()).encode())
    signature = hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(signature)}"


def get(client: TestClient, token: str) -> Any:
    return client.get("/api/me", headers={"Authorization": f"Bearer {token}"})


def test_valid_token_gets_its_claims(client: TestClient) -> None:
    payload = claims()

    response = get(client, signed(payload))

    assert response.status_code == 200
    assert response.json() == payload


@pytest.mark.parametrize(
    ("make_token", "detail"),
    [
        (lambda: signed(claims(exp=int(time.time()) - 60)), "Token has expired"),
        (lambda: signed(claims(), key=Ed25519PrivateKey.generate()), "Invalid token"),
        (lambda: signed(claims(), kid="key-2"), "Invalid token: no known signing key matches it"),
        (lambda: signed(claims(), kid=None), "Invalid token: no known signing key matches it"),
        (lambda: jwt.encode(claims(), None, algorithm="none", headers={"kid": KID}), "Invalid token"),
        (hmac_with_public_key, "Invalid token"),
        (lambda: signed(claims(exp=None)), "Invalid token: it has no expiry"),
        (lambda: "not.a.valid.jwt", "Invalid token"),
        (lambda: "a" * 40, "Invalid token"),
    ],
    ids=["expired", "wrong-key", "unknown-kid", "no-kid", "alg-none", "hmac-public-key", "no-exp", "malformed", "one-segment"],
)
def test_bad_tokens_get_401(client: TestClient, make_token: Any, detail: str) -> None:
    token = make_token()

    response = get(client, token)

    assert response.status_code == 401
    assert response.json() == {"detail": detail}
    assert response.headers["www-authenticate"] == "Bearer"
    assert token not in response.text


def test_empty_and_missing_bearer_get_401(client: TestClient) -> None:
    assert client.get("/api/me", headers={"Authorization": "Bearer "}).status_code == 401
    assert client.get("/api/me").status_code == 401


def test_unreachable_key_set_gets_401(client: TestClient, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(auth, "JWKS_URL", closed_port_url() + "/jwks")
    auth.get_jwks_client.cache_clear()
    token = signed(claims())

    response = get(client, token)

    assert response.status_code == 401
    assert response.json() == {"detail": "Invalid token: the signing keys could not be fetched"}
    assert token not in response.text


UNFETCHED = "Invalid token: the signing keys could not be fetched"


@pytest.mark.parametrize(
    ("status", "body", "content_type", "detail"),
    [
        (200, b"<!doctype html><title>Sign in</title>", "text/html", UNFETCHED),
        (200, b"", "application/json", UNFETCHED),
        (200, b'{"keys": [{"kty": "OKP", "x": "\xff\xfe"}]}', "application/json", UNFETCHED),
        (200, b"[" * 100_000 + b"]" * 100_000, "application/json", UNFETCHED),
        (200, b'{"keys": [' + b"9" * 5000 + b"]}", "application/json", UNFETCHED),
        (404, b"<html>not found</html>", "text/html", UNFETCHED),
        (503, b"", "text/plain", UNFETCHED),
        (200, b'{"keys": []}', "application/json", "Invalid token"),
        (200, b"[]", "application/json", "Invalid token: no known signing key matches it"),
    ],
    ids=["html-page", "empty", "not-utf8", "deeply-nested", "huge-number", "404", "503", "no-keys", "no-object"],
)
def test_key_set_reply_without_a_usable_key_gets_401(
    client: TestClient, httpserver: HTTPServer, status: int, body: bytes, content_type: str, detail: str
) -> None:
    httpserver.clear_all_handlers()
    httpserver.expect_request(JWKS_PATH, "GET").respond_with_data(body, status, content_type=content_type)
    token = signed(claims())

    response = get(client, token)

    assert response.status_code == 401
    assert response.json() == {"detail": detail}
    assert response.headers["www-authenticate"] == "Bearer"
    assert token not in response.text
    assert len(httpserver.log) == 1


def oct_key(secret: bytes, **more: Any) -> dict[str, Any]:
    return {"kty": "oct", "kid": KID, "k": b64(secret), **more}


RSA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PEM = ISSUER_KEY.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.mark.parametrize(
    ("key", "detail"),
    [
        (oct_key(b"\xff\xfe\x00binary"), "Invalid token"),
        (oct_key(PEM), "Invalid token"),  # the issuer's own public key, as an HMAC secret
        (oct_key(b"plain secret"), "Invalid token"),
        (oct_key(b"x", alg=["HS256"]), "Invalid token"),
        ({**json.loads(OKPAlgorithm.to_jwk(ISSUER_KEY.public_key())), "kid": KID, "alg": ["EdDSA"]}, "Invalid token"),
        ({**json.loads(RSAAlgorithm.to_jwk(RSA_KEY.public_key())), "kid": KID}, "Invalid token"),
    ],
    ids=["oct-binary", "oct-pem", "oct-text", "oct-alg-list", "okp-alg-list", "rsa"],
)
def test_a_key_unfit_for_eddsa_gets_401(client: TestClient, httpserver: HTTPServer, key: Any, detail: str) -> None:
    httpserver.clear_all_handlers()
    httpserver.expect_request(JWKS_PATH, "GET").respond_with_json({"keys": [key]})
    token = signed(claims())

    response = get(client, token)

    assert response.status_code == 401
    assert response.json() == {"detail": detail}
    assert token not in response.text


ISSUER_JWK = {**json.loads(OKPAlgorithm.to_jwk(ISSUER_KEY.public_key())), "kid": KID, "alg": "EdDSA", "use": "sig"}

# Keys PyJWT cannot build, whose errors are not its own: each used to fail the whole key set.
UNUSABLE_KEYS = [
    pytest.param({"kty": "oct", "kid": "bad"}, id="oct-without-k"),  # KeyError
    pytest.param({**oct_key(b"secret"), "kid": "bad", "alg": "none"}, id="oct-alg-none"),  # NotImplementedError
    pytest.param({**ISSUER_JWK, "kid": "bad", "alg": "none"}, id="okp-alg-none"),
    pytest.param({**ISSUER_JWK, "kid": "bad", "alg": ["EdDSA"]}, id="alg-list"),  # TypeError
]


@pytest.mark.parametrize("bad_key", UNUSABLE_KEYS)
def test_an_unusable_key_alone_gets_401(client: TestClient, httpserver: HTTPServer, bad_key: dict[str, Any]) -> None:
    httpserver.clear_all_handlers()
    httpserver.expect_request(JWKS_PATH, "GET").respond_with_json({"keys": [bad_key]})

    for kid in ("bad", KID):
        response = get(client, signed(claims(), kid=kid))

        assert response.status_code == 401
        assert response.json() == {"detail": "Invalid token"}


@pytest.mark.parametrize("bad_key", UNUSABLE_KEYS)
@pytest.mark.parametrize("good_first", [True, False], ids=["good-first", "good-last"])
def test_a_good_key_beside_unusable_ones_keeps_verifying(
    client: TestClient, httpserver: HTTPServer, bad_key: dict[str, Any], good_first: bool
) -> None:
    httpserver.clear_all_handlers()
    keys = [ISSUER_JWK, bad_key] if good_first else [bad_key, ISSUER_JWK]
    httpserver.expect_request(JWKS_PATH, "GET").respond_with_json({"keys": keys})
    payload = claims()

    good = get(client, signed(payload))
    naming_the_bad_key = get(client, signed(payload, kid="bad"))

    assert (good.status_code, good.json()) == (200, payload)
    assert naming_the_bad_key.status_code == 401
    assert naming_the_bad_key.json() == {"detail": "Invalid token: no known signing key matches it"}


def test_default_key_set_url_comes_from_the_environment() -> None:
    code = "import backend.core.auth as a; print(a.JWKS_URL)"
    env = {k: v for k, v in os.environ.items() if k != auth.ENV_JWKS_URL}
    env_url = "https://issuer.test/api/auth/jwks"

    with_env = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env={**env, auth.ENV_JWKS_URL: env_url}
    )
    without = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)

    assert with_env.stdout.splitlines()[-1] == env_url
    assert without.stdout.splitlines()[-1] == auth.DEFAULT_JWKS_URL
