"""Enrollment as an operator meets it: the binary in a sandbox against the devserver, on the
first boot, on an enrolled host, and when a new identity is forced."""

from __future__ import annotations

import json
import os
import stat

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

from agent_session import CONFIG_PATH, STATE_DIR, AgentRun, wait_for

SERVER_ID = "424242"
START_LINE = "quillmere-agent started: server_id="
MISSING_TOKEN = "missing enrollment token; set QUILLMERE_ENROLL_TOKEN or -t/--enroll-token"
SKIPPING = ("enrollment token provided but bootstrap is already complete; skipping "
            "enrollment (use -f/--force-enroll to rotate identity)")
# Nothing else reads or writes these two: they show whether the log state was reset.
RESET_MARKERS = ("journal.cursor", "log.offsets.json")
SPOOLED = b'[{"message":"spooled before enrollment"}]'


def state(sb, name=""):
    return sb.path(STATE_DIR) / name


def enroll_host(sb, server_id=SERVER_ID, **config):
    """An enrolled host: configuration with a server id, key, certificate and CA."""
    sb.server.issue_client_cert(str(state(sb)), server_id=server_id)
    sb.write(f"{STATE_DIR}/ca.crt", sb.server.ca_cert_pem, mode=0o600)
    sb.write_config({"server_url": sb.server.url, "server_id": server_id,
                     "sync_interval_seconds": 300, **config})


def add_log_state(sb):
    for name in RESET_MARKERS:
        sb.write(f"{STATE_DIR}/{name}", "{}", mode=0o600)
    os.makedirs(state(sb, "spool"), mode=0o700, exist_ok=True)
    sb.write(f"{STATE_DIR}/spool/1700000000000000000.json", SPOOLED, mode=0o600)


def snapshot(sb):
    files = {CONFIG_PATH: sb.path(CONFIG_PATH)}
    files.update({n: state(sb, n) for n in ("agent.key", "agent.crt", "ca.crt", *RESET_MARKERS)})
    return {n: p.read_bytes() if p.exists() else None for n, p in files.items()}


def run_until_started(sb, tmp_path, *args, env=None):
    """Starts the agent, lets its first cycle get past the spool drain and stops it."""
    sb.install_systemctl_reloader()
    run = AgentRun(sb, tmp_path / "agent.log", *args, env=env)
    run.wait_log(START_LINE)
    # The log shipping step drains the spool before it asks for the log configuration.
    wait_for(lambda: run._check_alive() and run.requests("/log-config"), 60,
             f"the first cycle's log shipping step:\n{run.log()}")
    assert run.stop() == 0, run.log()
    return run


def run_to_exit(sb, tmp_path, *args, env=None):
    run = AgentRun(sb, tmp_path / "agent.log", *args, env=env)
    return run.wait_exit(timeout=60), run


def enroll_requests(sb):
    return sb.server.requests("/agent/enroll")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def pem_blocks(text):
    return [line[len("-----BEGIN "):-len("-----")] for line in text.splitlines()
            if line.startswith("-----BEGIN ")]


def saved_config(sb):
    return json.loads(sb.read(CONFIG_PATH))


def spooled_batch_delivered(sb):
    return any(r.body == SPOOLED for r in sb.server.requests("/logs"))


@pytest.mark.devserver(agent_api_token="issued-api-token")
def test_first_boot_enrolls_and_stores_the_identity(sandbox, tmp_path):
    add_log_state(sandbox)
    run = run_until_started(sandbox, tmp_path)

    (req,) = enroll_requests(sandbox)
    body = req.json()
    assert body["token"] == sandbox.server.token
    assert req.header("Authorization") is None
    assert req.client_subject is None
    assert body["host"] == os.uname().nodename  # the sandbox shares the host's name
    assert "server_id" not in body and "agent_id" not in body
    assert "ipv4" not in body and "ipv6" not in body  # only loopback in the sandbox

    key_text = state(sandbox, "agent.key").read_text()
    assert pem_blocks(key_text) == ["RSA PRIVATE KEY"]
    assert "Proc-Type" not in key_text
    key = serialization.load_pem_private_key(key_text.encode(), password=None)
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048

    csr = x509.load_pem_x509_csr(body["csr_pem"].encode())
    assert pem_blocks(body["csr_pem"]) == ["CERTIFICATE REQUEST"]
    assert csr.is_signature_valid
    assert csr.subject == x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "quillmere-agent")])
    assert len(csr.extensions) == 0 and len(list(csr.attributes)) == 0
    assert isinstance(csr.signature_hash_algorithm, hashes.SHA256)
    key.public_key().verify(csr.signature, csr.tbs_certrequest_bytes, padding.PKCS1v15(),
                            hashes.SHA256())
    assert csr.public_key().public_numbers() == key.public_key().public_numbers()

    (server_id,) = sandbox.server.enrolled
    assert state(sandbox, "agent.crt").read_text() == sandbox.server.enrolled[server_id]
    assert state(sandbox, "ca.crt").read_text() == sandbox.server.ca_cert_pem
    for name in ("agent.key", "agent.crt", "ca.crt"):
        assert mode(state(sandbox, name)) == 0o600, name
    assert pem_blocks(state(sandbox, "agent.crt").read_text()) == ["CERTIFICATE"]
    assert pem_blocks(state(sandbox, "ca.crt").read_text()) == ["CERTIFICATE"]

    cfg = saved_config(sandbox)
    assert cfg["server_id"] == server_id
    assert cfg["agent_api_token"] == "issued-api-token"
    assert mode(sandbox.path(CONFIG_PATH)) == 0o600
    assert f"{START_LINE}{server_id} " in run.log()
    assert "force re-enrollment" not in run.log()

    # A first enrollment keeps what was collected before.
    for name in RESET_MARKERS:
        assert state(sandbox, name).exists(), name
    assert spooled_batch_delivered(sandbox)
    # The heartbeat went out with the new identity and the issued bearer token.
    (beat,) = run.requests("/heartbeat")
    assert beat.route == f"/agent/servers/{server_id}/heartbeat"
    assert beat.client_subject == f"CN={server_id}"
    assert beat.header("Authorization") == "Bearer issued-api-token"


@pytest.mark.parametrize("args,env,skip_logged", [
    pytest.param([], {"QUILLMERE_ENROLL_TOKEN": ""}, False, id="no-token"),
    pytest.param(["-t", " \t "], {"QUILLMERE_ENROLL_TOKEN": ""}, False, id="blank-token"),
    pytest.param(["-t", "some-token"], None, True, id="token-flag"),
    pytest.param([], None, True, id="token-env"),
])
def test_enrolled_host_skips_enrollment(sandbox, tmp_path, args, env, skip_logged):
    enroll_host(sandbox)
    add_log_state(sandbox)
    before = snapshot(sandbox)
    run = run_until_started(sandbox, tmp_path, *args, env=env)

    assert enroll_requests(sandbox) == []
    assert (SKIPPING in run.log()) == skip_logged, run.log()
    assert f"{START_LINE}{SERVER_ID} " in run.log()
    after = snapshot(sandbox)
    for name in ("agent.key", "agent.crt", "ca.crt", CONFIG_PATH, *RESET_MARKERS):
        assert after[name] == before[name], name


@pytest.mark.parametrize("flag", ["-f", "--force-enroll"])
def test_forced_enrollment_rotates_in_place(sandbox, tmp_path, flag):
    enroll_host(sandbox, agent_api_token="kept-token")
    add_log_state(sandbox)
    before = snapshot(sandbox)
    run = run_until_started(sandbox, tmp_path, flag)

    assert ("force re-enrollment requested; rotating certificate in-place for "
            f"server_id={SERVER_ID}") in run.log()
    (req,) = enroll_requests(sandbox)
    assert req.json()["server_id"] == SERVER_ID
    after = snapshot(sandbox)
    assert after["agent.key"] == before["agent.key"]
    assert after["agent.crt"] != before["agent.crt"]
    assert after["agent.crt"].decode() == sandbox.server.enrolled[SERVER_ID]
    csr = x509.load_pem_x509_csr(req.json()["csr_pem"].encode())
    key = serialization.load_pem_private_key(before["agent.key"], password=None)
    assert csr.public_key().public_numbers() == key.public_key().public_numbers()
    cfg = saved_config(sandbox)
    assert cfg["server_id"] == SERVER_ID
    assert cfg["agent_api_token"] == "kept-token"  # the answer carried none
    for name in RESET_MARKERS:
        assert not state(sandbox, name).exists(), name
    assert not spooled_batch_delivered(sandbox)


def test_missing_identity_file_enrolls_again_without_rotation(sandbox, tmp_path):
    enroll_host(sandbox)
    add_log_state(sandbox)
    state(sandbox, "ca.crt").unlink()
    run = run_until_started(sandbox, tmp_path)

    (req,) = enroll_requests(sandbox)
    assert "server_id" not in req.json()
    (new_id,) = sandbox.server.enrolled.keys() - {SERVER_ID}
    assert saved_config(sandbox)["server_id"] == new_id
    assert f"{START_LINE}{new_id} " in run.log()
    assert "force re-enrollment" not in run.log()
    # Another identity: what was collected under the old one is dropped.
    for name in RESET_MARKERS:
        assert not state(sandbox, name).exists(), name


def test_rotation_answered_with_another_identity_changes_nothing(sandbox, tmp_path):
    enroll_host(sandbox)
    add_log_state(sandbox)
    # A well-formed answer, certificate and all, for another identity.
    sandbox.server.script("/agent/enroll", {"enroll": {"server_id": " 999999 "}})
    before = snapshot(sandbox)
    rc, run = run_to_exit(sandbox, tmp_path, "-f")

    assert rc == 1
    assert ("bootstrap error: re-enrollment returned unexpected server_id=999999 "
            f"(expected {SERVER_ID})") in run.log()
    assert len(enroll_requests(sandbox)) == 1
    assert snapshot(sandbox) == before
    assert START_LINE not in run.log()


@pytest.mark.parametrize("step,message", [
    pytest.param({"status": 201, "reason": "Created", "body": {
        "server_id": "1", "client_cert_pem": "C", "ca_cert_pem": "A"}},
        "bootstrap error: enroll failed: status 201 Created", id="201"),
    pytest.param({"status": 200, "body": {"server_id": "1", "client_cert_pem": "C"}},
                 "bootstrap error: enroll response missing required fields", id="no-ca"),
])
def test_first_boot_refused_answers(sandbox, tmp_path, step, message):
    sandbox.server.script("/agent/enroll", step)
    rc, run = run_to_exit(sandbox, tmp_path)

    assert rc == 1
    assert message in run.log(), run.log()
    assert len(enroll_requests(sandbox)) == 1
    assert not state(sandbox, "agent.crt").exists()
    assert not state(sandbox, "ca.crt").exists()
    assert "server_id" not in saved_config(sandbox)  # the first-boot file stays as written
    key = state(sandbox, "agent.key").read_bytes()

    # The next start finds the file, enrolls with the same key and goes on.
    run2 = run_until_started(sandbox, tmp_path)
    assert state(sandbox, "agent.key").read_bytes() == key
    assert saved_config(sandbox)["server_id"] in sandbox.server.enrolled
    assert START_LINE in run2.log()


@pytest.mark.parametrize("args", [[], ["-f"]])
def test_missing_token_fails_before_any_request(sandbox, tmp_path, args):
    if args:
        enroll_host(sandbox)
    before = snapshot(sandbox)
    rc, run = run_to_exit(sandbox, tmp_path, *args, env={"QUILLMERE_ENROLL_TOKEN": ""})

    assert rc == 1
    assert f"bootstrap error: {MISSING_TOKEN}" in run.log()
    assert sandbox.server.requests() == []
    after = snapshot(sandbox)
    if args:
        assert after == before
    else:
        assert after["agent.key"] is None
        assert json.loads(after[CONFIG_PATH])["server_url"] == sandbox.server.url


def test_token_of_blanks_is_sent_unchanged(sandbox, tmp_path):
    rc, run = run_to_exit(sandbox, tmp_path, "-t", "  \t ")

    assert rc == 1
    (req,) = enroll_requests(sandbox)
    assert req.json()["token"] == "  \t "
    assert "bootstrap error: enroll failed: status 403 Forbidden" in run.log()
