#!/usr/bin/env python3
"""Checks of the plots morvex draws, for cli_test.sh.

  plot_check.py valid FILE          a whole PNG (signature, chunks, CRCs, 1280x720) or an SVG
                                    that parses as XML
  plot_check.py markers FILE.svg    the peak markers' x positions, one per line, left to right
  plot_check.py same-markers A B    fails unless every marker of each plot has one of the other
                                    within 2 units (the lines are drawn at the same places)
  plot_check.py layout FILE.svg     fails when two peak labels overlap, a label covers another
                                    peak's marker, a region's shading rises above its peak, or a
                                    curve has a malformed point or rises into the header;
                                    prints "markers N labels M"
  plot_check.py residuals FILE.svg  the residual pane of a fitted plot: its points lie under
                                    the spectrum's pane, over the fitted model's channels, and
                                    most within two standard deviations of zero (a good fit);
                                    prints "residuals N"; "residuals 0" when there is no pane

The SVG checks read what cairo writes: a marker is a filled triangle in the marker colour, a
label a group of glyphs in that colour drawn bottom to top, a region a filled path in the
region colour.
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

MARKER = "fill:rgb(80%,13%,17%)"
REGION = "fill:rgb(96%,64%,38%)"
NUMBER = re.compile(r"-?[0-9]+(?:\.[0-9]+)?")
SVG = "{http://www.w3.org/2000/svg}"
CURVES = ("stroke:rgb(11%,21%,34%)", "stroke:rgb(9%,60%,52%)")  # spectrum, first overlay
RESIDUAL = "stroke:rgb(75%,9%,17%)"
ZERO = "stroke:rgb(38%,40%,44%)"  # the residual pane's zero line
GRID = "stroke:rgb(88%,89%,91%)"
HEADER = 60  # the title and legend lie above this


def fail(message):
    print("plot_check: " + message)
    sys.exit(1)


def valid(path):
    data = open(path, "rb").read()
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        at, chunks = 8, []
        while at < len(data):
            if at + 12 > len(data):
                fail("truncated PNG chunk")
            (length,) = struct.unpack(">I", data[at:at + 4])
            kind = data[at + 4:at + 8]
            body = data[at + 8:at + 8 + length]
            (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
            if len(body) != length or zlib.crc32(kind + body) != crc:
                fail("bad PNG chunk " + repr(kind))
            chunks.append((kind, body))
            at += 12 + length
        if chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
            fail("PNG without IHDR first and IEND last")
        if struct.unpack(">II", chunks[0][1][:8]) != (1280, 720):
            fail("PNG is not 1280x720")
        zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
        return
    root = ET.parse(path).getroot()
    if root.tag != SVG + "svg":
        fail("not an SVG document: " + root.tag)


def elements(path):
    return list(ET.parse(path).getroot().iter())


def markers(path):
    """(tip x, tip y) of each marker triangle in the plot (not the legend's, in the header)."""
    out = []
    for e in elements(path):
        if e.tag == SVG + "path" and MARKER in e.get("style", ""):
            numbers = [float(n) for n in NUMBER.findall(e.get("d", ""))]
            if numbers[1] > HEADER:
                out.append((numbers[0], numbers[1]))
    return sorted(set(out))


def labels(path):
    """Boxes (x0, y0, x1, y1) of the vertical labels: glyph columns in the marker colour."""
    out = []
    for e in elements(path):
        if e.tag == SVG + "g" and MARKER in e.get("style", ""):
            uses = [u for u in e if u.tag == SVG + "use"]
            if not uses:
                continue
            xs = [float(u.get("x")) for u in uses]
            ys = [float(u.get("y")) for u in uses]
            # Rotated glyphs run upwards from their baseline column at x; the glyphs reach
            # about 9 units to its left and the last one about 7 units above its origin.
            out.append((min(xs) - 9, min(ys) - 7, max(xs), max(ys)))
    return out


def regions(path):
    """Point lists of the regions' light shading (not the legend's swatch, in the header)."""
    out = []
    for e in elements(path):
        if e.tag == SVG + "path" and REGION in e.get("style", ""):
            numbers = [float(n) for n in NUMBER.findall(e.get("d", ""))]
            points = list(zip(numbers[0::2], numbers[1::2]))
            if min(y for _, y in points) > HEADER:
                out.append(points)
    return out


def curves(path):
    """Point lists of the stroked curves (spectrum and overlays), with any malformed number."""
    out = []
    for e in elements(path):
        style = e.get("style", "")
        curve = any(c in style for c in CURVES) and "stroke-width:2;" not in style  # not the legend
        if e.tag == SVG + "path" and curve:
            d = e.get("d", "")
            if re.search(r"nan|inf", d, re.IGNORECASE):
                fail("a curve with a malformed coordinate: " + d[:80])
            numbers = [float(n) for n in NUMBER.findall(d)]
            out.append(list(zip(numbers[0::2], numbers[1::2])))
    return out


def stroked(path, colour):
    """Point lists of the paths stroked in a colour, below the header."""
    out = []
    for e in elements(path):
        if e.tag == SVG + "path" and colour in e.get("style", ""):
            numbers = [float(n) for n in NUMBER.findall(e.get("d", ""))]
            points = list(zip(numbers[0::2], numbers[1::2]))
            if points and min(y for _, y in points) > HEADER:
                out.append(points)
    return out


def residuals(path):
    points = [p for line in stroked(path, RESIDUAL) for p in line]
    zero = [line for line in stroked(path, ZERO) if len({y for _, y in line}) == 1]
    if not points:
        if zero:
            fail("a residual pane without residuals")
        print("residuals 0")
        return
    if len(zero) != 1:
        fail("expected one zero line, found %d" % len(zero))
    zero_y = zero[0][0][1]
    # The pane's horizontal grid lines below zero: at -2 and at the pane's edge.
    below = sorted(line[0][1] - zero_y for line in stroked(path, GRID)
                   if len({y for _, y in line}) == 1 and line[0][1] > zero_y)
    if len(below) < 2:
        fail("no -2 and edge lines under the zero line")
    two_sigma, edge = below[0], below[-1]
    spectrum = [p for line in stroked(path, CURVES[0]) for p in line]
    model = [p for line in stroked(path, CURVES[1]) for p in line]
    if max(y for _, y in spectrum) >= zero_y - edge:
        fail("the spectrum reaches into the residual pane")
    lo, hi = min(x for x, _ in model), max(x for x, _ in model)
    if not all(lo - 1 <= x <= hi + 1 for x, _ in points):
        fail("residuals outside the fitted model's channels %.1f..%.1f" % (lo, hi))
    if not all(abs(y - zero_y) <= edge + 0.5 for _, y in points):
        fail("a residual outside its pane")
    offsets = sorted(abs(y - zero_y) for _, y in points)
    if offsets[len(offsets) // 2] >= two_sigma:
        fail("the median residual is beyond two standard deviations")
    print("residuals %d" % len(points))


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def layout(path):
    marks = markers(path)
    boxes = labels(path)
    for i, a in enumerate(boxes):
        for b in boxes[i + 1:]:
            if overlaps(a, b):
                fail("labels overlap: %s and %s" % (a, b))
        for x, y in marks:
            # A label sits above its own marker; any other marker must lie outside it.
            if overlaps(a, (x - 4, y - 7, x + 4, y)) and not (a[0] <= x <= a[2] + 1):
                fail("label %s covers the marker at %.1f" % (a, x))
    for points in regions(path):
        xs = [p[0] for p in points]
        top = min(p[1] for p in points)
        inside = [y for x, y in marks if min(xs) <= x <= max(xs)]
        if inside and top < min(inside) - 0.5:
            fail("a region's shading rises to y=%.1f, above its peak at y=%.1f" %
                 (top, min(inside)))
    for points in curves(path):
        if any(y < HEADER for _, y in points):
            fail("a curve rises into the header")
    print("markers %d labels %d" % (len(marks), len(boxes)))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "same-markers":
        a, b = ([x for x, _ in markers(p)] for p in sys.argv[2:])
        for one, other in ((a, b), (b, a)):
            for x in one:
                if not other or min(abs(x - y) for y in other) > 2:
                    fail("marker at %.1f has no partner: %s against %s" % (x, a, b))
        return
    if len(sys.argv) != 3:
        fail(__doc__)
    command, path = sys.argv[1:]
    if command == "valid":
        valid(path)
    elif command == "markers":
        for x, _ in markers(path):
            print("%.3f" % x)
    elif command == "layout":
        layout(path)
    elif command == "residuals":
        residuals(path)
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
