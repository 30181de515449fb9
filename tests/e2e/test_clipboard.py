"""The rich clipboard against another X client (xclip), in both directions."""

import struct
import subprocess
import time
import zlib

import pytest

from conftest import CLIPBOARD, png_bytes
from desktop import poll

SELECTION_TARGETS = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"}


def is_text_target(target):
    # GTK's text targets: the X11 text types and text/plain in the locale's charsets.
    return target in {"UTF8_STRING", "TEXT", "STRING", "COMPOUND_TEXT"} or \
        target.startswith("text/plain")


def bmp_bytes(width=2, height=2, bgr=(0, 0, 255)):
    row = bytes(bgr) * width
    row += b"\x00" * ((-len(row)) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def test_write_offers_every_form_and_serves_each_on_request(launcher):
    app = launcher.start_ready()
    desktop = launcher.desktop
    image = png_bytes()
    reply = app.ui.invoke(CLIPBOARD, "write", {"text": "plain é", "html": "<b>bold</b>",
                                               "wren": '{"ops":[]}', "image": image})
    assert reply.result is None
    targets = set(desktop.clipboard_targets())
    assert {"text/html", "application/x-wrenpad-fragment", "image/png", "UTF8_STRING"} <= targets
    assert "SAVE_TARGETS" in targets
    assert desktop.clipboard_read("UTF8_STRING") == "plain é".encode()
    assert desktop.clipboard_read("text/html") == b"<b>bold</b>"
    assert desktop.clipboard_read("application/x-wrenpad-fragment") == b'{"ops":[]}'
    assert desktop.clipboard_read("image/png") == image


def test_write_of_only_text_offers_only_text(launcher):
    app = launcher.start_ready()
    app.ui.invoke(CLIPBOARD, "write", {"text": "hello", "html": ""})
    targets = set(launcher.desktop.clipboard_targets()) - SELECTION_TARGETS
    assert "UTF8_STRING" in targets
    assert all(is_text_target(t) for t in targets), targets
    reply = app.ui.invoke(CLIPBOARD, "read")
    assert set(reply.result) == {"types", "text"}
    assert reply.result["text"] == "hello"


def test_an_image_goes_out_under_its_own_type_unconverted(launcher):
    app = launcher.start_ready()
    jpeg_like = b"\xff\xd8\xff\xe0 not really a jpeg"
    app.ui.invoke(CLIPBOARD, "write", {"image": jpeg_like, "imageMime": "image/jpeg"})
    targets = launcher.desktop.clipboard_targets()
    assert "image/jpeg" in targets and "image/png" not in targets
    assert launcher.desktop.clipboard_read("image/jpeg") == jpeg_like


def test_an_empty_write_clears_the_clipboard(launcher):
    app = launcher.start_ready()
    app.ui.invoke(CLIPBOARD, "write", {"text": "x"})
    assert launcher.desktop.clipboard_targets()
    assert app.ui.invoke(CLIPBOARD, "write", {}).result is None
    poll(lambda: launcher.desktop.clipboard_targets() == [], 5, "an empty clipboard")


def test_write_needs_a_map(launcher):
    app = launcher.start_ready()
    reply = app.ui.invoke(CLIPBOARD, "write", ["text"])
    assert (reply.code, reply.message, reply.details) == ("bad-arguments", "Expected a map", None)


def test_read_of_an_empty_clipboard_is_an_empty_map(launcher):
    app = launcher.start_ready()
    assert app.ui.invoke(CLIPBOARD, "read").result == {}


def read_offer(launcher, target, data):
    app = launcher.start_ready()
    launcher.desktop.clipboard_offer(target, data)
    return app.ui.invoke(CLIPBOARD, "read").result


def test_read_html_in_utf8(launcher):
    result = read_offer(launcher, "text/html", "<p>Grüße</p>".encode())
    assert result["html"] == "<p>Grüße</p>"
    assert "text/html" in result["types"]


def test_read_html_in_utf16_with_a_byte_order_mark(launcher):
    result = read_offer(launcher, "text/html", b"\xff\xfe" + "<p>Grüße</p>".encode("utf-16-le"))
    assert result["html"] == "<p>Grüße</p>"


def test_read_a_fragment(launcher):
    result = read_offer(launcher, "application/x-wrenpad-fragment", b'{"n":1}')
    assert result["wren"] == '{"n":1}'


def test_read_code_editor_data_with_invalid_utf8_repaired(launcher):
    result = read_offer(launcher, "vscode-editor-data", b'{"mode":"c\xff"}')
    assert result["vscode"] == '{"mode":"c\ufffd"}'


def test_read_an_image_offered_only_as_bmp_comes_back_as_png(launcher):
    result = read_offer(launcher, "image/bmp", bmp_bytes())
    assert result["imageMime"] == "image/png"
    assert result["image"].startswith(b"\x89PNG\r\n\x1a\n")


# Image "bombs": a few bytes whose header claims an image far too large to decode, or that
# take seconds of work to decode and draw at a modest size. Each would cost the host several
# seconds and hundreds of MB.
BOMB_SIDE = 12000


def gif_claiming(width, height):
    """35 bytes: a two-colour GIF whose screen and single frame claim width x height pixels."""
    screen = struct.pack("<6sHHBBB", b"GIF89a", width, height, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    frame = struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0)
    # Minimum code size 2, then one sub-block with the 3-bit codes clear, 0, end.
    pixels = b"\x02" + b"\x02\x44\x01" + b"\x00"
    return screen + frame + pixels + b"\x3b"


def rle_bmp_claiming(width, height):
    """A run-length BMP of one palette entry whose only code ends the bitmap."""
    palette = b"\0\0\0\0"
    pixels = b"\x00\x01"
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(pixels), 2835, 2835, 1, 0)
    return header + info + palette + pixels


def tiff_claiming(width, height, rows_per_strip=64):
    """A deflated grey TIFF whose strips all point at one shared strip of zeros."""
    strip = zlib.compress(bytes(width * rows_per_strip), 9)
    n_strips = -(-height // rows_per_strip)
    offsets_at = 8 + len(strip)
    counts_at = offsets_at + 4 * n_strips
    ifd_at = counts_at + 4 * n_strips
    short, long_ = 3, 4
    entries = [(256, long_, 1, width), (257, long_, 1, height), (258, short, 1, 8),
               (259, short, 1, 8), (262, short, 1, 1), (273, long_, n_strips, offsets_at),
               (277, short, 1, 1), (278, long_, 1, rows_per_strip),
               (279, long_, n_strips, counts_at)]
    ifd = struct.pack("<H", len(entries)) + b"".join(
        struct.pack("<HHII", *entry) for entry in entries) + struct.pack("<I", 0)
    return (struct.pack("<2sHI", b"II", 42, ifd_at) + strip
            + struct.pack("<%dI" % n_strips, *[8] * n_strips)
            + struct.pack("<%dI" % n_strips, *[len(strip)] * n_strips) + ifd)


def jpeg_segment(marker, body):
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


def progressive_jpeg_of_scans(width, height, ac_scans, components=1):
    """A progressive JPEG of grey pixels whose AC scans, repeated, each end every block with a
    few runs of 2^14 end-of-block codes: a few dozen bytes for each pass over the image. The
    decoder keeps two bytes of coefficients for every sample of each full-size component."""
    blocks = (width // 8) * (height // 8)
    one_code = bytes([1] + [0] * 15)  # a single Huffman code, "0"
    ids = range(1, components + 1)
    frame = struct.pack(">BHHB", 8, height, width, components) + b"".join(
        bytes([c, 0x11, 0]) for c in ids)
    dc_scan = jpeg_segment(0xDA, bytes([components]) + b"".join(bytes([c, 0]) for c in ids)
                           + b"\x00\x00\x00") + bytes(blocks * components // 8)
    ac_runs = bytes(blocks // 16384 * 15 // 8 + 1)
    ac_scan = jpeg_segment(0xDA, b"\x01\x01\x00\x01\x3f\x00") + ac_runs
    return (b"\xff\xd8" + jpeg_segment(0xDB, b"\x00" + b"\x01" * 64) + jpeg_segment(0xC2, frame)
            + jpeg_segment(0xC4, b"\x00" + one_code + b"\x00")
            + jpeg_segment(0xC4, b"\x10" + one_code + b"\xe0")
            + dc_scan + ac_scan * ac_scans + b"\xff\xd9")


def blurred_svg(side, layers):
    """A vector image of modest size whose blurred layers take seconds to draw."""
    blur = '<filter id="b"><feGaussianBlur stdDeviation="%d"/></filter>' % (side // 8)
    rect = '<rect width="%d" height="%d" fill="red" filter="url(#b)"/>' % (side, side)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d">%s%s</svg>'
            % (side, side, blur, rect * layers)).encode()


def screenshot_bmp(width, height):
    """A 24-bit BMP of flat bands and a grid of window-like boxes, as screenshots look."""
    def row(y):
        if y % 540 < 40:
            return bytes((0x30, 0x30, 0x30)) * width
        boxes = bytes((0xF0, 0xF0, 0xF0)) * 300 + bytes((0x99, 0x66, 0x33)) * 20
        return (boxes * (width // len(boxes) * 3 + 1))[:3 * width]
    rows = {}
    pixels = b"".join(rows.setdefault(y % 540 < 40, row(y)) for y in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def png_size(png):
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and png[12:16] == b"IHDR"
    return struct.unpack(">II", png[16:24])


def peak_memory_mb(process):
    with open("/proc/%d/status" % process.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM for the host")


def timed_read(launcher, target, data):
    """The map of a read of data offered under target, the seconds it took and the host's
    peak memory in MB afterwards; the figures are printed for the record."""
    app = launcher.start_ready()
    launcher.desktop.clipboard_offer(target, data)
    start = time.monotonic()
    result = app.ui.invoke(CLIPBOARD, "read", timeout=120).result
    seconds = time.monotonic() - start
    peak = peak_memory_mb(app.process)
    print("\nread of %d bytes of %s: %.2f s, host peak %.0f MB"
          % (len(data), target, seconds, peak))
    return result, seconds, peak


@pytest.mark.parametrize("target,bomb", [
    ("image/gif", lambda: gif_claiming(BOMB_SIDE, BOMB_SIDE)),
    ("image/bmp", lambda: rle_bmp_claiming(BOMB_SIDE, BOMB_SIDE)),
    ("image/tiff", lambda: tiff_claiming(BOMB_SIDE, BOMB_SIDE)),
    ("image/jpeg", lambda: progressive_jpeg_of_scans(4096, 4096, 200)),
    ("image/jpeg", lambda: progressive_jpeg_of_scans(8192, 4096, 0, components=3)),
    ("image/svg+xml", lambda: blurred_svg(4096, 4)),
], ids=["gif", "rle-bmp", "tiff", "jpeg-scans", "jpeg-coefficients", "svg"])
def test_read_gives_up_on_an_image_bomb_quickly_and_within_memory(launcher, target, bomb):
    result, seconds, peak = timed_read(launcher, target, bomb())
    assert target in result["types"]
    assert "image" not in result and "imageMime" not in result
    assert seconds < 2
    assert peak < 256


def test_read_converts_an_8k_screenshot(launcher):
    result, _, _ = timed_read(launcher, "image/bmp", screenshot_bmp(7680, 4320))
    assert result["imageMime"] == "image/png"
    assert png_size(result["image"]) == (7680, 4320)


def test_read_converts_a_progressive_jpeg_of_the_usual_ten_scans(launcher, tmp_path):
    path = str(tmp_path / "photo.jpg")
    subprocess.run(["convert", "-size", "1920x1080", "gradient:orange-navy", "-interlace", "Plane",
                    path], check=True, timeout=60)
    with open(path, "rb") as f:
        jpeg = f.read()
    assert jpeg.count(b"\xff\xda") == 10
    result, _, _ = timed_read(launcher, "image/jpeg", jpeg)
    assert result["imageMime"] == "image/png"
    assert png_size(result["image"]) == (1920, 1080)


def test_read_two_copied_files(launcher):
    result = read_offer(launcher, "text/uri-list",
                        b"file:///tmp/a%20b.txt\r\nfile:///tmp/c.txt\r\n")
    assert result["files"] == ["/tmp/a b.txt", "/tmp/c.txt"]
    assert "text/uri-list" in result["types"]
