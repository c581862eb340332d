#!/usr/bin/env python3
"""Real mail servers on loopback for one test: Dovecot (IMAPS and IMAP with STARTTLS) from a private
configuration, and the npm smtp-server sink (implicit TLS, AUTH) that delivers into the Dovecot
mailbox. Everything lives in the given scratch folder. Dovecot is told its ports: it starts on ports
held for it and again on others should another process listen there (portkit.start_listening); the
sink listens on one the system picks.

    python3 mail_servers.py SCRATCH_DIR [USER PASSWORD]

Prints one JSON line once both servers accept connections:
    {"imapsPort", "imapPort", "smtpPort", "user", "password", "ca", "maildir", "spool", "dir"}
and runs until its standard input closes (or the process that started it ends)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import portkit  # noqa: E402
from fakekit import exit_with_parent  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    """A private CA and a server certificate for 127.0.0.1 and localhost signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
        "-subj", "/CN=Veldra Fenn mail test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *ec, "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr", "-subj", "/CN=127.0.0.1")
    with open(f"{d}/server.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2", "-extfile", f"{d}/server.ext")


def mail_owner():
    """Dovecot refuses mail access as root: a root run keeps the mail as the unprivileged nobody."""
    if os.getuid() != 0:
        return os.getuid(), os.getgid()
    return 65534, 65534


def dovecot_config(d, mail_root, user, password, imap_port, imaps_port):
    uid, gid = mail_owner()
    with open(f"{d}/users", "w") as f:
        f.write(f"{user}:{{PLAIN}}{password}::::::\n")
    with open(f"{d}/dovecot.conf", "w") as f:
        f.write(f"""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{d}/server.pem
ssl_key = <{d}/server.key
auth_mechanisms = plain login
mail_location = maildir:{mail_root}/%u
first_valid_uid = {uid}
first_valid_gid = {gid}
default_login_user = dovenull
default_internal_user = dovecot
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/users
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={mail_root}/%u
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps_port}
    ssl = yes
  }}
}}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    auto = create
    special_use = \\Sent
  }}
  mailbox Archive {{
    auto = create
  }}
}}
""")


def main():
    d = os.path.abspath(sys.argv[1])
    user = sys.argv[2] if len(sys.argv) > 2 else "me@example.org"
    password = sys.argv[3] if len(sys.argv) > 3 else "app-password-1"
    dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
    if not os.path.exists(dovecot):
        raise SystemExit("dovecot is not installed (apt-get install dovecot-imapd)")
    for sub in ("run", "state", "spool"):
        os.makedirs(f"{d}/{sub}", exist_ok=True)
    os.chmod(d, 0o755)  # Dovecot's unprivileged login processes reach their sockets below it
    # The mailbox lives where its unprivileged owner can reach it (the scratch folder's parents may not
    # let it through); it is removed when the servers stop.
    mail_root = tempfile.mkdtemp(prefix="vf-mail-")
    os.chmod(mail_root, 0o755)
    uid, gid = mail_owner()
    for sub in ("", "/cur", "/new", "/tmp"):
        os.makedirs(f"{mail_root}/{user}{sub}", exist_ok=True)
        os.chown(f"{mail_root}/{user}{sub}", uid, gid)
    os.chown(mail_root, uid, gid)
    make_certificates(d)
    exit_with_parent()
    procs = []
    try:
        def start_dovecot(ports):
            dovecot_config(d, mail_root, user, password, *ports)
            with open(f"{d}/dovecot.err", "w") as err:
                return subprocess.Popen([dovecot, "-F", "-c", f"{d}/dovecot.conf"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)

        try:
            proc, (imap_port, imaps_port) = portkit.start_listening(start_dovecot, 2, timeout=15, what="dovecot")
        except RuntimeError as e:
            raise SystemExit(str(e)) from None
        procs.append(proc)
        maildir = f"{mail_root}/{user}"
        with open(f"{d}/smtp.json", "w") as f:
            json.dump({"key": f"{d}/server.key", "cert": f"{d}/server.pem", "user": user, "password": password,
                       "spool": f"{d}/spool", "maildir": maildir}, f)
        smtp = subprocess.Popen(["node", f"{HERE}/mail/smtp_sink.mjs", f"{d}/smtp.json"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=open(f"{d}/smtp.err", "w"))
        procs.append(smtp)
        line = smtp.stdout.readline()
        if not line:
            raise SystemExit("smtp sink did not start (npm ci in tests/fakes/mail?)")
        smtp_port = json.loads(line)["port"]
        print(json.dumps({"imapsPort": imaps_port, "imapPort": imap_port, "smtpPort": smtp_port, "user": user,
                          "password": password, "ca": f"{d}/ca.pem", "maildir": maildir, "spool": f"{d}/spool",
                          "dir": d}), flush=True)
        sys.stdin.read()  # until the test closes our input
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(mail_root, ignore_errors=True)


if __name__ == "__main__":
    main()
