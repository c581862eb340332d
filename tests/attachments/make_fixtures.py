#!/usr/bin/env python3
"""Builds the attachment fixtures into FOLDER (argument 1): images with Pillow, a DOCX with
python-docx, a PPTX zipped by hand, PDFs with reportlab, an image-only page through img2pdf."""

import io
import os
import struct
import subprocess
import sys
import zipfile

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def path(name):
    return os.path.join(out, name)


def png_bytes(w, h, color=(200, 30, 30)):
    b = io.BytesIO()
    Image.new("RGB", (w, h), color).save(b, "PNG")
    return b.getvalue()


with open(path("small.png"), "wb") as f:
    f.write(png_bytes(300, 200))
with open(path("wide.png"), "wb") as f:
    f.write(png_bytes(8192, 1))
with open(path("max.png"), "wb") as f:
    f.write(png_bytes(8192, 10))
with open(path("over.png"), "wb") as f:
    f.write(png_bytes(8193, 10))
Image.new("RGB", (1024, 512), (10, 120, 200)).save(path("photo.jpg"), "JPEG")
Image.new("RGB", (20, 20)).save(path("plain.webp"), "WEBP")
Image.new("RGB", (20, 20)).save(path("image.bmp"), "BMP")
Image.new("P", (16, 16)).save(path("one.gif"), "GIF")
frames = [Image.new("P", (16, 16), i) for i in (1, 2)]
frames[0].save(path("two.gif"), "GIF", save_all=True, append_images=frames[1:], duration=100, loop=0)
with open(path("small.png"), "rb") as f:
    data = f.read()
with open(path("truncated.png"), "wb") as f:
    f.write(data[:20])  # the header is cut
# A WebP with an extended header whose animation flag is set (never decoded).
vp8x = b"VP8X" + struct.pack("<I", 10) + bytes([0x02, 0, 0, 0]) + b"\x13\x00\x00\x13\x00\x00"
body = b"WEBP" + vp8x
with open(path("animated.webp"), "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", len(body)) + body)

# DOCX: two paragraphs and two pictures.
import docx  # noqa: E402

d = docx.Document()
d.add_paragraph("First paragraph of the report.")
d.add_paragraph("Second paragraph.")
d.add_picture(io.BytesIO(png_bytes(40, 30)))
d.add_picture(io.BytesIO(png_bytes(50, 20, (0, 200, 0))))
d.save(path("report.docx"))
pics = docx.Document()
jpeg = io.BytesIO()
Image.new("RGB", (30, 20), (0, 0, 200)).save(jpeg, "JPEG")
pics.add_picture(io.BytesIO(jpeg.getvalue()))
pics.save(path("pictures.docx"))
gif_doc = docx.Document()
gif_doc.add_paragraph("Text with a moving picture.")
gif_doc.add_picture(path("two.gif"))
gif_doc.save(path("moving.docx"))

# PPTX: a minimal package whose media folder holds ten pictures, and one slide of text.
with zipfile.ZipFile(path("deck.pptx"), "w") as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
    z.writestr("ppt/presentation.xml",
               '<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
               'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
               '<p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>')
    z.writestr("ppt/_rels/presentation.xml.rels",
               '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" '
               'Target="slides/slide1.xml"/></Relationships>')
    z.writestr("ppt/slides/slide1.xml",
               '<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
               'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>'
               '<a:p><a:r><a:t>Slide words</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>')
    for i in range(1, 11):
        z.writestr("ppt/media/image%d.png" % i, png_bytes(10 + i, 10))

# PDFs: two text pages; a text page and an image-only page.
from reportlab.pdfgen import canvas  # noqa: E402

c = canvas.Canvas(path("text.pdf"))
c.drawString(72, 720, "Hello from page one.")
c.showPage()
c.drawString(72, 720, "Second page words.")
c.showPage()
c.save()
Image.new("RGB", (200, 100), (255, 255, 255)).save(path("blank.png"), "PNG")
subprocess.run(["img2pdf", path("blank.png"), "-o", path("scan.pdf")], check=True)

# Scanned pages of known text drawn by ImageMagick: upright and turned by 90 degrees, as image-only PDFs.
lines = ["The quick brown fox jumps over the lazy dog.",
         "This is a simple record of the notes and the time",
         "from the track, with control of the tempo and",
         "features that will play into the sequence."]
draw = []
for i, line in enumerate(lines):
    draw += ["-draw", "text 100,%d '%s'" % (250 + i * 110, line)]
subprocess.run(["convert", "-size", "1700x900", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "56",
                "-fill", "black"] + draw + [path("scan_page.png")], check=True)
subprocess.run(["convert", path("scan_page.png"), "-rotate", "90", path("scan_page90.png")], check=True)
subprocess.run(["img2pdf", path("scan_page.png"), "-o", path("scanned.pdf")], check=True)
subprocess.run(["img2pdf", path("scan_page90.png"), "-o", path("turned.pdf")], check=True)
subprocess.run(["img2pdf", path("scan_page.png"), path("scan_page90.png"), "-o", path("scanned2.pdf")], check=True)
# A page of running text at scan resolution (150 dpi, the width of US Letter, cut below the text
# to keep the readings short), upright, a quarter turn clockwise and upside down: the turned pages
# must read as the upright one does.
from PIL import ImageDraw, ImageFont  # noqa: E402

story = ["Harbour records show that the northern ferry left the quay at dawn",
         "with forty passengers, a cargo of timber and two crates of letters.",
         "The captain wrote that the wind turned sharply after the second bell,",
         "so the crew lowered the main sail and steered toward the sheltered bay.",
         "By noon the sea was calm again and the passengers walked on the deck.",
         "Later that evening the ferry reached the island, where the families",
         "of the fishermen waited with lanterns along the narrow stone pier.",
         "The harbour master counted the crates and signed the ledger twice."]
page = Image.new("RGB", (1275, 760), "white")
pen = ImageDraw.Draw(page)
serif = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", 25)
for i, line in enumerate(story):
    pen.text((110, 120 + i * 46), line, font=serif, fill="black")
for name, turned in (("story_up", page), ("story_90", page.rotate(-90, expand=True)),
                     ("story_180", page.rotate(180))):
    turned.save(path(name + ".png"), dpi=(150, 150))
    subprocess.run(["img2pdf", path(name + ".png"), "-o", path(name + ".pdf")], check=True)
# Born-digital pages with what documents draw beside their text: a page of a manual (dense text,
# header rule, a shaded and outlined code block, a ruled table) and a sparse page (a title, a
# ruled table with a few short cells and an outlined box).
c = canvas.Canvas(path("manual.pdf"))
c.setLineWidth(0.5)
c.line(50, 800, 545, 800)
c.setFont("Times-Roman", 10)
for i in range(30):
    c.drawString(50, 780 - i * 13, "Line %d: the option controls how the checker reports the errors it finds." % (i + 1))
c.setFillGray(0.9)
c.rect(50, 300, 495, 70, fill=1, stroke=1)
c.setFillGray(0)
c.setFont("Courier", 9)
for i in range(4):
    c.drawString(58, 355 - i * 13, "$ checker --leak-check=full ./program %d" % i)
for r in range(6):
    c.line(50, 280 - r * 16, 545, 280 - r * 16)
for x in (50, 300, 545):
    c.line(x, 280, x, 200)
c.showPage()
c.save()
c = canvas.Canvas(path("ruled.pdf"))
c.setFont("Helvetica-Bold", 14)
c.drawString(50, 770, "Option table")
c.setFont("Helvetica", 9)
for r in range(6):
    c.setLineWidth(1.5 if r == 0 else 0.5)
    c.line(50, 740 - r * 18, 545, 740 - r * 18)
    if r < 5:
        c.drawString(56, 727 - r * 18, "opt-%d" % r)
for x in (50, 300, 545):
    c.line(x, 740, x, 650)
c.rect(100, 450, 300, 120)
c.showPage()
c.save()
# An encrypted copy of the text PDF (user password "secret").
subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", path("text.pdf"), path("locked.pdf")], check=True)

# A mixed page: a text layer and, below it, a picture of known words drawn by ImageMagick.
subprocess.run(["convert", "-size", "1300x160", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48",
                "-fill", "black", "-draw", "text 20,100 'Seven purple lanterns glow above the harbour'",
                path("sign.png")], check=True)
c = canvas.Canvas(path("mixed.pdf"))
c.drawString(72, 720, "Quarterly ledger summary for the northern office, prepared by finance.")
c.drawImage(path("sign.png"), 72, 500, width=450, height=55)
c.showPage()
c.save()
