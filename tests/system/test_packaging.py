"""The Debian package and the installed files: what the .deb holds, that systemd accepts the
unit, that the manual page covers the command line, and that the example configuration is
one the agent loads."""

import json
import os
import pathlib
import re
import subprocess

import pytest

from agent_session import AgentRun, demo_config

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])
SOURCE = pathlib.Path(os.environ["QUILLMERE_SOURCE_DIR"])
AGENT = pathlib.Path(os.environ["QUILLMERE_AGENT_BIN"])

UNIT = "usr/lib/systemd/system/quillmere-agent.service"
STATE_DIR_PATH = "/var/lib/quillmere-agent"
MANPAGE = "usr/share/man/man8/quillmere-agent.8.gz"
EXAMPLES = "usr/share/doc/quillmere-agent/examples"

# Every regular file the package installs, with its mode; nothing else may be in it.
PACKAGE_FILES = {
    "usr/sbin/quillmere-agent": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    MANPAGE: "-rw-r--r--",
    f"{EXAMPLES}/agent.json.example": "-rw-r--r--",
    f"{EXAMPLES}/quillmere-agent.default": "-rw-r--r--",
}


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], **kwargs)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    res = run("cpack", "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", out,
              timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, res.stdout
    return debs[0]


@pytest.fixture(scope="module")
def extracted(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    res = run("dpkg-deb", "-x", deb, root)
    assert res.returncode == 0, res.stderr
    return root


def deb_field(deb, name):
    res = run("dpkg-deb", "-f", deb, name)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip()


def test_package_holds_exactly_the_installed_files_owned_by_root(deb):
    res = run("dpkg-deb", "-c", deb)
    assert res.returncode == 0, res.stderr
    files = {}
    for line in res.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert files == PACKAGE_FILES


def test_control_fields(deb):
    assert deb_field(deb, "Package") == "quillmere-agent"
    depends = deb_field(deb, "Depends")
    # The shared-library dependencies come from the binary itself; libsystemd is loaded at
    # run time only and must not become a hard dependency.
    for lib in ("libc6", "libcurl4", "libssl3", "passwd"):
        assert re.search(rf"\b{lib}\b", depends), depends
    assert "libsystemd" not in depends
    assert "libsystemd0" in deb_field(deb, "Recommends")


def test_package_version_matches_the_binary(deb, extracted):
    res = run(extracted / "usr/sbin/quillmere-agent", "-version")
    assert res.returncode == 0, res.stderr
    m = re.fullmatch(r"quillmere-agent (\S+) \(commit .*, built .*\)\n", res.stdout)
    assert m, res.stdout
    assert deb_field(deb, "Version") == m.group(1).removeprefix("v").replace("-", "~")


def test_packaged_binary_is_stripped(extracted):
    res = run("readelf", "-S", "--wide", extracted / "usr/sbin/quillmere-agent")
    assert res.returncode == 0, res.stderr
    assert ".text" in res.stdout
    assert ".symtab" not in res.stdout


def test_maintainer_scripts_are_valid_shell(deb, tmp_path):
    res = run("dpkg-deb", "-e", deb, tmp_path / "control")
    assert res.returncode == 0, res.stderr
    for name in ("postinst", "prerm", "postrm"):
        script = tmp_path / "control" / name
        assert os.access(script, os.X_OK), name
        assert run("sh", "-n", script).returncode == 0, name


def test_systemd_accepts_the_unit(extracted, tmp_path):
    # verify wants the ExecStart binary and the Documentation= manual page to exist: point
    # both at the extracted package instead of the host.
    unit = (extracted / UNIT).read_text()
    assert "ExecStart=/usr/sbin/quillmere-agent\n" in unit
    copy = tmp_path / "quillmere-agent.service"
    copy.write_text(unit.replace("ExecStart=/usr/sbin/quillmere-agent",
                                 f"ExecStart={extracted}/usr/sbin/quillmere-agent"))
    env = dict(os.environ, MANPATH=str(extracted / "usr/share/man"))
    res = run("systemd-analyze", "verify", copy, env=env)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stderr == "" and res.stdout == ""


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if line and not line.startswith(("#", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


@pytest.mark.parametrize("key, check", [
    ("After", lambda v: "network-online.target" in v.split()),
    ("Wants", lambda v: "network-online.target" in v.split()),
    ("Restart", lambda v: v == "on-failure"),
    ("RestartSec", lambda v: v not in ("", "0")),
    # A configuration or command-line error must not restart in a loop.
    ("RestartPreventExitStatus", lambda v: {"1", "2"} <= set(v.split())),
    # The token comes from the environment file, never the command line.
    ("EnvironmentFile", lambda v: v == "-/etc/default/quillmere-agent"),
    ("ExecStart", lambda v: v == "/usr/sbin/quillmere-agent"),
    # Stopping must not kill a running useradd halfway.
    ("KillMode", lambda v: v == "mixed"),
    ("TimeoutStopSec", lambda v: re.fullmatch(r"([5-9]|\d\d+)min", v) is not None),
    # Interfaces are listed over netlink.
    ("RestrictAddressFamilies", lambda v: {"AF_NETLINK", "AF_INET", "AF_INET6", "AF_UNIX"}
     <= set(v.split())),
    ("ReadWritePaths", lambda v: {"/etc", "-/home"} <= set(v.split())),
])
def test_unit_settings(extracted, key, check):
    settings = unit_settings((extracted / UNIT).read_text())
    assert key in settings, key
    assert len(settings[key]) == 1 and check(settings[key][0]), (key, settings[key])
    # The token would be visible to every user if it were expanded onto the command line.
    assert "QUILLMERE_ENROLL_TOKEN" not in "".join(settings["ExecStart"])


def test_install_names_the_binary_below_the_chosen_prefix(tmp_path):
    prefix = tmp_path / "opt"
    res = run("cmake", "--install", BUILD, "--prefix", prefix)
    assert res.returncode == 0, res.stdout + res.stderr
    unit = (prefix / "lib/systemd/system/quillmere-agent.service").read_text()
    assert f"ExecStart={prefix}/sbin/quillmere-agent\n" in unit
    for path in ("sbin/quillmere-agent", "share/man/man8/quillmere-agent.8.gz",
                 "share/doc/quillmere-agent/examples/agent.json.example"):
        assert (prefix / path).is_file(), path


def usage_options():
    res = run(AGENT, "-h")
    assert res.returncode == 0, res.stderr
    options = set(re.findall(r"^\s*-{1,2}([a-z][a-z-]*)", res.stderr, re.M))
    assert {"config", "version"} <= options, res.stderr
    return options


def test_manual_page_renders_cleanly_and_documents_every_option(extracted):
    res = run("man", "--warnings", "-l", extracted / MANPAGE,
              env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8"))
    assert res.returncode == 0 and res.stderr == "", res.stderr
    text = res.stdout.replace("\u2010", "-")
    for option in usage_options():
        assert re.search(rf"-{re.escape(option)}\b", text), option
    for section in ("OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "SIGNALS"):
        assert re.search(rf"^{section}$", text, re.M), section
    for name in ("QUILLMERE_SERVER_URL", "QUILLMERE_ENROLL_TOKEN", "QUILLMERE_AGENT_API_TOKEN",
                 "QUILLMERE_SERVER_CA_PATH", "/etc/quillmere/agent.json",
                 "/var/lib/quillmere-agent", "SIGTERM"):
        assert name in text, name


LOG_SOURCE_KEYS = {"source_id", "kind", "name", "service_unit", "file_path", "parser",
                   "include_matches", "exclude_matches", "category", "event_type", "enabled"}


def first_boot_config(tmp_path):
    """The configuration file the agent itself writes on a first boot, with every key it
    knows a default for. The default state directory is created on a private tmpfs."""
    path = tmp_path / "first-boot.json"
    res = run("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
              'mount -t tmpfs tmpfs /var/lib && exec "$0" -c "$1" -server-url '
              'https://127.0.0.1:9/', AGENT, path,
              env={"PATH": os.environ["PATH"]}, timeout=30)
    assert path.exists(), res.stderr
    return json.loads(path.read_text())


def test_example_configuration_has_every_key_and_loads(tmp_path):
    example = json.loads((SOURCE / "packaging/agent.json.example").read_text())
    written = first_boot_config(tmp_path)
    assert set(written) | {"server_id", "agent_api_token", "server_ca_path",
                           "log_sources", "log_file_roots"} == set(example)
    assert set(written["account_policy"]) == set(example["account_policy"])
    assert set().union(*(s.keys() for s in example["log_sources"])) == LOG_SOURCE_KEYS

    # Loaded as it is, with only the state directory moved: the configuration passes and
    # the start stops at enrollment for want of a token.
    example["state_dir"] = str(tmp_path / "state")
    config = tmp_path / "agent.json"
    config.write_text(json.dumps(example))
    res = run(AGENT, "-c", config, env={"PATH": os.environ["PATH"]}, timeout=30)
    assert res.returncode == 1
    assert "bootstrap error: missing enrollment token" in res.stderr, res.stderr
    assert (tmp_path / "state" / "spool").is_dir()


def read_only_like_protect_system_strict(sb, writable):
    """Inside the sandbox: every mount the agent could write to becomes read-only, except
    the unit's ReadWritePaths and its state directory (and the sandbox's own directory,
    where the test's systemctl stand-in keeps its record)."""
    keep = [p.removeprefix("-") for p in writable] + [STATE_DIR_PATH, str(sb.root)]
    script = """set -e
awk '{print $5}' /proc/self/mountinfo | grep -Ev '^/(proc|sys|dev)(/|$)' | sort -u |
while read -r m; do mount -o remount,bind,ro "$m"; done
"""
    for path in keep:
        script += (f'if [ -e "{path}" ]; then mount --bind "{path}" "{path}"; '
                   f'mount -o remount,bind,rw "{path}"; fi\n')
    sb.run(["sh", "-c", script], check=True)
    for path in keep:
        sb.run(["sh", "-c", f'[ ! -e "{path}" ] || [ -w "{path}" ]'], check=True)
    for probe in ("/var/log/probe", "/var/lib/probe", "/usr/probe", "/run/probe"):
        assert sb.run(["touch", probe]).returncode != 0, probe


def test_unit_sandboxing_suffices_for_the_agents_work(sandbox, tmp_path):
    """The agent under the unit's capability bounding set, no_new_privs and a read-only
    file system apart from the unit's ReadWritePaths still enrolls, creates managed
    accounts with homes, keeps their .ssh (owned by them) in line in a later cycle, locks
    a revoked account, installs the sshd trust and ships logs: the unit is not too
    tight."""
    unit = unit_settings((SOURCE / "packaging/quillmere-agent.service").read_text())
    caps = [c.removeprefix("CAP_").lower() for c in unit["CapabilityBoundingSet"][0].split()]
    assert unit["NoNewPrivileges"] == ["yes"] and unit["ProtectSystem"] == ["strict"]
    assert unit["StateDirectory"] == ["quillmere-agent"]
    users = [{"user_id": i, "username": f"cap{i}", "email": "", "system_username": "",
              "keys": []} for i in (1, 2)]
    sandbox.server.set_accounts(users)
    sandbox.install_systemctl_reloader()
    sandbox.write("/var/log/auth.log", "Jan  1 00:00:00 h sshd[1]: Failed password for root "
                  "from 198.51.100.1 port 1 ssh2\n", mode=0o640)
    sandbox.write_config(demo_config(sandbox.server.url, account_policy={
        "create_home": True, "lock_on_revoke": True}))
    read_only_like_protect_system_strict(sandbox, unit["ReadWritePaths"][0].split())
    wrapper = ["setpriv", "--no-new-privs", "--inh-caps=-all",
               "--bounding-set=-all," + ",".join("+" + c for c in caps), "--"]
    run = AgentRun(sandbox, tmp_path / "agent.log", wrapper=wrapper)
    run.wait_cycles(1)
    sandbox.server.set_accounts(users[1:])
    run.wait_cycles(2)
    run.wait_quiet()
    status = run.stop()
    log = run.log()
    assert status == 0, log
    assert "error" not in log, log
    reports = sandbox.server.sync_reports()
    assert reports[0]["applied_count"] == 2 and "message" not in reports[0], reports
    assert reports[1]["revoked_count"] == 1 and "message" not in reports[1], reports
    assert "cap1_1:!" in sandbox.read("/etc/shadow")  # locked on revocation
    for name in ("cap1_1", "cap2_2"):
        ssh_dir = sandbox.path(f"/home/{name}/.ssh")
        assert ssh_dir.stat().st_mode & 0o777 == 0o700
        assert (ssh_dir / "authorized_keys").stat().st_size == 0
    assert sandbox.path("/home/cap2_2/.bashrc").exists()  # the skeleton was copied
    assert sandbox.path("/etc/ssh/sshd_config.d/quillmere.conf").exists()
    assert sandbox.server.log_batches(), log
