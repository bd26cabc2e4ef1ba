"""The stand-in server's own behaviour, which every later system test relies on."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devserver"))

from devserver import DevServer  # noqa: E402

SERVER_ID = "4242"


def _csr_pem():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    csr = x509.CertificateSigningRequestBuilder().subject_name(x509.Name([])).sign(
        key, hashes.SHA256())
    return csr.public_bytes(serialization.Encoding.PEM).decode()


def _request(srv, method, path, body=None, cert=None, headers=None):
    ctx = ssl.create_default_context(cafile=srv.ca_file)
    if cert:
        ctx.load_cert_chain(*cert)
    conn = http.client.HTTPSConnection("127.0.0.1", srv.port, context=ctx, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.reason, resp.read()
    finally:
        conn.close()


@pytest.fixture
def server(tmp_path):
    with DevServer(agent_api_token="api-token") as srv:
        yield srv


def test_enrollment_signs_the_csr_and_keeps_a_named_identity(server):
    body = {"token": server.token, "csr_pem": _csr_pem(), "host": "web-1"}
    status, _, data = _request(server, "POST", "/agent/enroll", json.dumps(body))
    assert status == 200
    answer = json.loads(data)
    assert answer["server_id"].isdigit()
    assert answer["agent_api_token"] == "api-token"
    assert answer["ca_cert_pem"] == server.ca_cert_pem
    cert = x509.load_pem_x509_certificate(answer["client_cert_pem"].encode())
    ca = x509.load_pem_x509_certificate(server.ca_cert_pem.encode())
    ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                           ec.ECDSA(cert.signature_hash_algorithm))
    assert cert.subject.rfc4514_string() == "CN=" + answer["server_id"]

    body["server_id"] = answer["server_id"]
    status, _, data = _request(server, "POST", "/api/v1/agent/enroll", json.dumps(body))
    assert status == 200 and json.loads(data)["server_id"] == answer["server_id"]


@pytest.mark.parametrize("body,status", [
    ({"token": "wrong", "csr_pem": "x"}, 403),
    ({"csr_pem": "x"}, 403),
    ("not json", 400),
])
def test_enrollment_refusals(server, body, status):
    payload = body if isinstance(body, str) else json.dumps(body)
    got, _, _ = _request(server, "POST", "/agent/enroll", payload)
    assert got == status


def test_bad_csr_with_the_right_token_is_refused(server):
    got, _, _ = _request(server, "POST", "/agent/enroll",
                         json.dumps({"token": server.token, "csr_pem": "garbage"}))
    assert got == 400


def test_agent_paths_need_certificate_and_bearer(server, tmp_path):
    cert = server.issue_client_cert(str(tmp_path), SERVER_ID)
    path = f"/agent/servers/{SERVER_ID}/ssh-ca"
    bearer = {"Authorization": "Bearer api-token"}
    assert _request(server, "GET", path, headers=bearer)[0] == 401
    assert _request(server, "GET", path, cert=cert)[0] == 401
    assert _request(server, "GET", path, cert=cert,
                    headers={"Authorization": "Bearer other"})[0] == 401
    status, _, data = _request(server, "GET", "/api/v1" + path, cert=cert, headers=bearer)
    assert status == 200
    assert json.loads(data)["public_key"] == server.user_ca_public_key
    recorded = server.requests(path)
    assert [r.client_subject for r in recorded] == [None, "CN=4242", "CN=4242", "CN=4242"]
    assert recorded[-1].path == "/api/v1" + path and recorded[-1].route == path


def test_scripted_steps_then_normal_answers(server, tmp_path):
    cert = server.issue_client_cert(str(tmp_path), SERVER_ID)
    bearer = {"Authorization": "Bearer api-token"}
    path = f"/agent/servers/{SERVER_ID}/heartbeat"
    server.script(path, {"status": 503, "reason": "Busy Now"},
                  {"status": 200, "body": {"x": 1}, "delay": 0.3}, {"drop": True})
    assert _request(server, "POST", path, "{}", cert, bearer)[:2] == (503, "Busy Now")
    start = time.monotonic()
    status, _, data = _request(server, "POST", path, "{}", cert, bearer)
    assert (status, json.loads(data)) == (200, {"x": 1})
    assert time.monotonic() - start >= 0.3
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        _request(server, "POST", path, "{}", cert, bearer)
    assert _request(server, "POST", path, '{"host":"h"}', cert, bearer)[0] == 200
    assert server.heartbeats() == [{}, {}, {}, {"host": "h"}]


def test_served_state_and_recorded_bodies(server, tmp_path):
    cert = server.issue_client_cert(str(tmp_path), SERVER_ID, key_type="ec")
    bearer = {"Authorization": "Bearer api-token"}
    base = f"/agent/servers/{SERVER_ID}"
    server.set_accounts([{"user_id": 7, "system_username": "alice_7"}])
    server.set_log_config([{"source_id": "s1", "kind": "journal"}])
    assert json.loads(_request(server, "GET", base + "/accounts", None, cert, bearer)[2]) == [
        {"user_id": 7, "system_username": "alice_7"}]
    assert json.loads(_request(server, "GET", base + "/log-config", None, cert, bearer)[2]) == [
        {"source_id": "s1", "kind": "journal"}]
    _request(server, "POST", base + "/sync-report", '{"applied_count":1}', cert, bearer)
    _request(server, "POST", base + "/logs", '[{"message":"m"}]', cert, bearer)
    assert server.sync_reports() == [{"applied_count": 1}]
    assert server.log_batches() == [[{"message": "m"}]]
    assert _request(server, "GET", base + "/unknown", None, cert, bearer)[0] == 404


def test_user_ca_signs_certificates(server, tmp_path):
    key = tmp_path / "id"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    cert = server.sign_user_cert(str(key) + ".pub", "alice_7")
    shown = subprocess.run(["ssh-keygen", "-L", "-f", cert], capture_output=True, text=True,
                           check=True).stdout
    assert "alice_7" in shown
    fingerprint = subprocess.run(["ssh-keygen", "-l", "-f", server.user_ca_key_path + ".pub"],
                                 capture_output=True, text=True, check=True).stdout.split()[1]
    assert f"Signing CA: ED25519 {fingerprint}" in shown


def test_control_mode_speaks_json_lines_and_ends_with_its_input():
    proc = subprocess.Popen(["/usr/bin/python3", str(HERE.parent / "devserver" / "devserver.py"),
                             "--control"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        info = json.loads(proc.stdout.readline())
        assert info["url"].startswith("https://127.0.0.1:")
        assert os.path.exists(info["ca_file"])
        proc.stdin.write('{"op": "stats"}\n{"op": "nope"}\n')
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline()) == {
            "ok": True, "connections": 0, "handshakes": 0, "handshake_failures": 0,
            "resumed_handshakes": 0}
        assert json.loads(proc.stdout.readline())["ok"] is False
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
        assert not os.path.exists(info["workdir"])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
