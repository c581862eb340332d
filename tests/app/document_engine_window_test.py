"""The PDF and OCR libraries in the real application under Xvfb: not mapped while the window idles,
loaded with the engine module when a PDF is attached in the composer, whose text (with non-ASCII
letters) then reaches the scripted model server's request. Started again without the module, the
application refuses the PDF with the reason and goes on answering. libcurl and its TLS library
likewise: not mapped at idle, mapped once requests are made; without libcurl every prompt's
request fails with the reason and the application stays up."""

import base64
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
sys.path.insert(0, HERE)
from windowkit import Xvfb, check, failures, isolated_env, wait_for  # noqa: E402
from chat_window_test import ModelServer, add_provider, app_pid, booted_main, choose_model, click, idle, send, shot, start  # noqa: E402
from attachments_window_test import GIVE_FILE, chips  # noqa: E402

DOCUMENT_LIBRARIES = ("libpoppler", "libtesseract", "liblept", "libgomp", "libvf-pdf-engine")
HTTP_LIBRARIES = ("libcurl", "libgnutls")


def hello_pdf():
    """One page in Helvetica (WinAnsi): "Grüße aus dem Quartalsbericht"."""
    content = b"BT /F1 24 Tf 72 700 Td (Gr\\374\\337e aus dem Quartalsbericht) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content),
    ]
    pdf, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return pdf


def mapped(pid, libraries=DOCUMENT_LIBRARIES):
    with open(f"/proc/{pid}/maps") as f:
        names = {line.rsplit("/", 1)[-1].strip() for line in f if "/" in line}
    return sorted({lib for lib in libraries for n in names if n.startswith(lib)})


def main(binary):
    root, env = isolated_env()
    xvfb = Xvfb(env)
    model = ModelServer()
    driver = None
    try:
        driver = start(binary, env)
        pid = wait_for(lambda: app_pid(driver), 10, "the application process")
        check("HTTP libraries at the first-launch screen", mapped(pid, HTTP_LIBRARIES), [])
        click(driver, "#onboarding-skip")
        booted_main(driver)
        check("HTTP libraries in the main window", mapped(pid, HTTP_LIBRARIES), [])
        add_provider(driver, model.url)
        choose_model(driver)
        check("document libraries at idle", mapped(pid), [])

        pdf = base64.b64encode(hello_pdf()).decode()
        driver.script(GIVE_FILE, "drop", "Bericht über das Quartal.pdf", "application/pdf", pdf, None)
        wait_for(lambda: len(chips(driver)) == 1 or None, 20, "the PDF's chip")
        check("chip", [c["name"] for c in chips(driver)], ["Bericht über das Quartal.pdf"])
        check("no error", driver.script("const e = document.getElementById('attachment-error'); return e ? e.textContent : null;"), None)
        shot(driver, "document-engine-composer.png")

        model.control(queue=[{"text": "Ein Gruß."}, {"text": "Bericht"}])
        send(driver, "Was steht im Bericht?")
        wait_for(lambda: idle(driver) and driver.script("return document.querySelectorAll('.msg-assistant').length > 0 || null;"), 40, "the answer")
        chats = [r for r in model.requests() if r["method"] == "POST" and r["path"].endswith("/chat/completions")]
        user = [m for m in chats[0]["body"]["messages"] if m.get("role") == "user"][-1]
        parts = user["content"] if isinstance(user["content"], list) else [{"type": "text", "text": user["content"]}]
        texts = "\n".join(p.get("text", "") for p in parts if p.get("type") == "text")
        check("the PDF's text in the request", "Grüße aus dem Quartalsbericht" in texts, True)
        check("document libraries after the PDF", mapped(pid), sorted(DOCUMENT_LIBRARIES))
        wait_for(lambda: mapped(pid, HTTP_LIBRARIES) == sorted(HTTP_LIBRARIES) or None, 10, "the HTTP libraries after the requests")
        shot(driver, "document-engine-sent.png")
        driver.close()
        driver = None

        # Without the module the PDF is refused (the reason in the log), and the application keeps working.
        missing = os.path.join(root, "missing", "libvf-pdf-engine.so")
        env["VF_PDF_ENGINE"] = missing
        driver = start(binary, env)
        booted_main(driver)
        choose_model(driver)
        driver.script(GIVE_FILE, "drop", "Bericht über das Quartal.pdf", "application/pdf", pdf, None)
        error = wait_for(lambda: driver.script("const e = document.getElementById('attachment-error'); return e ? e.textContent : null;"),
                         20, "the PDF refused")
        check("refused", (error, chips(driver)), ("Veldra Fenn couldn't open PDFs on this device. Please update the app and try again.", []))
        # The cause goes only to the log.
        status, log_path = driver.invoke("app_get_log_path")
        cause = ("Failed to start the PDF reader: The PDF and OCR engine could not be loaded from " + missing +
                 ": cannot open shared object file: No such file or directory")
        check("cause in the log", wait_for(lambda: any(cause in line and '"level":"ERROR"' in line for line in open(log_path, encoding="utf-8")) or None,
                                           10, "the log line"), True)
        shot(driver, "document-engine-missing.png")
        model.control(queue=[{"text": "Trotzdem da."}])
        send(driver, "Und jetzt?")
        wait_for(lambda: idle(driver) and driver.script("return [...document.querySelectorAll('.msg-assistant')].some(m => m.innerText.includes('Trotzdem da.')) || null;"),
                 40, "the answer without the module")
        driver.close()
        driver = None

        # Without libcurl every request fails with the reason, each time, and the application stays up.
        del env["VF_PDF_ENGINE"]
        env["VF_LIBCURL"] = os.path.join(root, "missing", "libcurl.so.4")
        driver = start(binary, env)
        booted_main(driver)
        choose_model(driver)
        pid = wait_for(lambda: app_pid(driver), 10, "the application process")
        reason = ("The HTTP library could not be loaded from " + env["VF_LIBCURL"] +
                  ": cannot open shared object file: No such file or directory")
        for n, prompt in enumerate(("Grüße?", "Noch einmal?"), 1):
            send(driver, prompt)
            wait_for(lambda: idle(driver) and driver.script(
                "return [...document.querySelectorAll('.msg-assistant')].filter(m => m.innerText.includes(arguments[0])).length"
                " >= arguments[1] || null;", reason, n), 40, f"request {n} refused with the reason")
        check("still running", app_pid(driver), pid)
        check("HTTP libraries without libcurl", mapped(pid, HTTP_LIBRARIES), [])
        shot(driver, "document-engine-no-http-library.png")
    finally:
        if driver:
            driver.close()
        model.close()
        xvfb.close()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
