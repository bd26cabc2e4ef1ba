"""The sandbox every cycle test runs in: isolation from the host and its helpers."""

import os
import subprocess


def test_host_files_stay_untouched(sandbox):
    sandbox.run(["useradd", "-m", "sbxprobe"], check=True)
    assert "sbxprobe:" in sandbox.read("/etc/passwd")
    assert os.path.isdir(sandbox.path("/home/sbxprobe"))
    with open("/etc/passwd") as f:
        assert "sbxprobe:" not in f.read()
    assert not os.path.exists("/home/sbxprobe")
    sandbox.run(["sh", "-c", "echo state > /var/lib/quillmere-agent/probe"], check=True)
    assert sandbox.read("/var/lib/quillmere-agent/probe") == "state\n"
    assert not os.path.exists("/var/lib/quillmere-agent/probe")


def test_private_state_config_and_pid_namespace(sandbox):
    for directory in ("/var/lib/quillmere-agent", "/etc/quillmere"):
        r = sandbox.run(["ls", "-A", directory], check=True)
        assert r.stdout == "", directory
    r = sandbox.run(["cat", "/proc/1/cmdline"], check=True)
    assert r.stdout.split("\0")[0] == "/bin/sh"
    assert sandbox.run(["ls", "/var/lib/dpkg"]).returncode == 0  # the rest of /var/lib


def test_devserver_reachable_only_inside_with_trusted_ca(sandbox):
    # The system bundle of the copy trusts the test CA: plain curl, no --cacert.
    r = sandbox.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-d", "{}",
                     sandbox.server.url + "/agent/enroll"])
    assert r.stdout == "403", r.stderr
    outside = subprocess.run(["curl", "-sS", "-m", "3", "-k", sandbox.server.url],
                             capture_output=True, text=True)
    assert outside.returncode != 0
    with open("/etc/ssl/certs/ca-certificates.crt") as f:
        assert sandbox.server.ca_cert_pem not in f.read()


def test_sshd_certificate_login_and_reload(sandbox):
    sandbox.run(["useradd", "-m", "sbxlogin"], check=True)
    sandbox.start_sshd()
    sandbox.install_systemctl_reloader()
    sandbox.write("/etc/ssh/sshd_config.d/zz-test.conf",
                  f"TrustedUserCAKeys {sandbox.server.user_ca_key_path}.pub\n")
    r = sandbox.run(["systemctl", "reload", "ssh"])
    assert r.returncode == 0, r.stderr
    assert sandbox.sshd_listen_count() == 2
    key, pub = sandbox.new_user_key("sbxlogin")
    cert = sandbox.server.sign_user_cert(str(pub), "sbxlogin")
    assert sandbox.ssh("sbxlogin", key, cert).stdout.strip() == "sbxlogin"
    other_key, other_pub = sandbox.new_user_key("other")
    wrong = sandbox.server.sign_user_cert(str(other_pub), "somebody-else")
    assert sandbox.ssh("sbxlogin", other_key, wrong).returncode != 0


def test_journal_fixture_is_what_the_sandbox_journal_shows(sandbox):
    written = sandbox.write_journal([
        {"MESSAGE": "Accepted publickey for alice", "SYSLOG_IDENTIFIER": "sshd"},
        {"MESSAGE": "two\nlines", "SYSLOG_IDENTIFIER": "probe"},
    ])
    assert written == 2
    r = sandbox.run(["journalctl", "-o", "export", "--no-pager"], check=True)
    assert "MESSAGE=Accepted publickey for alice" in r.stdout
    assert r.stdout.count("__CURSOR=") == 2
    assert f"_BOOT_ID={sandbox.boot_id}" in r.stdout
