#!/usr/bin/env python3
"""Draws the text-heavy pages and the subtitle videos that bench_ocr_text reads, and their manifest.

Usage: make-text-pages.py FOLDER SET

SET is "pages" (the set the reading's long-line rule was chosen on) or
"pages-judge" (other seeds and other words, never tuned on).

Pictures are slides (a title and bullets), screenshot-like pages (a menu bar,
a side list, buttons, a heading and a paragraph in small print) and A4 pages
scanned at 150 or 200 dpi (a heading and paragraph lines of 60 to 100
characters, with a little blur and grain). Videos are two seconds of H.264,
1920 x 1080 at 5 Mbit/s and 1280 x 720 at 2.5, with a subtitle of one or two
lines near the bottom, white with a dark outline or on a dark box, over a
filmed-looking background; they are encoded on one thread, so that what the
encoder makes does not follow the machine's number of cores.

The faces are mostly the regular DejaVu Sans and Liberation Sans, with their
bold and serif faces among them (a fixed list, so that every machine draws the
same pages; a face missing stops the drawing).

Writes FOLDER/manifest.json (a list of {"file", "kind", "page", "lines",
"line_px", "fonts", "band", "width", "height"}) and the files it names. "lines"
are the lines drawn, each read as one line; "line_px" the font size of each in
the frame the recogniser reads (a picture scaled to at most 1280 pixels wide, a
video's keyframe at most 640), "fonts" the face of each. "band" says whether
every line lies in the bottom 35 percent of the frame.
"""
import json
import os
import random
import subprocess
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/"
REGULAR = ["dejavu/DejaVuSans.ttf", "liberation/LiberationSans-Regular.ttf"]
OTHERS = ["dejavu/DejaVuSans-Bold.ttf", "liberation/LiberationSans-Bold.ttf", "dejavu/DejaVuSerif.ttf",
          "liberation/LiberationSerif-Regular.ttf"]
BOLD = ["dejavu/DejaVuSans-Bold.ttf", "liberation/LiberationSans-Bold.ttf"]
PICTURE_FRAME_WIDTH = 1280
KEYFRAME_WIDTH = 640

WORDS = {
    "pages": """account action after again against answer around autumn balance basket before behind below
        better between beyond border branch bridge budget building button calendar camera capital carry centre
        change chapter check choose church city clear client close coast collect colour common company compare
        contract corner country course cover create current customer daily damage dinner direct distance doctor
        double during early effect either energy engine enough evening event every example expect factory family
        farmer field figure final finish flower follow forest forward friend garden general glass ground group
        growth harbour health heavy history holiday hotel house import include income inside island journey
        kitchen ladder language large later leader letter level light little local machine manager market matter
        meeting member method middle minute modern moment morning mother motion nature nearly network number
        office order other output owner paper parent partner people period picture planet player pocket police
        policy power present prices printer private process produce project public quality quarter question
        quick rather reason record region report result return river round safety school screen season second
        section select server service settle shadow signal silver simple single sister small social source
        special spring square station storage street strong student summer supply surface system table teacher
        theory thing through ticket timber today toward trade train travel under unit upper valley value village
        visit water weather window winter within without wonder worker yellow young""".split(),
    "pages-judge": """ability advice almond anchor animal apple archive artist autumn bakery barrel beacon beauty
        bicycle blanket border bottle breeze bright cabin cactus candle canvas carbon castle cattle cellar chair
        cherry chimney circle cliff clock cloud cotton cousin cradle crystal dancer desert detail diary dragon
        drawer editor elbow empire fabric falcon fashion feather fellow fiction finger fortune fossil fountain
        galaxy garlic gentle giant ginger glove granite gravel guitar hammer helmet hidden honey horizon hunter
        ivory jacket jungle kettle kingdom lantern lemon lizard lumber magnet marble meadow melody mirror mountain
        muscle napkin needle novel nursery olive onion orchard oyster palace pencil pepper pillow pirate plaster
        pottery puzzle rabbit radar ribbon rocket saddle salmon satellite shelter silk sketch slope socket spider
        statue stone sugar sunset tablet temple thread thunder tiger tomato tunnel turtle umbrella velvet violin
        volcano wagon walnut whistle willow wizard wooden yogurt zebra""".split(),
}
SEEDS = {"pages": 2718, "pages-judge": 16180}
MENU = {"pages": ["File", "Edit", "View", "Insert", "Format", "Tools", "Window", "Help"],
        "pages-judge": ["Home", "Share", "Layout", "Review", "Search", "Options", "Account", "About"]}


def faces(rnd, regular_share=0.7):
    return rnd.choice(REGULAR) if rnd.random() < regular_share else rnd.choice(OTHERS)


def font_at(face, px):
    return ImageFont.truetype(FONTS + face, px)


def sentences(rnd, words, count):
    out = []
    for _ in range(count):
        picked = [rnd.choice(words) for _ in range(rnd.randrange(6, 15))]
        if rnd.random() < 0.2:
            picked.insert(rnd.randrange(1, len(picked)), str(rnd.randrange(2, 2100)))
        if rnd.random() < 0.3:
            k = rnd.randrange(2, len(picked) - 1)
            picked[k] += ","
        picked[0] = picked[0].capitalize()
        out.append(" ".join(picked) + ".")
    return " ".join(out).split()


def wrap(words, font, width, least=0, most=10**6):
    """Lines of whole words no wider than `width` pixels nor longer than `most`
    characters; lines shorter than `least` characters (a paragraph's last) are
    dropped."""
    lines, line = [], ""
    for word in words:
        longer = word if not line else line + " " + word
        if font.getlength(longer) <= width and len(longer) <= most:
            line = longer
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return [l for l in lines if len(l) >= least]


def page_background(rnd, size, colour, grain):
    image = Image.new("RGB", size, colour)
    if grain:
        noise = Image.effect_noise(size, 40).convert("RGB")
        image = Image.blend(image, noise, grain)
    return image


def scene_background(rnd, size):
    """A filmed-looking scene: a gradient with soft blobs and grain."""
    width, height = size
    base = tuple(rnd.randrange(30, 200) for _ in range(3))
    image = Image.new("RGB", size, base)
    pen = ImageDraw.Draw(image)
    for _ in range(40):
        x, y = rnd.randrange(width), rnd.randrange(height)
        r = rnd.randrange(width // 30 + 4, width // 6 + 8)
        shift = rnd.randrange(-70, 71)
        pen.ellipse([x - r, y - r, x + r, y + r], fill=tuple(max(0, min(255, c + shift)) for c in base))
    image = image.filter(ImageFilter.GaussianBlur(radius=max(2, width // 200)))
    return Image.blend(image, Image.effect_noise(size, 24).convert("RGB"), 0.1)


class Page:
    def __init__(self, scale):
        self.scale = scale  # the frame read over the frame drawn
        self.lines, self.px, self.fonts = [], [], []

    def add(self, text, face, px):
        self.lines.append(text)
        self.px.append(round(px * self.scale))
        self.fonts.append(os.path.basename(face))


def slide(rnd, which):
    width, height = rnd.choice([(1920, 1080), (1280, 720)])
    scale = min(1.0, PICTURE_FRAME_WIDTH / width)
    page = Page(scale)
    dark = rnd.random() < 0.4
    back = (24, 32, 56) if dark else rnd.choice([(255, 255, 255), (246, 244, 236), (232, 240, 250)])
    ink = (250, 250, 250) if dark else (20, 20, 30)
    image = page_background(rnd, (width, height), back, 0.0)
    pen = ImageDraw.Draw(image)
    unit = width / 1920
    title_face, body_face = rnd.choice(BOLD + REGULAR), faces(rnd)
    title_px = round(rnd.choice([52, 56, 60, 64]) * unit)
    body_px = round(rnd.choice([28, 30, 32, 34, 36]) * unit)
    words = WORDS[which]
    title = " ".join([rnd.choice(words).capitalize()] + [rnd.choice(words) for _ in range(rnd.randrange(2, 5))])
    left, y = round(120 * unit), round(90 * unit)
    pen.text((left, y), title, font=font_at(title_face, title_px), fill=ink)
    page.add(title, title_face, title_px)
    y += round(title_px * 2.2)
    body = font_at(body_face, body_px)
    for _ in range(rnd.randrange(4, 7)):
        bullet = wrap(sentences(rnd, words, 1), body, width - 2 * left - 4 * body_px, most=70)[0].rstrip(".,")
        # The bullet stands further from its text than a line's height, so
        # that it is a box of its own and not read as part of the line.
        pen.ellipse([left, y + body_px * 0.45, left + body_px * 0.3, y + body_px * 0.75], fill=ink)
        pen.text((left + body_px * 2.6, y), bullet, font=body, fill=ink)
        page.add(bullet, body_face, body_px)
        y += round(body_px * 1.9)
        if y > height - 2 * body_px:
            break
    return image, page, (width, height)


def screenshot(rnd, which):
    width, height = rnd.choice([(1920, 1080), (1366, 768), (1280, 800)])
    scale = min(1.0, PICTURE_FRAME_WIDTH / width)
    page = Page(scale)
    image = page_background(rnd, (width, height), (250, 250, 250), 0.0)
    pen = ImageDraw.Draw(image)
    words = WORDS[which]
    face = faces(rnd, 0.85)
    # Sizes in the frame read: 13 to 16 for the interface, 16 to 20 for the text.
    ui_px = round(rnd.choice([14, 15, 16]) / scale)
    text_px = round(rnd.choice([16, 17, 18, 19, 20]) / scale)
    ui = font_at(face, ui_px)
    pen.rectangle([0, 0, width, ui_px * 2.4], fill=(232, 232, 236))
    x = ui_px
    for item in rnd.sample(MENU[which], 5):
        pen.text((x, ui_px * 0.6), item, font=ui, fill=(30, 30, 30))
        page.add(item, face, ui_px)
        x += ui.getlength(item) + ui_px * 3.5
    side = round(width * 0.2)
    pen.rectangle([0, ui_px * 2.4, side, height], fill=(238, 241, 246))
    y = ui_px * 4
    for _ in range(rnd.randrange(5, 9)):
        item = " ".join(rnd.choice(words).capitalize() if k == 0 else rnd.choice(words)
                        for k in range(rnd.randrange(1, 4)))
        pen.text((ui_px, y), item, font=ui, fill=(40, 40, 60))
        page.add(item, face, ui_px)
        y += ui_px * 2.2
    left = side + round(width * 0.04)
    right = width - round(width * 0.05)
    heading_px = round(text_px * 1.35)
    heading = " ".join([rnd.choice(words).capitalize()] + [rnd.choice(words) for _ in range(rnd.randrange(2, 5))])
    y = ui_px * 4
    pen.text((left, y), heading, font=font_at(face, heading_px), fill=(10, 10, 10))
    page.add(heading, face, heading_px)
    y += round(heading_px * 2.0)
    body = font_at(face, text_px)
    for line in wrap(sentences(rnd, words, 8), body, right - left, least=40, most=100)[:rnd.randrange(6, 11)]:
        pen.text((left, y), line, font=body, fill=(25, 25, 25))
        page.add(line, face, text_px)
        y += round(text_px * 1.5)
    # Buttons under the text, far enough apart to stand as lines of their own.
    y += text_px
    x = left
    for label in rnd.sample(["Save", "Cancel", "Apply", "Open", "Close", "Next", "Back", "Print"], 3):
        w = ui.getlength(label)
        pen.rounded_rectangle([x, y, x + w + ui_px * 2, y + ui_px * 2], radius=ui_px // 3, fill=(40, 100, 200))
        pen.text((x + ui_px, y + ui_px * 0.4), label, font=ui, fill=(255, 255, 255))
        page.add(label, face, ui_px)
        x += w + ui_px * 6
    return image, page, (width, height)


def a4_scan(rnd, which):
    dpi = rnd.choice([150, 200])
    width, height = round(8.27 * dpi), round(11.69 * dpi)
    scale = min(1.0, PICTURE_FRAME_WIDTH / width)
    page = Page(scale)
    paper = tuple(rnd.randrange(236, 252) for _ in range(3))
    image = page_background(rnd, (width, height), paper, 0.0)
    pen = ImageDraw.Draw(image)
    words = WORDS[which]
    face = faces(rnd, 0.75)
    points = rnd.choice([10, 10.5, 11, 12])
    px = round(points * dpi / 72)
    margin = round(dpi * 0.9)
    body = font_at(face, px)
    heading_px = round(px * 1.5)
    heading = " ".join([rnd.choice(words).capitalize()] + [rnd.choice(words) for _ in range(rnd.randrange(2, 5))])
    y = margin
    heading_face = rnd.choice(BOLD)
    pen.text((margin, y), heading, font=font_at(heading_face, heading_px), fill=(15, 15, 15))
    page.add(heading, heading_face, heading_px)
    y += round(heading_px * 2.2)
    while y < height - margin - 6 * px:
        paragraph = wrap(sentences(rnd, words, rnd.randrange(3, 6)), body, width - 2 * margin, least=60, most=100)
        for line in paragraph:
            if y > height - margin - px:
                break
            pen.text((margin, y), line, font=body, fill=(20, 20, 20))
            page.add(line, face, px)
            y += round(px * 1.45)
        y += px
    # A scanner's softness and grain.
    image = image.filter(ImageFilter.GaussianBlur(radius=rnd.uniform(0.4, 0.8)))
    image = Image.blend(image, Image.effect_noise((width, height), 48).convert("RGB"), rnd.uniform(0.04, 0.08))
    return image, page, (width, height)


def subtitle(rnd, which, width, height):
    scale = KEYFRAME_WIDTH / width
    page = Page(scale)
    image = scene_background(rnd, (width, height)).convert("RGBA")
    words = WORDS[which]
    face = faces(rnd, 0.8)
    px = round(rnd.choice([13, 14, 15, 16, 18, 20]) / scale)
    font = font_at(face, px)
    count = 2 if rnd.random() < 0.5 else 1
    lines = wrap(sentences(rnd, words, 3), font, 0.85 * width, least=20, most=48)[:count]
    boxed = rnd.random() < 0.35
    overlay = Image.new("RGBA", image.size, (0, 0, 0, 0))
    pen = ImageDraw.Draw(overlay)
    step = round(px * 1.3)
    bottom = round(height * rnd.uniform(0.88, 0.93))
    top = bottom - step * len(lines)
    for k, line in enumerate(lines):
        y = top + k * step + step / 2
        if boxed:
            w = font.getlength(line)
            pen.rectangle([width / 2 - w / 2 - px * 0.4, y - step / 2, width / 2 + w / 2 + px * 0.4, y + step / 2],
                          fill=(0, 0, 0, 190))
    image = Image.alpha_composite(image, overlay).convert("RGB")
    pen = ImageDraw.Draw(image)
    for k, line in enumerate(lines):
        y = top + k * step + step / 2
        extra = {} if boxed else {"stroke_width": max(2, px // 16), "stroke_fill": (0, 0, 0)}
        pen.text((width / 2, y), line, font=font, fill=(255, 255, 255), anchor="mm", **extra)
        page.add(line, face, px)
    return image, page, top >= 0.65 * height


def encode(still, path, bitrate):
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-loop", "1", "-framerate", "25", "-t", "2", "-i", still,
                    "-c:v", "libx264", "-preset", "veryfast", "-threads", "1", "-b:v", bitrate, "-pix_fmt",
                    "yuv420p", path], check=True)
    os.remove(still)


def main():
    folder, which = sys.argv[1], sys.argv[2]
    missing = [f for f in REGULAR + OTHERS if not os.path.isfile(FONTS + f)]
    if missing:
        sys.exit("make-text-pages.py: faces missing (scripts/install-deps.sh installs them): " + " ".join(missing))
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(SEEDS[which])
    cases = []
    pictures = [("slide", slide)] * 8 + [("screenshot", screenshot)] * 8 + [("scan", a4_scan)] * 6
    for i, (kind, make) in enumerate(pictures):
        image, page, (width, height) = make(rnd, which)
        name = "%s-%02d.%s" % (kind, i, "jpg" if kind == "scan" else "png")
        if name.endswith(".jpg"):
            image.save(os.path.join(folder, name), quality=90)
        else:
            image.save(os.path.join(folder, name))
        cases.append({"file": name, "kind": "picture", "page": kind, "lines": page.lines, "line_px": page.px,
                      "fonts": page.fonts, "band": False, "width": width, "height": height})
    for i in range(32):
        width, height, bitrate = (1920, 1080, "5M") if i % 2 == 0 else (1280, 720, "2500k")
        image, page, band = subtitle(rnd, which, width, height)
        name = "subtitle-%02d.mp4" % i
        still = os.path.join(folder, name + ".png")
        image.save(still)
        encode(still, os.path.join(folder, name), bitrate)
        cases.append({"file": name, "kind": "video", "page": "subtitle%d" % height, "lines": page.lines,
                      "line_px": page.px, "fonts": page.fonts, "band": band, "width": width, "height": height})
    with open(os.path.join(folder, "manifest.json.part"), "w", encoding="utf-8") as out:
        json.dump(cases, out, ensure_ascii=False, indent=1)
    os.replace(os.path.join(folder, "manifest.json.part"), os.path.join(folder, "manifest.json"))


if __name__ == "__main__":
    main()
