"""The configuration file as an operator meets it: the first boot, every refusal at start,
and bad input. Refusals stop before the state directory, so they run on temporary paths;
whatever gets as far as the state directory runs in the sandbox or on a temporary one."""

import json
import os
import re
import stat
import subprocess

import pytest

from agent_session import CONFIG_PATH
from test_enroll import enroll_host

AGENT = os.environ.get("QUILLMERE_AGENT_BIN", "")
pytestmark = pytest.mark.skipif(not AGENT, reason="QUILLMERE_AGENT_BIN is not set")

MIB = 1 << 20
NOWHERE = "https://127.0.0.1:9"  # loopback's discard port: nothing listens
SECRET = "tok-3f9a1c77e2"

FIRST_BOOT = """{
  "server_url": "https://127.0.0.1:9",
  "agent_api_token": "env \\u0026amp; token",
  "server_ca_path": " /etc/quillmere/ca.pem",
  "sync_interval_seconds": 30,
  "log_batch_size": 500,
  "state_dir": "/var/lib/quillmere-agent",
  "account_policy": {
    "username_template": "{{username}}_{{user_id}}",
    "default_shell": "/bin/bash",
    "admin_group": "sudo",
    "create_home": false,
    "lock_on_revoke": false
  }
}"""


def run(*args, env=None, cwd=None, timeout=60):
    base = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    base.update(env or {})
    return subprocess.run(["/bin/sh", "-c", 'umask 022 && exec "$0" "$@"', AGENT, *args],
                          env=base, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def tree(root):
    return sorted((str(p.relative_to(root)), p.lstat().st_mode, p.lstat().st_mtime_ns)
                  for p in root.rglob("*"))


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def valid(tmp_path, **extra):
    cfg = {"server_url": NOWHERE, "state_dir": str(tmp_path / "state")}
    cfg.update(extra)
    return cfg


def source(**fields):
    return fields


# (name, file content (None: no file), environment, the message after "config error: ")
REFUSALS = [
    ("first boot without url", None, {}, "server url required for first boot"),
    ("first boot with a placeholder token", None,
     {"QUILLMERE_SERVER_URL": NOWHERE, "QUILLMERE_AGENT_API_TOKEN": "<token>"},
     "invalid agent_api_token placeholder in config; remove agent_api_token and re-enroll "
     "the agent"),
    ("no server url", {"server_url": ""}, {},
     "missing required config fields: [server_url]"),
    ("placeholder server id", {"server_id": "<server-id>"}, {},
     "invalid server_id placeholder in config; remove server_id and re-enroll the agent"),
    ("server id not numeric", {"server_id": "abc"}, {},
     "invalid server_id in config; expected numeric server id from enrollment"),
    ("server id beyond 64 bits", {"server_id": "9223372036854775808"}, {},
     "invalid server_id in config; expected numeric server id from enrollment"),
    ("placeholder token in the file", {"agent_api_token": "paste>here"}, {},
     "invalid agent_api_token placeholder in config; remove agent_api_token and re-enroll "
     "the agent"),
    ("placeholder token from the environment", {}, {"QUILLMERE_AGENT_API_TOKEN": " <t> "},
     "invalid agent_api_token placeholder in config; remove agent_api_token and re-enroll "
     "the agent"),
    ("interval too short", {"sync_interval_seconds": 4}, {},
     "sync_interval_seconds must be >= 5"),
    ("file source without path or name", {"log_sources": [source(kind="file")]}, {},
     "log_sources[0]: file source requires file_path or name"),
    ("service source without unit or name",
     {"log_sources": [source(kind="journal"), source(kind="service", name=" ")]}, {},
     "log_sources[1]: service source requires service_unit or name"),
    ("unknown kind, disabled sources count",
     {"log_sources": [source(kind="journal", enabled=False), source(kind="journal"),
                      source(kind="syslog", name="x")]}, {},
     "log_sources[2]: kind must be 'journal', 'service' or 'file'"),
    ("unknown parser", {"log_sources": [source(kind="journal", parser="nginx")]}, {},
     "log_sources[0]: parser must be one of none|syslog|nginx_access|json"),
    ("wrong type", {"sync_interval_seconds": "30"}, {},
     'parse config: cannot decode string into "sync_interval_seconds" (expected an integer '
     'in the signed 64-bit range)'),
    ("fraction for an integer", {"log_batch_size": 2.5}, {},
     'parse config: cannot decode number into "log_batch_size" (expected an integer in the '
     'signed 64-bit range)'),
    ("wrong type in a source", {"log_sources": [source(kind="file", enabled="yes")]}, {},
     'parse config: log_sources[0]: cannot decode string into "enabled" (expected a '
     'boolean)'),
]


@pytest.mark.parametrize("name,content,env,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_exit_1_and_write_nothing(tmp_path, name, content, env, message):
    path = tmp_path / "conf" / "agent.json"
    if content is not None:
        path.parent.mkdir()
        path.write_text(json.dumps({**valid(tmp_path), **content}))
    before = tree(tmp_path)
    r = run("-c", str(path), env=env, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1][20:] == "config error: " + message, r.stderr
    assert len(r.stderr.splitlines()) == 1
    assert tree(tmp_path) == before


def raw_refusal(tmp_path, data):
    path = tmp_path / "agent.json"
    path.write_bytes(data)
    before = tree(tmp_path)
    r = run("-c", str(path), cwd=tmp_path)
    assert r.returncode == 1
    assert tree(tmp_path) == before
    (line,) = r.stderr.splitlines()
    assert SECRET not in line
    return line[20:]


@pytest.mark.parametrize("data,pattern", [
    (b'{"agent_api_token": "' + SECRET.encode() + b'"',
     r"parse config: unexpected end of JSON input at offset \d+"),
    (b'{"agent_api_token": ' + SECRET.encode() + b'}',
     r"parse config: syntax error at offset \d+ while parsing value .*"),
    (b'{"server_url": "x", "sync_interval_seconds": 9223372036854775808}',
     re.escape('parse config: cannot decode number into "sync_interval_seconds" (expected an '
               'integer in the signed 64-bit range)')),
    (b'{"server_url": "x", "log_batch_size": 18446744073709551616}',
     re.escape('parse config: cannot decode number into "log_batch_size" (expected an '
               'integer in the signed 64-bit range)')),
    (b'{"server_url": "x", "log_batch_size": 1e999}',
     r"parse config: number out of range at offset \d+"),
    (b'{"server_url": "x", \xff\xfe}',
     r"parse config: syntax error at offset \d+ while parsing object key .*"),
    (b'["' + SECRET.encode() + b'"]',
     re.escape("parse config: cannot decode array into the configuration (expected an "
               "object)")),
    (b"", "parse config: unexpected end of JSON input"),
])
def test_malformed_files_are_refused_without_quoting_them(tmp_path, data, pattern):
    line = raw_refusal(tmp_path, data)
    assert re.fullmatch("config error: " + pattern, line), line


def test_ten_megabytes_of_nesting_are_refused(tmp_path):
    # A mebibyte, the most a configuration may hold, reaches the parser, which refuses the
    # nesting; ten are refused before anything is parsed.
    line = raw_refusal(tmp_path, b"[" * MIB)
    assert re.fullmatch(r"config error: parse config: syntax error at offset \d+: nesting "
                        r"deeper than 10000 levels", line), line
    line = raw_refusal(tmp_path, b"[" * (10 << 20))
    assert line == f"config error: read config: read {tmp_path}/agent.json: larger than " \
        "1048576 bytes", line


def test_invalid_utf8_in_a_value_is_replaced_not_fatal(tmp_path):
    cfg = json.dumps(valid(tmp_path, log_sources=[{"kind": "file", "name": "x"}]))
    data = cfg.encode().replace(b'"kind": "file"', b'"kind": "fi\xffle"')
    assert raw_refusal(tmp_path, data) == \
        "config error: log_sources[0]: kind must be 'journal', 'service' or 'file'"


def test_a_directory_or_a_symlink_loop_is_a_read_error(tmp_path):
    (tmp_path / "adir").mkdir()
    os.symlink("loop", tmp_path / "loop")
    before = tree(tmp_path)
    r = run("-c", str(tmp_path / "adir"), cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr[20:] == f"config error: read config: read {tmp_path}/adir: Is a directory\n"
    r = run("-c", "loop", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr[20:] == \
        "config error: read config: open loop: Too many levels of symbolic links\n"
    assert tree(tmp_path) == before


def test_a_first_boot_save_that_fails_is_refused(tmp_path):
    env = {"QUILLMERE_SERVER_URL": NOWHERE}
    r = run("-c", "/proc/quillmere-test/agent.json", env=env, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr[20:] == ("config error: create config dir: mkdir /proc/quillmere-test: "
                             "No such file or directory\n")
    r = run("-c", "/proc/agent.json", env=env, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr[20:].startswith("config error: write config: ")


def test_a_large_valid_file_loads(tmp_path):
    path = tmp_path / "agent.json"
    text = json.dumps(valid(tmp_path, padding=""))
    # Up to the ceiling of a mebibyte exactly.
    path.write_text(text.replace('"padding": ""', '"padding": "' + "x" * (MIB - len(text)) + '"'))
    assert path.stat().st_size == MIB
    r = run("-c", str(path), cwd=tmp_path)
    # Loaded and past the state directory: what stops it now is the missing identity.
    assert "config error" not in r.stderr
    assert (tmp_path / "state" / "spool").is_dir()


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "link to /dev/zero", "sparse",
                                  "one byte over"])
def test_a_config_that_is_no_small_regular_file_is_refused_at_once(tmp_path, kind):
    path = tmp_path / "agent.json"
    if kind == "fifo":
        os.mkfifo(path)  # nobody writes: a blocking open would wait for ever
    elif kind == "/dev/zero":
        path = "/dev/zero"
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "sparse":
        with open(path, "wb") as f:
            f.truncate(4 << 30)
    else:
        text = json.dumps(valid(tmp_path, padding=""))
        path.write_text(text.replace('"padding": ""',
                                     '"padding": "' + "x" * (MIB + 1 - len(text)) + '"'))
    why = "larger than 1048576 bytes" if kind in ("sparse", "one byte over") else \
        "not a regular file"
    r = run("-c", str(path), cwd=tmp_path, timeout=10)
    assert r.returncode == 1
    assert r.stderr[20:] == f"config error: read config: read {path}: {why}\n"
    assert not (tmp_path / "state").exists()


@pytest.mark.parametrize("kind", ["/dev/zero", "fifo"])
def test_a_server_ca_path_that_is_no_regular_file_stops_the_start(sandbox, kind):
    sb = sandbox
    ca = "/dev/zero"
    if kind == "fifo":
        ca = "/etc/quillmere/ca.fifo"
        os.mkfifo(sb.path(ca))
    enroll_host(sb, server_ca_path=ca)
    r = sb.agent("-c", CONFIG_PATH, env={"QUILLMERE_ENROLL_TOKEN": ""}, timeout=10)
    assert r.returncode == 1
    assert r.stderr[20:] == f"client error: read server ca cert: read {ca}: not a regular file\n"
    assert sb.server.requests() == []


def test_state_and_spool_directories_are_created_private(tmp_path):
    path = tmp_path / "agent.json"
    path.write_text(json.dumps({"server_url": NOWHERE,
                                "state_dir": str(tmp_path / "a" / "b" / "state")}))
    r = run("-c", str(path), cwd=tmp_path)
    assert "config error" not in r.stderr and "state dir error" not in r.stderr, r.stderr
    assert mode(tmp_path / "a" / "b" / "state") == 0o700
    assert mode(tmp_path / "a" / "b" / "state" / "spool") == 0o700
    assert mode(tmp_path / "a") == 0o700  # missing parents get the same mode


def test_a_state_dir_that_is_a_file_is_refused(tmp_path):
    (tmp_path / "state").write_text("")
    path = tmp_path / "agent.json"
    path.write_text(json.dumps(valid(tmp_path)))
    r = run("-c", str(path), cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr[20:] == f"state dir error: mkdir {tmp_path}/state: Not a directory\n"


def test_first_boot_writes_the_defaults_with_the_environment_values(sandbox):
    # No enrollment token and a server nobody listens on: the start ends after the state
    # directory, so no cycle runs.
    env = {"QUILLMERE_SERVER_URL": NOWHERE, "QUILLMERE_ENROLL_TOKEN": "",
           "QUILLMERE_AGENT_API_TOKEN": "env <&> token",
           "QUILLMERE_SERVER_CA_PATH": " /etc/quillmere/ca.pem"}
    r = sandbox.run(["/bin/sh", "-c", 'umask 022 && exec "$0" "$@"', sandbox.agent_bin,
                     "-c", "/etc/quillmere-test/agent.json"], env=env)
    # The token's angle brackets are a placeholder: refused, nothing written.
    assert r.returncode == 1
    assert "invalid agent_api_token placeholder" in r.stderr
    assert not sandbox.path("/etc/quillmere-test").exists()

    env["QUILLMERE_AGENT_API_TOKEN"] = " env &amp; token "
    r = sandbox.run(["/bin/sh", "-c", 'umask 022 && exec "$0" "$@"', sandbox.agent_bin,
                     "-c", "/etc/quillmere-test/agent.json"], env=env)
    assert r.returncode == 1
    assert "config error" not in r.stderr, r.stderr
    written = sandbox.path("/etc/quillmere-test/agent.json")
    # The token is trimmed by validation before the save; the CA path is taken as it is.
    assert written.read_text() == FIRST_BOOT
    assert mode(written) == 0o600
    assert mode(sandbox.path("/etc/quillmere-test")) == 0o755
    assert mode(sandbox.path("/var/lib/quillmere-agent")) == 0o700
    assert mode(sandbox.path("/var/lib/quillmere-agent/spool")) == 0o700

    # The next start reads that file; a different URL on the command line changes nothing.
    before = written.read_bytes()
    r = sandbox.run([sandbox.agent_bin, "-c", "/etc/quillmere-test/agent.json",
                     "-server-url", "https://127.0.0.2:9"], env={"QUILLMERE_ENROLL_TOKEN": ""})
    assert r.returncode == 1
    assert "config error" not in r.stderr, r.stderr
    assert written.read_bytes() == before
