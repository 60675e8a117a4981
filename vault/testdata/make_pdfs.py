#!/usr/bin/python3
# Writes the PDF test files of the PDF text tests into the folder given:
#   one.pdf        one page: "Known text on the only page."
#   long.pdf       40,000 characters of text over a few pages
#   pages250.pdf   250 pages, page N says "Page N of many."
#   wide.pdf       200 pages of non-ASCII text, far over 512,000 UTF-8 bytes
# The encrypted, image-only, truncated and garbage files are made by the test
# from these with qpdf, img2pdf and plain file writes.
import sys

from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas


def lines_pdf(path, pages):
    c = canvas.Canvas(path, pagesize=A4)
    for lines in pages:
        y = 800
        for line in lines:
            c.drawString(20, y, line)
            y -= 12
        c.showPage()
    c.save()


def main():
    out = sys.argv[1]
    lines_pdf(out + "/one.pdf", [["Known text on the only page."]])
    words = ("abcdefghij" * 8)[:79] + " "  # 80 characters a line
    lines_pdf(out + "/long.pdf", [[words] * 50 for _ in range(10)])  # 40,000 characters
    lines_pdf(out + "/pages250.pdf", [["Page %d of many." % (n + 1)] for n in range(250)])
    wide = "é" * 60 + "ü" * 40  # 100 characters, 200 bytes a line
    lines_pdf(out + "/wide.pdf", [[wide] * 30 for _ in range(200)])


if __name__ == "__main__":
    main()
