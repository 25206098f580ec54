#!/usr/bin/env python3
"""Draws the Vantrel Updater's picture resources into res/.

    res/lens.ico   icon 128:   64x64, 24-bit + AND mask, a camera lens seen
                               from the front at three-quarter
    res/hand.cur   cursor 136: 32x32, 24-bit + AND mask, a pointing hand,
                               hot spot (5, 0) at the index fingertip
    res/logo.bmp   bitmap 134: 182x60, 24-bit, the "VANTREL" wordmark with an
                               aperture emblem on pure white
    res/lens.bmp   bitmap 135: 89x99, 24-bit, a product-photo style lens on
                               pure white (exact white is keyed out as
                               transparent when drawn, so the lens itself
                               never uses 0xFFFFFF)
    res/win32/installer-side.bmp
                               164x314, 24-bit: the lens of lens.bmp drawn
                               larger on white, for the installer's welcome
                               and finish pages
    res/linux/icons/vantrel-updater-N.png
                               the icon's drawing for the Linux desktop at
                               each size it asks for (16 to 256), RGBA, each
                               drawn at its own size rather than scaled

The outputs are committed in res/ and the build embeds them as they are:
nobody needs Python to build. Run this script only to change the pictures:

    python3 scripts/make_resources.py           # draw, write, then check
    python3 scripts/make_resources.py --check   # only check the files in res/

Standard library only. Everything is drawn from geometry (no randomness), and
anti-aliased by supersampling, so the output is the same on every run.
"""
import math
import os
import struct
import sys
import zlib

RES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res"))

# ---------------------------------------------------------------------------
# Small helpers


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def smooth(e0, e1, x):
    t = clamp01((x - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


def gauss(x, s):
    return math.exp(-(x * x) / (2.0 * s * s))


def mix(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def scale(c, k):
    return (c[0] * k, c[1] * k, c[2] * k)


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def grey(v):
    return (v, v, v)


def frac(x):
    return x - math.floor(x)


def render(w, h, ss, sample):
    """Supersamples sample(x, y) -> (r, g, b) or None (nothing there).

    Returns rows top-down of (r, g, b, coverage); the colour is the mean of
    the samples that hit the artwork, so it is not darkened at the edges."""
    inv = 1.0 / ss
    offs = [(k + 0.5) * inv for k in range(ss)]
    n = float(ss * ss)
    rows = []
    for j in range(h):
        row = []
        for i in range(w):
            r = g = b = 0.0
            c = 0
            for oy in offs:
                y = j + oy
                for ox in offs:
                    col = sample(i + ox, y)
                    if col is not None:
                        r += col[0]
                        g += col[1]
                        b += col[2]
                        c += 1
            if c:
                row.append((r / c, g / c, b / c, c / n))
            else:
                row.append((0.0, 0.0, 0.0, 0.0))
        rows.append(row)
    return rows


def to_byte(v):
    return int(round(clamp01(v) * 255.0))


def on_white(rows):
    """Composites onto pure white. Pixels without artwork stay exactly
    0xFFFFFF; pixels that are mostly artwork never become exact white."""
    out = []
    for row in rows:
        orow = []
        for r, g, b, a in row:
            if a == 0.0:
                orow.append((255, 255, 255))
                continue
            px = (to_byte(r * a + 1.0 - a), to_byte(g * a + 1.0 - a), to_byte(b * a + 1.0 - a))
            if a >= 0.5 and px == (255, 255, 255):
                px = (254, 254, 254)
            orow.append(px)
        out.append(orow)
    return out


def with_mask(rows):
    """For icons and cursors: a pixel shows when at least half covered."""
    out = []
    for row in rows:
        orow = []
        for r, g, b, a in row:
            if a >= 0.5:
                orow.append((to_byte(r), to_byte(g), to_byte(b)))
            else:
                orow.append(None)
        out.append(orow)
    return out


# ---------------------------------------------------------------------------
# File writers


def png_bytes(rows):
    """RGBA PNG, straight alpha; rows as render() gives them."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((to_byte(r), to_byte(g), to_byte(b), to_byte(a)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    h, w = len(rows), len(rows[0])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def read_png(data):
    """Width, height and a pixel reader (r, g, b, a) of what png_bytes wrote."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    w, h, depth, colour = struct.unpack_from(">IIBB", data, 16)
    assert (depth, colour) == (8, 6), "RGBA PNG"
    pos, idat = 8, b""
    while pos < len(data):
        n = struct.unpack_from(">I", data, pos)[0]
        if data[pos + 4:pos + 8] == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = 1 + 4 * w

    def px(x, y):
        o = y * stride + 1 + 4 * x
        return tuple(raw[o:o + 4])
    return w, h, px


def bmp_bytes(pixels):
    """24-bit uncompressed bottom-up BMP; pixels are rows top-down of (r, g, b)."""
    h = len(pixels)
    w = len(pixels[0])
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(pixels):
        for r, g, b in row:
            data += bytes((b, g, r))
        data += b"\0" * (stride - w * 3)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(data), 0, 0, 14 + len(info))
    return head + info + bytes(data)


def icon_image_bytes(pixels):
    """The DIB of one .ico/.cur image: header, XOR colours, AND mask.
    pixels: rows top-down of (r, g, b) or None for transparent."""
    h = len(pixels)
    w = len(pixels[0])
    stride = (w * 3 + 3) & ~3
    mstride = ((w + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mstride)
        for x, px in enumerate(row):
            if px is None:
                xor += b"\0\0\0"
                bits[x >> 3] |= 0x80 >> (x & 7)
            else:
                xor += bytes((px[2], px[1], px[0]))
        xor += b"\0" * (stride - w * 3)
        mask += bits
    info = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 24, 0, len(xor) + len(mask), 0, 0, 0, 0)
    return info + bytes(xor) + bytes(mask)


def ico_bytes(pixels, cursor=False, hotspot=(0, 0)):
    h = len(pixels)
    w = len(pixels[0])
    img = icon_image_bytes(pixels)
    if cursor:
        f1, f2 = hotspot  # a .cur entry holds the hot spot where an .ico has planes/bitcount
    else:
        f1, f2 = 1, 24
    head = struct.pack("<HHH", 0, 2 if cursor else 1, 1)
    entry = struct.pack("<BBBBHHII", w & 0xFF, h & 0xFF, 0, 0, f1, f2, len(img), 6 + 16)
    return head + entry + img


# ---------------------------------------------------------------------------
# Lighting shared by the two lens pictures. theta is the angle of a barrel's
# surface normal from the viewer, -pi/2 (left edge) .. +pi/2 (right edge);
# the studio has a big soft box at the left and a thin strip light at the right.


def studio(theta):
    return (0.045
            + 0.34 * gauss(theta + 0.62, 0.17)
            + 0.10 * gauss(theta + 0.62, 0.45)
            + 0.05 * gauss(theta - 0.25, 0.35)
            + 0.20 * gauss(theta - 1.22, 0.09))


def chrome(theta):
    return (0.30
            + 0.62 * gauss(theta + 0.62, 0.16)
            + 0.20 * gauss(theta + 1.25, 0.12)
            - 0.18 * gauss(theta + 0.05, 0.22)
            + 0.12 * gauss(theta - 0.45, 0.25)
            + 0.40 * gauss(theta - 1.22, 0.10))


def ridged(theta, count, depth=0.55):
    """Normal tilt and groove shade of a ribbed ring at angle theta."""
    f = frac(theta * count / (2.0 * math.pi))
    tilt = (f - 0.5) * 2.0 * depth
    ao = 0.35 + 0.65 * math.sin(math.pi * f) ** 0.6
    return tilt, ao


BLACK_TINT = (0.94, 0.97, 1.06)
RED = (0.78, 0.07, 0.10)


def black_body(theta):
    return scale(BLACK_TINT, studio(theta))


def red_ring(theta):
    l = studio(theta)
    base = scale(RED, 0.35 + 2.4 * l)
    return add(base, grey(0.45 * gauss(theta + 0.62, 0.12)))


def chrome_ring(theta):
    v = chrome(theta)
    return (v * 0.97, v * 0.98, v * 1.0)


def coated_glass(u, v, rim):
    """The front element: u, v in -1..1 over the glass disk, rim 0..1 being
    how close to the glass edge we are. Deep blue-black with the purple and
    green reflections of a multi-coated lens and a soft window highlight."""
    rho = math.hypot(u, v)
    base = mix((0.05, 0.06, 0.14), (0.01, 0.012, 0.03), smooth(0.0, 1.0, rho))
    c = base
    # the inner elements: faint rings
    for rr, k in ((0.62, 0.06), (0.36, 0.05)):
        c = add(c, scale((0.30, 0.35, 0.55), k * gauss(rho - rr, 0.035)))
    # the rear element glowing a little in the middle
    c = add(c, scale((0.10, 0.12, 0.30), gauss(rho, 0.18)))
    ang = math.atan2(v, u)  # -pi..pi, 0 = right, -pi/2 = up
    # purple/magenta coating reflection: an arc at the upper left
    da = ang - (-2.25)
    arc = gauss(rho - 0.66, 0.13) * gauss(da, 0.55)
    c = add(c, scale((0.55, 0.22, 0.78), 0.95 * arc))
    # a blue sheen inside it
    arc2 = gauss(rho - 0.42, 0.10) * gauss(ang - (-1.75), 0.45)
    c = add(c, scale((0.20, 0.35, 0.90), 0.55 * arc2))
    # green-amber coating reflection at the lower right
    arc3 = gauss(rho - 0.58, 0.10) * gauss(ang - 0.75, 0.40)
    c = add(c, scale((0.25, 0.70, 0.45), 0.55 * arc3))
    arc4 = gauss(rho - 0.80, 0.06) * gauss(ang - 0.25, 0.30)
    c = add(c, scale((0.85, 0.55, 0.20), 0.35 * arc4))
    # the window: a soft rounded highlight at the upper left, and a sparkle
    wx, wy = (u + 0.36) / 0.22, (v + 0.40) / 0.13
    win = smooth(1.0, 0.55, math.hypot(wx, wy) ** 1.0)
    c = mix(c, (0.93, 0.93, 0.97), 0.85 * win)
    spark = gauss(math.hypot(u - 0.28, v - 0.30), 0.05)
    c = mix(c, (0.95, 0.95, 0.98), 0.75 * spark)
    # the glass edge catches a thin dark line
    c = scale(c, 1.0 - 0.6 * smooth(0.85, 1.0, rim))
    return c


# ---------------------------------------------------------------------------
# 1. The icon: a lens face-on, its barrel going back to the lower right.

ICON_R = 23.2
ICON_F = (27.85, 27.85)           # centre of the front face
ICON_D = (8.6, 8.6)             # the barrel's axis as seen on the screen
ICON_SEGMENTS = (               # along the axis: t from, t to, radius factor, material
    (0.00, 0.10, 1.00, "rim"),
    (0.10, 0.62, 1.00, "grip"),
    (0.62, 0.80, 0.985, "body"),
    (0.80, 1.00, 0.86, "mount"),
)


def icon_side(x, y):
    wx, wy = x - ICON_F[0], y - ICON_F[1]
    dx, dy = ICON_D
    dd = dx * dx + dy * dy
    wd = wx * dx + wy * dy
    ww = wx * wx + wy * wy
    for t0, t1, k, mat in ICON_SEGMENTS:
        r = ICON_R * k
        disc = wd * wd - dd * (ww - r * r)
        if disc < 0.0:
            continue
        t = (wd - math.sqrt(disc)) / dd
        if t < t0 or t > t1:
            continue
        ux, uy = (wx - t * dx) / r, (wy - t * dy) / r
        # angle of the normal from the axis direction: 0 faces straight down
        # the axis (lower right), negative towards the upper right
        an = math.sqrt(dd)
        ax, ay = dx / an, dy / an
        phi = math.atan2(ux * ay - uy * ax, ux * ax + uy * ay)
        # the lower-right crescent: light it like the product shot, with a
        # highlight towards the top right
        theta = phi * 0.95
        edge = t - t0
        if mat == "rim":
            col = grey(0.10 + 0.55 * studio(-theta - 0.1))
        elif mat == "grip":
            tilt, ao = ridged(phi, 44, 0.7)
            col = scale(BLACK_TINT, studio(-theta - tilt) * ao * 1.2)
        elif mat == "body":
            col = black_body(-theta)
            if edge < 0.03:
                col = add(col, grey(0.12))
        else:
            col = chrome_ring(-theta)
        return col
    return None


def icon_front(x, y):
    px, py = x - ICON_F[0], y - ICON_F[1]
    d = math.hypot(px, py)
    r = d / ICON_R
    if r > 1.0:
        return None
    nx, ny = (px / d, py / d) if d > 1e-9 else (0.0, 0.0)
    lit = nx * -0.7071 + ny * -0.7071     # 1 at the upper left, -1 at the lower right
    if r > 0.945:
        # the outer metal rim, bevelled: bright at the upper left
        t = (r - 0.945) / 0.055
        v = 0.22 + 0.30 * lit * (1.0 - t) + 0.10 * (1.0 - t)
        v += 0.30 * gauss(math.atan2(py, px) + 2.3, 0.35) * (1.0 - t)
        if r > 0.985:
            v = 0.5 * v          # a darker outer lip keeps the silhouette crisp
        return grey(max(0.06, v))
    if r > 0.905:
        return scale(BLACK_TINT, 0.06 + 0.05 * lit)
    if r > 0.865:
        # the thin red ring
        return add(scale(RED, 0.85 + 0.25 * lit), grey(0.10 * max(0.0, lit)))
    if r > 0.70:
        # the inner black ring slopes into the lens: lit on the far side
        t = (r - 0.70) / 0.165
        v = 0.07 - 0.045 * lit + 0.03 * t
        col = scale(BLACK_TINT, v)
        # printed scale: tiny white ticks round the top
        ang = math.atan2(py, px)
        if 0.76 < r < 0.80 and -2.6 < ang < -0.55:
            tick = frac((ang + 2.6) / 0.105)
            if tick < 0.30:
                col = mix(col, (0.80, 0.80, 0.82), 0.85)
        return col
    if r > 0.665:
        # glass retaining ring
        return grey(0.02 + 0.10 * max(0.0, -lit))
    g = 0.665
    return coated_glass(px / (ICON_R * g), py / (ICON_R * g), r / g)


def icon_sample(x, y):
    col = icon_front(x, y)
    if col is not None:
        return col
    return icon_side(x, y)


# ---------------------------------------------------------------------------
# 2. The cursor: the classic link hand, drawn pixel by pixel.
# '#' black outline, '.' white, 'o' light grey shading, ' ' transparent.

HAND = [
    "     ##           ",
    "    #..#          ",
    "    #..#          ",
    "    #..#          ",
    "    #..#          ",
    "    #..#          ",
    "    #..###        ",
    "    #..#..###     ",
    "    #..#..#..###  ",
    "    #..#..#..#..# ",
    " ## #..#..#..#..# ",
    "#..##...........# ",
    "#...#...........# ",
    " #..............# ",
    "  #.............# ",
    "  #............#  ",
    "   #...........#  ",
    "   #..........#   ",
    "    #.........#   ",
    "    #.........#   ",
    "    ###########   ",
]
HAND_HOT = (5, 0)


def hand_pixels():
    rows = []
    for y in range(32):
        row = []
        line = HAND[y] if y < len(HAND) else ""
        for x in range(32):
            ch = line[x] if x < len(line) else " "
            if ch == "#":
                row.append((0, 0, 0))
            elif ch == ".":
                row.append((255, 255, 255))
            elif ch == "o":
                row.append((192, 192, 192))
            else:
                row.append(None)
        rows.append(row)
    return rows


# ---------------------------------------------------------------------------
# 3. The logo: an aperture emblem and a hand-drawn geometric wordmark.

INK = (0.118, 0.153, 0.220)      # deep slate
ACCENT = (0.816, 0.102, 0.153)   # lens-ring red

# Glyphs in units of the cap height: x right, y down, 0..1. Primitives:
#   ("rect", x0, y0, x1, y1)
#   ("diag", xa, ya, xb, yb)   a stroke of the given weight along a centre
#                              line, cut flat at its two ends' heights
#   ("bowl", cx, cy, ro, ri)   right half of a ring
#   ("ring", cx, cy, ro, ri, gap)  a ring with an opening of `gap` radians at the right


def glyph(ch, s):
    h = s / 2.0
    if ch == "V":
        w = 0.84
        return w, [("diag", h * 1.08, 0.0, w / 2, 1.0), ("diag", w - h * 1.08, 0.0, w / 2, 1.0)]
    if ch == "A":
        w = 0.84
        return w, [("diag", w / 2, 0.0, h * 1.08, 1.0), ("diag", w / 2, 0.0, w - h * 1.08, 1.0),
                   ("rect", 0.2, 0.66, w - 0.2, 0.66 + s * 0.85)]
    if ch == "N":
        w = 0.76
        return w, [("rect", 0.0, 0.0, s, 1.0), ("rect", w - s, 0.0, w, 1.0),
                   ("diag", h * 1.1, 0.0, w - h * 1.1, 1.0)]
    if ch == "T":
        w = 0.70
        return w, [("rect", 0.0, 0.0, w, s), ("rect", w / 2 - h, 0.0, w / 2 + h, 1.0)]
    if ch == "R":
        w = 0.68
        yb = 0.56
        ro = yb / 2.0
        bx = w - ro - 0.02
        return w, [("rect", 0.0, 0.0, s, 1.0), ("rect", 0.0, 0.0, bx, s),
                   ("rect", 0.0, yb - s, bx, yb), ("bowl", bx, ro, ro, ro - s),
                   ("diag", bx - 0.06, yb - s / 2, w - h * 1.1, 1.0)]
    if ch == "P":
        w = 0.64
        yb = 0.58
        ro = yb / 2.0
        bx = w - ro
        return w, [("rect", 0.0, 0.0, s, 1.0), ("rect", 0.0, 0.0, bx, s),
                   ("rect", 0.0, yb - s, bx, yb), ("bowl", bx, ro, ro, ro - s)]
    if ch == "E":
        w = 0.58
        return w, [("rect", 0.0, 0.0, s, 1.0), ("rect", 0.0, 0.0, w, s),
                   ("rect", 0.0, 0.5 - h, w * 0.9, 0.5 + h), ("rect", 0.0, 1.0 - s, w, 1.0)]
    if ch == "L":
        w = 0.54
        return w, [("rect", 0.0, 0.0, s, 1.0), ("rect", 0.0, 1.0 - s, w, 1.0)]
    if ch == "I":
        return s, [("rect", 0.0, 0.0, s, 1.0)]
    if ch == "O":
        return 1.0, [("ring", 0.5, 0.5, 0.5, 0.5 - s, 0.0)]
    if ch == "C":
        return 0.92, [("ring", 0.5, 0.5, 0.5, 0.5 - s, 1.25)]
    if ch == " ":
        return 0.4, []
    raise ValueError(ch)


def hits(prims, gx, gy, s):
    if gy < -0.01 or gy > 1.01:
        return False
    for p in prims:
        kind = p[0]
        if kind == "rect":
            if p[1] <= gx <= p[3] and p[2] <= gy <= p[4]:
                return True
        elif kind == "diag":
            xa, ya, xb, yb = p[1:]
            if ya <= gy <= yb:
                dxdy = (xb - xa) / (yb - ya)
                hw = s / 2.0 * math.sqrt(1.0 + dxdy * dxdy)
                cx = xa + (gy - ya) * dxdy
                if abs(gx - cx) <= hw:
                    return True
        elif kind == "bowl":
            cx, cy, ro, ri = p[1:]
            if gx >= cx:
                d = math.hypot(gx - cx, gy - cy)
                if ri <= d <= ro:
                    return True
        elif kind == "ring":
            cx, cy, ro, ri, gap = p[1:]
            d = math.hypot(gx - cx, gy - cy)
            if ri <= d <= ro:
                if gap <= 0.0 or abs(math.atan2(gy - cy, gx - cx)) > gap / 2.0:
                    return True
    return False


class Text:
    """A line of text laid out at (x, y) with cap height `cap` pixels."""

    def __init__(self, text, x, y, cap, weight, tracking, kern=None):
        self.cap = cap
        self.y = y
        self.s = weight
        self.items = []
        pen = 0.0
        kern = kern or {}
        prev = None
        for ch in text:
            if prev is not None:
                pen += kern.get(prev + ch, 0.0)
            w, prims = glyph(ch, weight)
            self.items.append((x + pen * cap, x + (pen + w) * cap, prims))
            pen += w + tracking
            prev = ch
        self.width = (pen - tracking) * cap
        self.x0 = x
        self.x1 = x + self.width

    def hit(self, x, y):
        if x < self.x0 - 1 or x > self.x1 + 1:
            return False
        gy = (y - self.y) / self.cap
        if gy < -0.01 or gy > 1.01:
            return False
        for gx0, gx1, prims in self.items:
            if gx0 - 0.5 <= x <= gx1 + 0.5:
                if hits(prims, (x - gx0) / self.cap, gy, self.s):
                    return True
        return False


LOGO_W, LOGO_H = 182, 60
EMBLEM_C = (30.0, 30.0)
EMBLEM_R = 24.0


def emblem(x, y):
    px, py = x - EMBLEM_C[0], y - EMBLEM_C[1]
    d = math.hypot(px, py)
    R = EMBLEM_R
    if d > R:
        return None
    if d > R - 3.2:
        return INK
    if d > R - 5.2:
        return None
    # six aperture blades round a hexagonal opening
    hr = 7.0          # inradius of the opening
    gap = 1.05        # half width of the white line between two blades
    inside = True
    for k in range(6):
        a = math.radians(60.0 * k - 90.0)
        nx, ny = math.cos(a), math.sin(a)
        dist = px * nx + py * ny
        if dist > hr:
            inside = False
        # the edge of blade k runs along this line beyond one vertex
        tx, ty = -ny, nx
        along = px * tx + py * ty
        if abs(dist - hr) < gap and along > hr * math.tan(math.radians(30.0)) - gap:
            return None
    if inside:
        return None
    return ACCENT


def logo_layout():
    word = Text("VANTREL", 63.0, 14.0, 21.0, 0.165, 0.20, kern={"VA": -0.12, "AN": -0.02, "TR": -0.02})
    # squeeze or stretch the tracking so the word ends at the right margin
    right = LOGO_W - 7.0
    extra = (right - word.x1) / (6 * word.cap)
    word = Text("VANTREL", 63.0, 14.0, 21.0, 0.165, 0.20 + extra, kern={"VA": -0.12, "AN": -0.02, "TR": -0.02})
    tag = Text("OPTICAL", 0.0, 40.5, 7.0, 0.15, 0.55)
    # centre the tagline under the wordmark
    shift = (word.x0 + word.x1) / 2.0 - (tag.x0 + tag.x1) / 2.0
    tag = Text("OPTICAL", shift, 40.5, 7.0, 0.15, 0.55)
    return word, tag


LOGO_WORD, LOGO_TAG = logo_layout()


def logo_sample(x, y):
    if x < 60.0:
        return emblem(x, y)
    if LOGO_WORD.hit(x, y):
        return INK
    if LOGO_TAG.hit(x, y):
        return ACCENT
    # a hairline rule either side of the tagline
    if 43.3 <= y <= 44.2:
        if LOGO_WORD.x0 <= x <= LOGO_TAG.x0 - 4.0 or LOGO_TAG.x1 + 4.0 <= x <= LOGO_WORD.x1:
            return INK
    return None


# ---------------------------------------------------------------------------
# 4. The product shot: the lens standing on its mount, seen from a little
# above, front element up. A stack of coaxial rings, drawn front to back.

SHOT_W, SHOT_H = 89, 99
SHOT_CX = 44.5
SHOT_K = 0.33                   # minor/major axis ratio of the ring ellipses
# (top, bottom, radius, material): screen y of each ring's ellipse centre
SHOT_BANDS = (
    (14.0, 20.5, 37.0, "front"),
    (20.5, 22.0, 37.0, "red"),
    (22.0, 45.0, 38.5, "grip"),
    (45.0, 56.5, 37.0, "body"),
    (56.5, 70.0, 37.5, "focus"),
    (70.0, 79.0, 35.5, "body2"),
    (79.0, 85.0, 31.0, "mount"),
    (85.0, 87.5, 27.5, "rear"),
)


def shot_cap(x, y, top, r):
    """The front of the lens: rim, sloping name ring, recessed glass."""
    k = SHOT_K
    u = (x - SHOT_CX) / r
    v = (y - top) / (k * r)
    rho = math.hypot(u, v)
    if rho > 1.0:
        return None
    if rho > 0.93:
        # machined front edge: a bright chamfer
        a = math.atan2(v, u)
        t = (rho - 0.93) / 0.07
        val = 0.16 + 0.30 * gauss(a + 2.2, 0.5) + 0.20 * gauss(a + 0.9, 0.35) - 0.05 * t
        return grey(val)
    # the glass sits deeper; deeper rings appear lower on the screen
    gr = 0.70
    depth = 3.2
    gu = (x - SHOT_CX) / (r * gr)
    gv = (y - top - depth) / (k * r * gr)
    grho = math.hypot(gu, gv)
    if grho <= 1.0:
        if grho > 0.95:
            return grey(0.03)
        return coated_glass(gu / 0.95, gv / 0.95, grho / 0.95)
    # the black name ring sloping down to the glass: its far side faces us
    a = math.atan2(v, u)
    facing = -math.sin(a)          # 1 at the far (top) side
    val = 0.05 + 0.07 * max(0.0, facing) ** 1.5 + 0.04 * gauss(a + 2.3, 0.4)
    col = scale(BLACK_TINT, val)
    # a red hairline and printed ticks near the outer edge
    if 0.88 < rho < 0.91:
        col = scale(RED, 0.55 + 0.35 * max(0.0, facing))
    if 0.80 < rho < 0.84 and facing > 0.5:
        if frac((a + 3.0) / 0.16) < 0.22:
            col = mix(col, (0.75, 0.75, 0.78), 0.8)
    return col


def shot_side(x, y, top, bottom, r, mat, first_top):
    k = SHOT_K
    u = (x - SHOT_CX) / r
    if abs(u) > 1.0:
        return None
    c = math.sqrt(1.0 - u * u)
    yc = y - k * r * c              # the ring's centre level at this point
    if yc < top or yc > bottom:
        return None
    theta = math.asin(u)
    from_top = yc - top
    h = bottom - top
    if mat == "grip":
        tilt, ao = ridged(theta, 56, 0.75)
        v = studio(theta + tilt) * ao * 1.15
        col = scale(BLACK_TINT, v)
        # the rubber steps in slightly at both ends
        if from_top < 0.9 or bottom - yc < 0.9:
            col = scale(col, 0.6)
        return col
    if mat == "focus":
        tilt, ao = ridged(theta, 110, 0.6)
        v = studio(theta + tilt) * ao * 1.1
        col = scale(BLACK_TINT, v)
        if from_top < 0.8 or bottom - yc < 0.8:
            col = scale(col, 0.55)
        return col
    if mat == "red":
        return red_ring(theta)
    if mat == "mount":
        col = chrome_ring(theta)
        # the bayonet's edges
        if from_top < 0.8:
            col = scale(col, 1.15)
        if bottom - yc < 1.0:
            col = scale(col, 0.75)
        return col
    if mat == "rear":
        return scale(BLACK_TINT, 0.03 + 0.5 * studio(theta))
    # plain body parts: satin black, a touch lighter towards the top edge
    v = studio(theta) * (1.05 - 0.15 * from_top / h)
    col = scale(BLACK_TINT, v)
    if from_top < 0.7 and not first_top:
        col = add(col, grey(0.10 * (0.4 + studio(theta))))
    if mat == "body":
        # a small white index mark and a distance window
        if abs(x - SHOT_CX - 1.0) < 0.55 and 3.0 < from_top < 6.0:
            col = (0.92, 0.92, 0.93)
        # printed text band: a row of short light dashes
        if 7.2 < from_top < 8.6 and -0.45 < theta < 0.35:
            if frac((theta + 0.45) / 0.055) < 0.55:
                col = mix(col, (0.78, 0.78, 0.80), 0.75)
    if mat == "front":
        # a glossy ring: sharper highlight
        col = add(col, grey(0.18 * gauss(theta + 0.62, 0.09)))
    return col


def shot_sample(x, y):
    # a cheap bounding test first
    if abs(x - SHOT_CX) > 39.0:
        return None
    prev_r = None
    for i, (top, bottom, r, mat) in enumerate(SHOT_BANDS):
        if i == 0:
            col = shot_cap(x, y, top, r)
            if col is not None:
                return col
        elif r > prev_r:
            # the shoulder where this ring is wider than the one above
            u = (x - SHOT_CX) / r
            v = (y - top) / (SHOT_K * r)
            if u * u + v * v <= 1.0:
                a = math.atan2(v, u)
                return grey(0.10 + 0.20 * gauss(a + 2.0, 0.6) + 0.05 * math.cos(a))
        col = shot_side(x, y, top, bottom, r, mat, i == 0)
        if col is not None:
            return col
        prev_r = r
    return None


# ---------------------------------------------------------------------------
# Checks


def read_bmp(data):
    assert data[:2] == b"BM", "not a BMP"
    size, _, _, off = struct.unpack_from("<IHHI", data, 2)
    assert size == len(data), "BMP size field"
    hs, w, h, planes, bpp, comp = struct.unpack_from("<IiiHHI", data, 14)
    assert hs == 40 and planes == 1 and comp == 0, "BMP header"
    stride = (w * bpp // 8 + 3) & ~3
    assert off + stride * abs(h) <= len(data), "BMP truncated"

    def px(x, y):  # y from the top
        row = (h - 1 - y) if h > 0 else y
        o = off + row * stride + x * 3
        b, g, r = data[o], data[o + 1], data[o + 2]
        return (r << 16) | (g << 8) | b
    return w, h, bpp, px


def read_icon(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert reserved == 0 and count == 1, "ICO/CUR header"
    w, h, colors, _, f1, f2, nbytes, off = struct.unpack_from("<BBBBHHII", data, 6)
    assert off + nbytes == len(data), "ICO/CUR size"
    hs, bw, bh, planes, bpp, comp = struct.unpack_from("<IiiHHI", data, off)
    assert hs == 40 and planes == 1 and comp == 0, "ICO/CUR DIB header"
    assert bw == (w or 256) and bh == 2 * (h or 256), "ICO/CUR DIB size"
    stride = (bw * bpp // 8 + 3) & ~3
    mstride = ((bw + 31) // 32) * 4
    assert 40 + stride * bw + mstride * bw == nbytes, "ICO/CUR image bytes"
    mask_off = off + 40 + stride * (bh // 2)

    def shows(x, y):
        o = mask_off + (bh // 2 - 1 - y) * mstride + (x >> 3)
        return not (data[o] & (0x80 >> (x & 7)))
    return kind, bw, bh, bpp, (f1, f2), shows


def check():
    with open(os.path.join(RES, "lens.ico"), "rb") as f:
        kind, w, h, bpp, (planes, bitcount), shows = read_icon(f.read())
    assert (kind, w, h, bpp) == (1, 64, 128, 24), "lens.ico"
    assert (planes, bitcount) == (1, 24), "lens.ico entry"
    for x, y in ((0, 0), (63, 0), (0, 63), (63, 63)):
        assert not shows(x, y), "lens.ico corners must be transparent"
    assert shows(32, 32), "lens.ico centre must show"

    with open(os.path.join(RES, "hand.cur"), "rb") as f:
        kind, w, h, bpp, hot, shows = read_icon(f.read())
    assert (kind, w, h, bpp) == (2, 32, 64, 24), "hand.cur"
    assert hot == HAND_HOT, "hand.cur hot spot"
    assert shows(5, 0), "the fingertip is at the hot spot"
    assert not any(shows(x, 0) for x in range(32) if x not in (5, 6)), "nothing above the fingertip"

    for name, size in (("logo.bmp", (182, 60)), ("lens.bmp", (89, 99)),
                       (os.path.join("win32", "installer-side.bmp"), (164, 314))):
        with open(os.path.join(RES, name), "rb") as f:
            w, h, bpp, px = read_bmp(f.read())
        assert (w, h) == size and bpp == 24, name
        for x, y in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)):
            assert px(x, y) == 0xFFFFFF, "%s corner (%d,%d) must be white" % (name, x, y)
    print("res/ checked: lens.ico, hand.cur, logo.bmp, lens.bmp")


def side_sample(x, y):
    """The lens of lens.bmp, 1.6 times as large, in the upper part of the page."""
    k = 1.0 / 1.6
    return shot_sample((x - (164 - SHOT_W * 1.6) / 2) * k, (y - 40) * k)


ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
ICONS = os.path.join(RES, "linux", "icons")


def icon_at(size):
    """The icon's drawing (64 units a side) sampled at `size` pixels a side."""
    k = 64.0 / size
    return render(size, size, 8 if size <= 64 else 4, lambda x, y: icon_sample(x * k, y * k))


def check_icons():
    pictures = {}
    for size in ICON_SIZES:
        with open(os.path.join(ICONS, "vantrel-updater-%d.png" % size), "rb") as f:
            w, h, px = read_png(f.read())
        assert (w, h) == (size, size), "icon %d: %dx%d" % (size, w, h)
        for x, y in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
            assert px(x, y)[3] == 0, "icon %d corners must be transparent" % size
        assert px(size // 2, size // 2)[3] == 255, "icon %d centre must show" % size
        pictures[size] = px
    # Drawn at its size, not blown up: the 256 px icon has detail that the
    # 64 px one cannot hold, so within some 4x4 blocks it is far from flat.
    big = pictures[256]
    varied = 0
    for by in range(64):
        for bx in range(64):
            block = [big(bx * 4 + i, by * 4 + j) for j in range(4) for i in range(4)]
            if max(p[1] for p in block) - min(p[1] for p in block) > 60:
                varied += 1
    assert varied > 200, "the 256 px icon looks scaled up (%d detailed blocks)" % varied


def main():
    if "--check" not in sys.argv[1:]:
        os.makedirs(ICONS, exist_ok=True)
        for size in ICON_SIZES:
            data = png_bytes(icon_at(size))
            with open(os.path.join(ICONS, "vantrel-updater-%d.png" % size), "wb") as f:
                f.write(data)
            print("wrote res/linux/icons/vantrel-updater-%d.png (%d bytes)" % (size, len(data)))
    if "--check" not in sys.argv[1:] and "--icons" not in sys.argv[1:]:
        os.makedirs(RES, exist_ok=True)
        outputs = (
            ("lens.ico", lambda: ico_bytes(with_mask(render(64, 64, 8, icon_sample)))),
            ("hand.cur", lambda: ico_bytes(hand_pixels(), cursor=True, hotspot=HAND_HOT)),
            ("logo.bmp", lambda: bmp_bytes(on_white(render(LOGO_W, LOGO_H, 6, logo_sample)))),
            ("lens.bmp", lambda: bmp_bytes(on_white(render(SHOT_W, SHOT_H, 6, shot_sample)))),
            (os.path.join("win32", "installer-side.bmp"), lambda: bmp_bytes(on_white(render(164, 314, 4, side_sample)))),
        )
        for name, make in outputs:
            data = make()
            with open(os.path.join(RES, name), "wb") as f:
                f.write(data)
            print("wrote res/%s (%d bytes)" % (name, len(data)))
    check()
    check_icons()
    print("res/linux/icons checked: %s px" % ", ".join(str(n) for n in ICON_SIZES))


if __name__ == "__main__":
    main()
