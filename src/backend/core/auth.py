"""Bearer-token verification of the web backend.

Tokens are EdDSA-signed JWTs issued by the web application; their public keys are read from
its JSON Web Key Set at `JWKS_URL`. Use `verify_jwt` as a route dependency:

    @app.get("/api/me")
    def me(claims: dict = Depends(verify_jwt)) -> dict: ...

`JWKS_URL`, `PyJWKClient` and `get_jwks_client` are read when called, so assigning them (or
patching them in tests) takes effect at once; call `get_jwks_client.cache_clear()` after
changing `JWKS_URL`.
"""

from __future__ import annotations

import os
from functools import lru_cache
from typing import Any, cast

from orvel._extras import missing_extra

try:
    import jwt
    from cryptography.hazmat.primitives.asymmetric.ed448 import Ed448PrivateKey, Ed448PublicKey
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    from fastapi import Depends, HTTPException, status
    from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer
    from jwt import PyJWK, PyJWKClient
except ModuleNotFoundError as error:
    raise missing_extra(error, __name__, "web") from None

__all__ = [
    "ALGORITHM",
    "DEFAULT_JWKS_URL",
    "ENV_JWKS_URL",
    "JWKS_URL",
    "PyJWKClient",
    "bearer_scheme",
    "get_jwks_client",
    "verify_jwt",
]

ENV_JWKS_URL = "ORVEL_JWKS_URL"
DEFAULT_JWKS_URL = "http://localhost:3000/api/auth/jwks"

# The key set of the service that issues the tokens.
JWKS_URL = os.environ.get(ENV_JWKS_URL) or DEFAULT_JWKS_URL

# The only algorithm accepted, whatever a token's header claims: taking it from the header
# would let a token choose how it is checked ("none", or HMAC keyed with the public key).
ALGORITHM = "EdDSA"

bearer_scheme = HTTPBearer()


@lru_cache(maxsize=1)
def get_jwks_client() -> PyJWKClient:
    """The key-set client for `JWKS_URL`, built once and shared (it caches the key set)."""
    client = PyJWKClient(JWKS_URL)
    # `PyJWKClient` may have been replaced (as tests do); only PyJWT's own client is adjusted.
    if isinstance(cast(object, client), jwt.PyJWKClient):
        # The client's check of each reply, which runs before the reply is parsed into keys.
        client._as_jwk_set_payload = _with_usable_keys_only  # type: ignore[method-assign]
    return client


def _with_usable_keys_only(data: Any) -> dict[str, Any]:
    """The key-set reply, checked as PyJWT checks it, without the keys PyJWT cannot build.

    PyJWT skips a key it cannot use only when building it raises one of its own errors; an
    "oct" key without "k" (KeyError), an "alg" of "none" (NotImplementedError) or a list
    (TypeError) fails the whole key set instead, and with it every token check. Taken out
    here, such keys are skipped like the others, and a token that names one finds no key.
    """
    payload = jwt.PyJWKClient._as_jwk_set_payload(data)  # pyright: ignore[reportPrivateUsage]
    keys: object = payload.get("keys")
    if not isinstance(keys, list):
        return payload
    return {**payload, "keys": [key for key in cast("list[object]", keys) if _buildable(key)]}


def _buildable(key: object) -> bool:
    if not isinstance(key, dict):
        return False
    try:
        PyJWK(cast("dict[str, Any]", key))
    except Exception:  # noqa: BLE001 - whatever building it raises, the key is of no use
        return False
    return True


def _unauthorized(detail: str) -> HTTPException:
    return HTTPException(
        status_code=status.HTTP_401_UNAUTHORIZED,
        detail=detail,
        headers={"WWW-Authenticate": "Bearer"},
    )


_KEYS_UNAVAILABLE = "Invalid token: the signing keys could not be fetched"

# The key kinds that verify an EdDSA signature.
_EDDSA_KEYS = (Ed25519PublicKey, Ed448PublicKey, Ed25519PrivateKey, Ed448PrivateKey)


def verify_jwt(credentials: HTTPAuthorizationCredentials = Depends(bearer_scheme)) -> dict[str, Any]:
    """The claims of a valid bearer token; any other token is refused with HTTP 401.

    The signature must verify with the issuer's key named by the token, for EdDSA, and the
    token must carry an expiry that has not passed. The details never repeat the token.
    """
    token = getattr(credentials, "credentials", None)
    if not isinstance(token, str) or not token:
        raise _unauthorized("Invalid token: no bearer token given")
    try:
        signing_key = get_jwks_client().get_signing_key_from_jwt(token)
    except jwt.PyJWKClientConnectionError:
        raise _unauthorized(_KEYS_UNAVAILABLE) from None
    except jwt.PyJWKClientError:
        raise _unauthorized("Invalid token: no known signing key matches it") from None
    except jwt.PyJWTError:
        # A token too malformed to name its key; a key set without any usable key.
        raise _unauthorized("Invalid token") from None
    except (ValueError, TypeError, RecursionError, OSError):
        # The key-set client parses the reply outside its own error handling: an HTML page, an
        # empty or non-UTF-8 body, nesting past the parser's depth or a read cut short yields no
        # key, and must not turn into a server error.
        raise _unauthorized(_KEYS_UNAVAILABLE) from None
    if not isinstance(getattr(signing_key, "key", None), _EDDSA_KEYS):
        # Any other key ("oct" bytes, PEM text, RSA) verifies nothing here; handed to the
        # decoder it would raise errors of its own rather than refuse the token.
        raise _unauthorized("Invalid token")
    try:
        return jwt.decode(
            token,
            signing_key.key,
            algorithms=[ALGORITHM],
            options={"require": ["exp"]},
        )
    except jwt.ExpiredSignatureError:
        raise _unauthorized("Token has expired") from None
    except jwt.MissingRequiredClaimError:
        raise _unauthorized("Invalid token: it has no expiry") from None
    except jwt.PyJWTError:
        # Bad signature, malformed token, wrong algorithm, a key unfit for EdDSA.
        raise _unauthorized("Invalid token") from None
