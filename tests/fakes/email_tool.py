#!/usr/bin/env python3
"""Stand-in for the outside e-mail command-line tool, on the standard library alone.

It honours the command lines, settings file, credential command, exit codes and JSON answers that
the application relies on, and does the mail work for real over imaplib/smtplib, so messages land
on the loopback servers of mail_servers.py. TLS trusts the CA named by SSL_CERT_FILE.

    email_tool.py --version
    email_tool.py --config FILE [--output json] [--quiet] COMMAND ...

Failures go to standard error with exit status 1."""

import email
import email.policy
import imaplib
import json
import os
import re
import smtplib
import ssl
import subprocess
import sys
import tomllib
from email.utils import getaddresses, parseaddr, formataddr, parsedate_to_datetime

VERSION = "himalaya v1.2.0 +imap +smtp +maildir +sendmail"


class Fail(Exception):
    pass


def tls_context():
    return ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))


def password_for(backend):
    auth = backend.get("auth", {})
    if auth.get("type") != "password" or "cmd" not in auth:
        raise Fail("cannot get password: no auth command in settings")
    done = subprocess.run(["sh", "-c", auth["cmd"]], capture_output=True)
    if done.returncode != 0:
        raise Fail(f"cannot get password: credential command exited with {done.returncode}")
    return done.stdout.decode("utf-8").rstrip("\r\n") if done.stdout.endswith(b"\n") else done.stdout.decode("utf-8")


def imap_connect(account):
    b = account.get("backend")
    if not b or b.get("type") != "imap":
        raise Fail("cannot find IMAP backend in account settings")
    try:
        if b["encryption"]["type"] == "tls":
            conn = imaplib.IMAP4_SSL(b["host"], b["port"], ssl_context=tls_context(), timeout=20)
        else:
            conn = imaplib.IMAP4(b["host"], b["port"], timeout=20)
            conn.starttls(ssl_context=tls_context())
    except (OSError, imaplib.IMAP4.error) as e:
        raise Fail(f"cannot connect to IMAP server {b['host']}:{b['port']}: {e}")
    try:
        conn.login(b["login"], password_for(b))
    except imaplib.IMAP4.error as e:
        raise Fail(f"cannot authenticate to IMAP server: {e}")
    return conn


def smtp_connect(account):
    b = account.get("message", {}).get("send", {}).get("backend")
    if not b or b.get("type") != "smtp":
        raise Fail("cannot find SMTP backend in account settings")
    try:
        if b["encryption"]["type"] == "tls":
            conn = smtplib.SMTP_SSL(b["host"], b["port"], context=tls_context(), timeout=20)
        else:
            conn = smtplib.SMTP(b["host"], b["port"], timeout=20)
            conn.starttls(context=tls_context())
    except OSError as e:
        raise Fail(f"cannot connect to SMTP server {b['host']}:{b['port']}: {e}")
    try:
        conn.login(b["login"], password_for(b))
    except smtplib.SMTPException as e:
        raise Fail(f"cannot authenticate to SMTP server: {e}")
    return conn


def ok(typ, data, what):
    if typ != "OK":
        raise Fail(f"{what} failed: {data}")
    return data


def quote_mailbox(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def select(conn, folder, readonly=True):
    ok(*conn.select(quote_mailbox(folder), readonly=readonly), f"cannot select folder {folder}")


def fetch_raw(conn, key):
    data = ok(*conn.uid("FETCH", key, "(BODY.PEEK[])"), f"cannot fetch message {key}")
    for part in data:
        if isinstance(part, tuple):
            return part[1]
    raise Fail(f"cannot find message {key}")


def address_list(value):
    return [{"name": n or None, "addr": a} for n, a in getaddresses([value or ""]) if a]


def has_attachments(msg):
    return any(p.get_content_disposition() == "attachment" for p in msg.walk())


def text_of(msg):
    body = msg.get_body(preferencelist=("plain", "html"))
    return body.get_content() if body is not None else ""


# ---- commands -------------------------------------------------------------------------------------

def cmd_doctor(account, opts, pos):
    if account.get("backend"):
        conn = imap_connect(account)
        conn.logout()
    if account.get("message", {}).get("send"):
        smtp_connect(account).quit()
    return "Account is healthy"


def cmd_folder_list(account, opts, pos):
    conn = imap_connect(account)
    out = []
    for line in ok(*conn.list(), "cannot list folders"):
        m = re.match(rb'\((?P<flags>[^)]*)\) "(?P<sep>[^"]*)" (?P<name>.+)', line)
        if m:
            name = m.group("name").decode()
            out.append({"name": name.strip('"'), "desc": m.group("flags").decode()})
    conn.logout()
    return out


def search_criteria(query):
    q = query.strip()
    order = "desc"
    m = re.search(r"\border by date (asc|desc)\s*$", q)
    if m:
        order, q = m.group(1), q[: m.start()].strip()
    if not q:
        return ["ALL"], order
    crit = []
    for clause in re.split(r"\s+and\s+", q):
        words = clause.split(None, 1)
        if len(words) != 2 or words[0] not in ("from", "subject", "body", "to"):
            raise Fail(f"cannot parse search query: {query}")
        crit += [words[0].upper(), '"' + words[1].replace('"', "") + '"']
    return crit, order


def envelope_of(uid, raw, flags):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = address_list(str(msg.get("From", "")))
    date = msg.get("Date")
    try:
        date = parsedate_to_datetime(str(date)).isoformat() if date else None
    except (TypeError, ValueError):
        date = str(date)
    return {"id": uid, "flags": flags, "subject": str(msg.get("Subject", "")),
            "from": sender[0] if sender else None, "to": address_list(str(msg.get("To", ""))),
            "date": date, "message_id": str(msg.get("Message-ID", "")) or None,
            "has_attachment": has_attachments(msg)}


def cmd_envelope_list(account, opts, pos):
    folder = opts.get("folder", "INBOX")
    size = int(opts.get("page-size", "10"))
    crit, order = search_criteria(" ".join(pos))
    conn = imap_connect(account)
    select(conn, folder)
    uids = ok(*conn.uid("SEARCH", None, *crit), "cannot search envelopes")[0].split()
    uids = sorted(uids, key=int, reverse=(order == "desc"))[:size]
    out = []
    for uid in uids:
        data = ok(*conn.uid("FETCH", uid, "(FLAGS BODY.PEEK[HEADER])"), "cannot fetch envelope")
        header, flags = b"", []
        for part in data:
            if isinstance(part, tuple):
                header = part[1]
                flags = [f.decode().lstrip("\\") for f in imaplib.ParseFlags(part[0])]
        out.append(envelope_of(uid.decode(), header, flags))
    conn.logout()
    return out


def cmd_message_read(account, opts, pos):
    folder = opts.get("folder", "INBOX")
    conn = imap_connect(account)
    select(conn, folder, readonly=("preview" in opts))
    texts = []
    for key in pos:
        msg = email.message_from_bytes(fetch_raw(conn, key), policy=email.policy.default)
        if "header" in opts:  # the named headers, every occurrence in message order
            wanted = {h.lower() for h in opts["header"]}
            head = "".join(f"{k}: {v}\n" for k, v in msg.items() if k.lower() in wanted)
        else:
            head = "".join(f"{h}: {msg[h]}\n" for h in ("From", "To", "Cc", "Subject", "Date") if msg[h])
        texts.append(head + "\n" + text_of(msg))
        if "preview" not in opts:
            conn.uid("STORE", key, "+FLAGS", "(\\Seen)")
    conn.logout()
    return "\n\n".join(texts)


def cmd_flag_add(account, opts, pos):
    if len(pos) < 2:
        raise Fail("flag add needs a message id and a flag")
    conn = imap_connect(account)
    select(conn, opts.get("folder", "INBOX"), readonly=False)
    flags = " ".join("\\" + f if f.lower() in ("seen", "answered", "flagged", "deleted", "draft") else f for f in pos[1:])
    ok(*conn.uid("STORE", pos[0], "+FLAGS", f"({flags})"), "cannot add flags")
    conn.logout()
    return "Flag(s) successfully added!"


def cmd_message_move(account, opts, pos):
    if len(pos) < 2:
        raise Fail("message move needs a target folder and a message id")
    target, keys = pos[0], pos[1:]
    conn = imap_connect(account)
    select(conn, opts.get("folder", "INBOX"), readonly=False)
    ok(*conn.uid("MOVE", ",".join(keys), quote_mailbox(target)), "cannot move message")
    conn.logout()
    return f"Message(s) successfully moved from {opts.get('folder', 'INBOX')} to {target}!"


def cmd_attachment_download(account, opts, pos):
    out_dir = opts.get("downloads-dir")
    if not out_dir:
        raise Fail("attachment download needs --downloads-dir")
    conn = imap_connect(account)
    select(conn, opts.get("folder", "INBOX"))
    count = 0
    for key in pos:
        msg = email.message_from_bytes(fetch_raw(conn, key), policy=email.policy.default)
        for part in msg.iter_attachments():
            name = os.path.basename(part.get_filename() or f"attachment-{count + 1}")
            with open(os.path.join(out_dir, name), "wb") as f:
                f.write(part.get_payload(decode=True) or b"")
            count += 1
    conn.logout()
    return f"Downloaded {count} attachment(s)"


def own_address(account):
    name = account.get("display-name")
    return formataddr((name, account["email"])) if name else account["email"]


def send_raw(account, raw):
    """Sends the bytes as they are, less any Bcc header line; keeps a copy in Sent when asked."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    rcpts = [a for _, a in getaddresses([str(v) for h in ("To", "Cc", "Bcc") for v in msg.get_all(h, [])]) if a]
    if not rcpts:
        raise Fail("cannot send message without a recipient")
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        head, sep, body = raw.partition(b"\n\n")
    lines = re.split(rb"\r?\n(?![ \t])", head)
    kept = b"\r\n".join(l for l in lines if not l.lower().startswith(b"bcc:"))
    wire = kept + sep + body
    smtp = smtp_connect(account)
    try:
        smtp.sendmail(parseaddr(account["email"])[1], rcpts, wire)
    except smtplib.SMTPException as e:
        raise Fail(f"cannot send message: {e}")
    smtp.quit()
    if account.get("message", {}).get("send", {}).get("save-copy") and account.get("backend"):
        conn = imap_connect(account)
        conn.append("Sent", "(\\Seen)", None, wire)
        conn.logout()


def cmd_message_send(account, opts, pos):
    send_raw(account, sys.stdin.buffer.read())
    return "Message successfully sent!"


def cmd_template_reply(account, opts, pos):
    if len(pos) < 1:
        raise Fail("template reply needs a message id")
    key, text = pos[0], " ".join(pos[1:])
    conn = imap_connect(account)
    select(conn, opts.get("folder", "INBOX"))
    orig = email.message_from_bytes(fetch_raw(conn, key), policy=email.policy.default)
    conn.logout()
    me = account["email"].lower()
    to = address_list(str(orig.get("Reply-To") or orig.get("From", "")))
    cc = []
    if "all" in opts:
        cc = [a for a in address_list(str(orig.get("To", ""))) + address_list(str(orig.get("Cc", "")))
              if a["addr"].lower() != me and a["addr"] not in [t["addr"] for t in to]]
    subject = str(orig.get("Subject", ""))
    if not subject.lower().startswith("re:"):
        subject = "Re: " + subject
    lines = [f"From: {own_address(account)}", "To: " + ", ".join(formataddr((a["name"], a["addr"])) for a in to)]
    if cc:
        lines.append("Cc: " + ", ".join(formataddr((a["name"], a["addr"])) for a in cc))
    lines.append(f"Subject: {subject}")
    parent = str(orig.get("Message-ID", "")).strip()
    if parent:
        lines.append(f"In-Reply-To: {parent}")
        refs = str(orig.get("References", "")).strip()
        lines.append(f"References: {(refs + ' ' + parent).strip()}")
    lines += opts.get("header", [])
    return "\n".join(lines) + "\n\n" + text + "\n"


def cmd_template_send(account, opts, pos):
    template = sys.stdin.buffer.read().decode("utf-8")
    head, _, body = template.replace("\r\n", "\n").partition("\n\n")
    headers = [l for l in head.split("\n") if l]
    out = headers + ["MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit"]
    if not any(h.lower().startswith("message-id:") for h in headers):
        out.append(f"Message-ID: {email.utils.make_msgid()}")
    raw = ("\r\n".join(out) + "\r\n\r\n" + body.replace("\n", "\r\n")).encode("utf-8")
    send_raw(account, raw)
    return "Message successfully sent!"


COMMANDS = {
    ("account", "doctor"): cmd_doctor,
    ("folder", "list"): cmd_folder_list,
    ("envelope", "list"): cmd_envelope_list,
    ("message", "read"): cmd_message_read,
    ("flag", "add"): cmd_flag_add,
    ("message", "move"): cmd_message_move,
    ("attachment", "download"): cmd_attachment_download,
    ("message", "send"): cmd_message_send,
    ("template", "reply"): cmd_template_reply,
    ("template", "send"): cmd_template_send,
}
VALUED = {"account", "folder", "page-size", "downloads-dir", "header", "output", "config"}


def parse_command(args):
    opts, pos = {}, []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--":
            pos += args[i + 1:]
            break
        if a.startswith("--"):
            name = a[2:]
            if name in VALUED:
                if i + 1 >= len(args):
                    raise Fail(f"option --{name} needs a value")
                if name == "header":
                    opts.setdefault("header", []).append(args[i + 1])
                else:
                    opts[name] = args[i + 1]
                i += 2
                continue
            opts[name] = True
        else:
            pos.append(a)
        i += 1
    return opts, pos


def main(argv):
    args = argv[1:]
    if args == ["--version"]:
        print(VERSION)
        return 0
    config, output = None, "plain"
    while args and args[0].startswith("--"):
        if args[0] in ("--config", "--output") and len(args) > 1:
            config, output = (args[1], output) if args[0] == "--config" else (config, args[1])
            args = args[2:]
        elif args[0] == "--quiet":
            args = args[1:]
        else:
            break
    try:
        if config is None:
            raise Fail("cannot find configuration file")
        with open(config, "rb") as f:
            settings = tomllib.load(f)
        if len(args) < 2 or (args[0], args[1]) not in COMMANDS:
            raise Fail(f"unknown command: {' '.join(args[:2])}")
        opts, pos = parse_command(args[2:])
        if (args[0], args[1]) == ("account", "doctor"):
            name = pos[0] if pos else "veldra"
        else:
            name = opts.get("account", "veldra")
        account = settings.get("accounts", {}).get(name)
        if account is None:
            raise Fail(f"cannot find account {name}")
        result = COMMANDS[(args[0], args[1])](account, opts, pos)
    except (imaplib.IMAP4.error, OSError, smtplib.SMTPException, ValueError, KeyError) as e:
        print(f"Error: cannot complete the request: {e}", file=sys.stderr)
        return 1
    except Fail as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    if output == "json":
        print(json.dumps(result))
    elif isinstance(result, str) and (args[0], args[1]) == ("template", "reply"):
        sys.stdout.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
