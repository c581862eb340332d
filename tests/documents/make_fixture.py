"""Writes small Office documents for the document reader tests: make_fixture.py KIND OUT [TEXT...]."""
import sys
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Override PartName="/word/document.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'
)
RELS = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Target="word/document.xml" '
    'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"/></Relationships>'
)


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def raw_docx(out, paragraphs, padding=0):
    body = "".join(
        f'<w:p><w:r><w:t xml:space="preserve">{escape(p)}</w:t></w:r></w:p>' for p in paragraphs
    )
    doc = f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}"><w:body>{" " * padding}{body}</w:body></w:document>'
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", RELS)
        z.writestr("word/document.xml", doc)


def xlsx(out):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Budget"
    ws["A1"], ws["B1"] = "Item", "Cost"
    ws["A2"], ws["B2"], ws["D2"] = "Caf\u00e9", 12.5, True
    wb.create_sheet("Notes")["A1"] = "second sheet"
    wb.save(out)


def xlsx_dates(out, system):
    import datetime
    import openpyxl
    from openpyxl.utils.datetime import CALENDAR_MAC_1904

    wb = openpyxl.Workbook()
    if system == "1904":
        wb.epoch = CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Dates"
    ws.append(["Due", datetime.date(2026, 3, 31)])
    ws.append(["Sent", datetime.datetime(2026, 3, 31, 14, 30, 5)])
    # Row 3 stays empty; row 4 has a cell with nothing in it.
    ws["A4"].number_format = "mm-dd-yy"
    rows = [
        ("Built-in", 46112, "mm-dd-yy"),
        ("Clock", datetime.time(9, 15), "h:mm"),
        ("Hours", datetime.timedelta(hours=27, minutes=30), "[h]:mm:ss"),
        ("Spelled", datetime.date(2026, 3, 31), "dddd, mmmm d, yyyy"),
        ("Price", 46112, "0.00"),
        ("Span", 46112, '0.0" days"'),
        ("Plain", 46112, "General"),
        ("Lap", datetime.timedelta(minutes=2, seconds=3.4), "mm:ss.0"),
    ]
    for r, (label, value, fmt) in enumerate(rows, start=5):
        ws.cell(r, 1, label)
        ws.cell(r, 2, value).number_format = fmt
    wb.save(out)


def xlsx_unreadable_styles(out):
    xlsx_dates(out, "1900")
    with zipfile.ZipFile(out) as z:
        members = {name: z.read(name) for name in z.namelist()}
    members["xl/styles.xml"] = b"<styleSheet><numFmts>"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)


def xls(out):
    import xlwt

    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Budget")
    ws.write(0, 0, "Item")
    ws.write(0, 1, "Cost")
    ws.write(1, 0, "Caf\u00e9")
    ws.write(1, 1, 12.5)
    wb.save(out)


kind, out, texts = sys.argv[1], sys.argv[2], sys.argv[3:]
if kind == "docx":
    raw_docx(out, texts)
elif kind == "bomb":
    raw_docx(out, ["x"], padding=65 * 1024 * 1024)
elif kind == "xlsx":
    xlsx(out)
elif kind == "xlsx-dates":
    xlsx_dates(out, texts[0] if texts else "1900")
elif kind == "xlsx-bad-styles":
    xlsx_unreadable_styles(out)
elif kind == "xls":
    xls(out)
else:
    sys.exit(f"unknown kind {kind}")
