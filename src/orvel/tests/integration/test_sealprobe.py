"""Integration tests for JWT/JWKS authentication.

Tests the authentication layer in code/backend/core/auth
"""

from unittest.mock import MagicMock, patch

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from fastapi import HTTPException

from backend.core.auth import get_jwks_client, verify_jwt


@pytest.fixture
def ed25519_keypair():
    """Generate Ed25519 keypair for test JWT signing."""
    private_key = Ed25519PrivateKey.generate()
    public_key = private_key.public_key()
    return private_key, public_key


@pytest.fixture
def valid_token(ed25519_keypair, jwt_payload):
    """Create a valid JWT token signed with Ed25519."""
    private_key, _ = ed25519_keypair
    return jwt.encode(jwt_payload, private_key, algorithm="EdDSA")


@pytest.fixture
def expired_token(ed25519_keypair, expired_jwt_payload):
    """Create an expired JWT token."""
    private_key, _ = ed25519_keypair
    return jwt.encode(expired_jwt_payload, private_key, algorithm="EdDSA")


@pytest.fixture
def malformed_token():
    """Create a malformed JWT token."""
    return "not.a.valid.jwt.token"


@pytest.fixture
def mock_credentials():
    """Mock HTTPAuthorizationCredentials."""
    return MagicMock()


class TestVerifyJwt:
    """Tests for verify_jwt function."""

    def test_valid_token_returns_payload(self, ed25519_keypair, jwt_payload, mock_credentials):
        """Valid token should return the decoded payload."""
        private_key, public_key = ed25519_keypair
        token = jwt.encode(jwt_payload, private_key, algorithm="EdDSA")
        mock_credentials.credentials = token

        mock_signing_key = MagicMock()
        mock_signing_key.key = public_key
        mock_jwks_client = MagicMock()
        mock_jwks_client.get_signing_key_from_jwt.return_value = mock_signing_key

        with patch("backend.core.auth.get_jwks_client", return_value=mock_jwks_client):
            payload = verify_jwt(mock_credentials)

        assert payload["sub"] == jwt_payload["sub"]
        assert payload["email"] == jwt_payload["email"]

    def test_expired_token_raises_401(self, ed25519_keypair, expired_jwt_payload, mock_credentials):
        """Expired token should raise HTTP 401."""
        private_key, public_key = ed25519_keypair
        token = jwt.encode(expired_jwt_payload, private_key, algorithm="EdDSA")
        mock_credentials.credentials = token

        mock_signing_key = MagicMock()
        mock_signing_key.key = public_key
        mock_jwks_client = MagicMock()
        mock_jwks_client.get_signing_key_from_jwt.return_value = mock_signing_key

        with patch("backend.core.auth.get_jwks_client", return_value=mock_jwks_client):
            with pytest.raises(HTTPException) as exc_info:
                verify_jwt(mock_credentials)

        assert exc_info.value.status_code == 401
        assert "expired" in exc_info.value.detail.lower()

    def test_invalid_signature_raises_401(self, ed25519_keypair, jwt_payload, mock_credentials):
        """Token signed with wrong key should raise HTTP 401."""
        private_key, _ = ed25519_keypair
        token = jwt.encode(jwt_payload, private_key, algorithm="EdDSA")
        mock_credentials.credentials = token

        different_private_key = Ed25519PrivateKey.generate()
        different_public_key = different_private_key.public_key()
        mock_signing_key = MagicMock()
        mock_signing_key.key = different_public_key
        mock_jwks_client = MagicMock()
        mock_jwks_client.get_signing_key_from_jwt.return_value = mock_signing_key

        with patch("backend.core.auth.get_jwks_client", return_value=mock_jwks_client):
            with pytest.raises(HTTPException) as exc_info:
                verify_jwt(mock_credentials)

        assert exc_info.value.status_code == 401
        assert "invalid" in exc_info.value.detail.lower()

    def test_malformed_token_raises_401(self, mock_credentials):
        """Malformed token should raise HTTP 401."""
        mock_credentials.credentials = "not.a.valid.jwt"
        mock_jwks_client = MagicMock()
        mock_jwks_client.get_signing_key_from_jwt.side_effect = jwt.InvalidTokenError("Invalid token")

        with patch("backend.core.auth.get_jwks_client", return_value=mock_jwks_client):
            with pytest.raises(HTTPException) as exc_info:
                verify_jwt(mock_credentials)

        assert exc_info.value.status_code == 401

    def test_empty_token_raises_401(self, mock_credentials):
        """Empty token should raise HTTP 401."""
        mock_credentials.credentials = ""
        mock_jwks_client = MagicMock()
        mock_jwks_client.get_signing_key_from_jwt.side_effect = jwt.InvalidTokenError("Not enough segments")

        with patch("backend.core.auth.get_jwks_client", return_value=mock_jwks_client):
            with pytest.raises(HTTPException) as exc_info:
                verify_jwt(mock_credentials)

        assert exc_info.value.status_code == 401

    def test_jwks_client_error_raises_401(self, ed25519_keypair, jwt_payload, mock_credentials):
        """JWKS client error should raise HTTP 401."""
        private_key, _ = ed25519_keypair
        token = jwt.encode(jwt_payload, private_key, algorithm="EdDSA")
        mock_credentials.credentials = token
        mock_jwks_client = MagicMock()
        mock_jwks_client.get_signing_key_from_jwt.side_effect = jwt.InvalidTokenError("Could not find signing key")

        with patch("backend.core.auth.get_jwks_client", return_value=mock_jwks_client):
            with pytest.raises(HTTPException) as exc_info:
                verify_jwt(mock_credentials)

        assert exc_info.value.status_code == 401


class TestGetJwksClient:
    """Tests for get_jwks_client function."""

    def test_jwks_client_is_cached(self):
        """JWKS client should be cached via lru_cache."""
        get_jwks_client.cache_clear()

        with patch("backend.core.auth.PyJWKClient") as mock_pyjwk_client:
            mock_client = MagicMock()
            mock_pyjwk_client.return_value = mock_client

            client1 = get_jwks_client()
            client2 = get_jwks_client()

            assert mock_pyjwk_client.call_count == 1
            assert client1 is client2

        get_jwks_client.cache_clear()

    def test_jwks_client_uses_correct_url(self):
        """JWKS client should be initialized with correct URL."""
        get_jwks_client.cache_clear()

        with patch("backend.core.auth.PyJWKClient") as mock_pyjwk_client:
            with patch("backend.core.auth.JWKS_URL", "https://test.example.com/jwks"):
                get_jwks_client()
                mock_pyjwk_client.assert_called_once_with("https://test.example.com/jwks")

        get_jwks_client.cache_clear()
