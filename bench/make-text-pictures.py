#!/usr/bin/env python3
"""Draws the pictures and videos of text that bench_ocr_text reads, and their manifest.

Usage: make-text-pictures.py FOLDER SET

SET is "tune" (the set the reading's margin, scale and word-gap rule were chosen
on), "judge" (a second set drawn with other seeds, other words, every Latin
face of the installed font packages and noisier backgrounds, never tuned on),
"opposite" (drawn as "judge" is, of text a word-gap rule must leave as it is:
digit groups, identifiers with underscores, narrow letters, e-mail addresses,
URLs, times, dates and Chinese without spaces), "mixed" (drawn as "tune" is,
64 pictures and videos of punctuation lines and of Chinese with Latin words
and codes, the set the rule's punctuation and script boundaries were chosen on)
or "mixed-judge" (as "mixed" with other seeds, words and codes, drawn as
"judge" is, never tuned on).

Writes FOLDER/manifest.json (a list of {"file", "kind", "lines", "lang",
"band", "font", "read_px", "width", "height"}) and the files it names.
"kind" is "picture" (read at its own size over the whole of it) or "video"
(H.264 at a usual bitrate for its size; the engine samples its keyframes at
most 640 pixels wide and reads those). "read_px" is the font size in the frame
the recogniser reads: the drawn size for a picture, scaled to the keyframe for a
video; every line is drawn at 12 to 80 px in that frame. "band" says whether
every line lies in the bottom 35 percent of the frame, the band a video frame
is read in. Lines are English words, digit groups and Chinese, light on dark
and dark on light, on plain and noisy backgrounds, some with an outline as
subtitles have.
"""
import json
import os
import random
import subprocess
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/"
CHINESE_FONTS = [FONTS + "wqy/wqy-microhei.ttc"]
# The faces the tuning set is drawn in, and those of the judging set: every
# face drawing Latin letters of the font packages scripts/install-deps.sh
# installs. The list is fixed, not the faces a machine happens to hold, so
# that every machine draws the same pictures (another face in the list would
# change the face of every picture drawn after it).
TUNE_FONTS = ["dejavu/DejaVuSans.ttf", "dejavu/DejaVuSans-Bold.ttf", "dejavu/DejaVuSerif.ttf",
              "dejavu/DejaVuSansCondensed.ttf", "dejavu/DejaVuSerif-Bold.ttf"]
JUDGE_FONTS = [
    "dejavu/DejaVuSans-Bold.ttf", "dejavu/DejaVuSans-BoldOblique.ttf", "dejavu/DejaVuSans-ExtraLight.ttf",
    "dejavu/DejaVuSans-Oblique.ttf", "dejavu/DejaVuSans.ttf", "dejavu/DejaVuSansCondensed-Bold.ttf",
    "dejavu/DejaVuSansCondensed-BoldOblique.ttf", "dejavu/DejaVuSansCondensed-Oblique.ttf",
    "dejavu/DejaVuSansCondensed.ttf", "dejavu/DejaVuSansMono-Bold.ttf",
    "dejavu/DejaVuSansMono-BoldOblique.ttf", "dejavu/DejaVuSansMono-Oblique.ttf", "dejavu/DejaVuSansMono.ttf",
    "dejavu/DejaVuSerif-Bold.ttf", "dejavu/DejaVuSerif-BoldItalic.ttf", "dejavu/DejaVuSerif-Italic.ttf",
    "dejavu/DejaVuSerif.ttf", "dejavu/DejaVuSerifCondensed-Bold.ttf",
    "dejavu/DejaVuSerifCondensed-BoldItalic.ttf", "dejavu/DejaVuSerifCondensed-Italic.ttf",
    "dejavu/DejaVuSerifCondensed.ttf", "wqy/wqy-microhei.ttc"]

WORDS = {
    "tune": """harbour warehouse lease market opens nine library keeps every recording meeting notes spring
        term tickets door second speaker explains plan press start continue live third floor total frames
        welcome back studio chapter quiet room rain expected later today breaking news coast quarterly
        results thank watching north bridge closed until interview head chef next stop central station
        lights camera action old town walking tour keep ready summer sale ends sunday morning lake""".split(),
    "judge": """camera rocket summer near velvet harvest garden garage forest bakery open daily music festival
        river stone candle winter orange pepper silver hammer window ladder copper lantern meadow island
        valley shadow thunder marble basket feather mirror pocket ticket engine signal planet orbit tower
        museum gallery concert poster market village bridge harbor cinema travel coffee bread honey""".split(),
}
CHINESE = {
    "tune": ["欢迎来到图书馆", "今天天气很好", "港口仓库租赁", "市场九点开门", "感谢您的收看", "下一站中央车站",
             "新闻马上开始", "第七章安静的房间", "会议记录已经保存", "北桥五月前关闭"],
    "judge": ["夏季音乐节", "面包店每天营业", "花园里的秋天", "请保管好您的车票", "明天上午有小雨", "博物馆周一闭馆",
              "欢迎收看晚间新闻", "火车即将进站", "山谷里的小村庄", "咖啡和面包"],
}
CHINESE["opposite"] = ["会议记录已经保存", "图书馆每天开放", "请保管好您的车票", "欢迎收看晚间新闻", "山谷里的小村庄"]
# Words the opposite set draws among the kinds of text a word-gap rule must
# leave whole: narrow letters side by side and double letters.
WORDS["opposite"] = """wallet lobby illicit fill all million little follow billing really tall mill hill
    pillow allow jelly ill will skill filling""".split()
# Lines of punctuation and of Chinese beside Latin words and codes, where a
# space stands after , : ; . ) ] ! ? and before ( [, and between the scripts:
# "mixed" is the set the word-gap rule's punctuation and script boundaries
# were chosen on, "mixed-judge" (other seeds, words, codes and faces) never
# tuned on.
MIXED = {
    "mixed": {
        "words": """price total ticket room door floor gate hall desk seat order stage""".split(),
        "labels": ["Price", "Total", "Room", "Gate", "Desk", "Note"],
        "notes": [("incl.", "tax"), ("approx.", "cost"), ("excl.", "fees"), ("est.", "time")],
        "zh": ["航班", "登机口", "会议室", "出口", "站台", "票价", "房间", "座位"],
        "codes": ["CA1107", "B8", "MU5137", "A12", "G7", "K3021"],
        "words_zh": ["Room", "Gate", "Exit", "Hall", "Desk"],
        "users": ["anna.berg", "lars.olsen", "info"],
    },
    "mixed-judge": {
        "words": """coffee bread lamp river shop menu album track card film guide map""".split(),
        "labels": ["Cost", "Amount", "Track", "Card", "Menu", "Shop"],
        "notes": [("approx.", "weight"), ("incl.", "service"), ("ca.", "length"), ("excl.", "delivery")],
        "zh": ["车次", "检票口", "展厅", "入口", "停车场", "价格", "包厢", "候车室"],
        "codes": ["G1234", "D7", "HU7801", "C15", "T2", "Z4088"],
        "words_zh": ["Track", "Level", "Zone", "Shop", "Hall"],
        "users": ["mia.holm", "sales", "kai.berg"],
    },
}
SEEDS = {"tune": 98, "judge": 5077, "opposite": 31337, "mixed": 4242, "mixed-judge": 9191}
READ_SIZES = [12, 13, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 46, 52, 58, 64, 72, 80]
PICTURE_FRAMES = [(1280, 720), (1920, 1080), (960, 540), (1080, 1350), (800, 600)]
# (width, height, H.264 bitrate) as videos are usually made.
VIDEO_FRAMES = [(1920, 1080, "5M"), (1280, 720, "2500k"), (854, 480, "1200k"), (640, 360, "700k")]
# (background, text, outline): light on dark and dark on light.
COLOURS = [
    ((0, 0, 0), (255, 255, 255), None), ((20, 30, 70), (255, 255, 255), None),
    ((40, 50, 60), (255, 230, 80), None), ((90, 110, 90), (255, 255, 255), (0, 0, 0)),
    ((150, 120, 100), (255, 255, 255), (0, 0, 0)),
    ((255, 255, 255), (0, 0, 0), None), ((240, 232, 208), (20, 20, 60), None),
    ((200, 210, 225), (40, 10, 10), None),
]
KEYFRAME_WIDTH = 640


def latin_fonts(which):
    faces = [FONTS + f for f in (TUNE_FONTS if which in ("tune", "mixed") else JUDGE_FONTS)]
    missing = [f for f in faces if not os.path.isfile(f)]
    if missing:
        sys.exit("make-text-pictures.py: faces missing (scripts/install-deps.sh installs them): " + " ".join(missing))
    return faces


def opposite_line(rnd):
    """A line of text that has no space inside any of its words: digit groups,
    identifiers with underscores, narrow letters, e-mail addresses, URLs,
    times and dates."""
    words = WORDS["opposite"]
    user = rnd.choice(["anna.berg", "j_smith", "info", "lill.oll"])
    kinds = [
        lambda: "Invoice number %d" % rnd.randrange(10000, 100000),
        lambda: " ".join(str(rnd.randrange(1000, 10000)) for _ in range(rnd.randrange(1, 4))),
        lambda: "%s_%s(%s)" % (rnd.choice(["compute", "load", "fill"]), rnd.choice(["total", "all", "items"]),
                               rnd.choice(["items", "rows", "x"])),
        lambda: "user_id %s" % rnd.choice(["max_value", "file_name", "total_count"]),
        lambda: " ".join(rnd.choice(words).capitalize() if k == 0 else rnd.choice(words)
                         for k in range(rnd.randrange(2, 5))),
        lambda: "%s@example.com" % user,
        lambda: "https://example.com/%s" % rnd.choice(["shop/items", "a_b/c", "help"]),
        lambda: "%02d:%02d" % (rnd.randrange(24), rnd.randrange(60)),
        lambda: "%04d-%02d-%02d" % (rnd.randrange(1990, 2031), rnd.randrange(1, 13), rnd.randrange(1, 29)),
        lambda: "%02d/%02d/%04d" % (rnd.randrange(1, 29), rnd.randrange(1, 13), rnd.randrange(1990, 2031)),
    ]
    return rnd.choice(kinds)()


def mixed_line(rnd, which, chinese):
    """A line of punctuation among words and numbers or, when `chinese`, of
    Chinese with Latin words and codes between its words."""
    m = MIXED[which]
    w = lambda: rnd.choice(m["words"])
    num = lambda: str(rnd.randrange(2, 500))
    latin = [
        lambda: "%s: $%d.%02d (%s %s)" % ((rnd.choice(m["labels"]), rnd.randrange(2, 100), rnd.randrange(100))
                                         + rnd.choice(m["notes"])),
        lambda: "Contact: %s@example.com" % rnd.choice(m["users"]),
        lambda: "%s, %s and %s." % (w().capitalize(), w(), w()),
        lambda: "%s (%s) %s %s" % (w().capitalize(), w(), w(), num()),
        lambda: "%s: %s; %s: %s" % (rnd.choice(m["labels"]), num(), rnd.choice(m["labels"]).lower(), num()),
        lambda: "[%s] %s %s" % (w().capitalize(), w(), w()),
        lambda: "Opens %02d:%02d, closes %02d:%02d." % (rnd.randrange(6, 12), rnd.randrange(0, 60, 15),
                                                      rnd.randrange(17, 24), rnd.randrange(0, 60, 15)),
        lambda: "%s %s - %s %s" % (w().capitalize(), num(), w(), w()),
        lambda: "%s! %s? %s." % (w().capitalize(), w().capitalize(), w().capitalize()),
    ]
    zh = [
        lambda: "%s %s" % (rnd.choice(m["zh"]), rnd.choice(m["codes"])),
        lambda: "%s %s %s %s" % (rnd.choice(m["zh"]), rnd.choice(m["codes"]), rnd.choice(m["zh"]),
                                 rnd.choice(m["codes"])),
        lambda: "%s %s %s" % (rnd.choice(m["zh"]), rnd.choice(m["words_zh"]), num()),
        lambda: "%s %s" % (rnd.choice(m["words_zh"]), rnd.choice(m["zh"])),
    ]
    return rnd.choice(zh if chinese else latin)()


def english_line(rnd, which):
    if which == "opposite":
        return opposite_line(rnd)
    words = WORDS[which]
    kind = rnd.randrange(6)
    if kind == 0:  # digit groups
        return " ".join(str(rnd.randrange(1000, 10000)) for _ in range(rnd.randrange(2, 4)))
    count = rnd.randrange(2, 7)
    picked = [rnd.choice(words) for _ in range(count)]
    if kind == 1:
        picked = [w.upper() for w in picked]
    elif kind == 2:
        picked = [w.capitalize() for w in picked]
    else:
        picked[0] = picked[0].capitalize()
    if kind == 3:
        picked.insert(rnd.randrange(1, len(picked) + 1), str(rnd.randrange(2, 2100)))
    return " ".join(picked)


def background_image(rnd, size, colour, noisy):
    width, height = size
    image = Image.new("RGB", size, colour)
    pen = ImageDraw.Draw(image)
    dark = sum(colour) < 384
    for y in range(0, height, 4):
        shade = int(12 * y / height)
        fill = tuple(max(0, min(255, c + (shade if dark else -shade))) for c in colour)
        pen.rectangle([0, y, width, y + 3], fill=fill)
    if noisy:
        # Soft blobs and grain, as a filmed scene behind a caption has.
        for _ in range(40):
            x, y = rnd.randrange(width), rnd.randrange(height)
            r = rnd.randrange(width // 30 + 4, width // 6 + 8)
            shift = rnd.randrange(-60, 61)
            pen.ellipse([x - r, y - r, x + r, y + r],
                        fill=tuple(max(0, min(255, c + shift)) for c in colour))
        image = image.filter(ImageFilter.GaussianBlur(radius=max(2, width // 200)))
        grain = Image.effect_noise(size, 24).convert("RGB")
        image = Image.blend(image, grain, 0.12)
    return image


def draw(image, lines, font, colour, centre):
    width, height = image.size
    _, ink, outline = colour
    pen = ImageDraw.Draw(image)
    step = font.size * 1.35
    top = centre * height - step * (len(lines) - 1) / 2
    for k, line in enumerate(lines):
        extra = {"stroke_width": max(1, font.size // 16), "stroke_fill": outline} if outline else {}
        pen.text((width / 2, top + k * step), line, font=font, fill=ink, anchor="mm", **extra)
    return top - font.size * 0.75, top + step * (len(lines) - 1) + font.size * 0.75


def encode(still, path, bitrate):
    # One encoder thread: with more, what the encoder makes follows the
    # machine's number of cores, and so would the keyframes read.
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-loop", "1", "-framerate", "25", "-t", "2", "-i", still,
                    "-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-b:v", bitrate, "-pix_fmt",
                    "yuv420p", path],
                   check=True)
    os.remove(still)


def main():
    folder, which = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(SEEDS[which])
    fonts = latin_fonts(which)
    cases = []
    mixed = which in MIXED
    for i in range(64 if mixed else 96):
        video = i % 2 == 1
        chinese = i % 4 in (1, 2) if mixed else i % 6 in (4, 5)
        font_path = rnd.choice(CHINESE_FONTS if chinese else fonts)
        if video:
            width, height, bitrate = VIDEO_FRAMES[rnd.randrange(len(VIDEO_FRAMES))]
        else:
            width, height = PICTURE_FRAMES[rnd.randrange(len(PICTURE_FRAMES))]
        scale = max(1.0, width / KEYFRAME_WIDTH) if video else 1.0
        place = ["bottom", "bottom", "bottom", "top", "middle"][rnd.randrange(5)]
        centre = {"bottom": rnd.uniform(0.80, 0.90), "top": rnd.uniform(0.08, 0.2),
                  "middle": rnd.uniform(0.42, 0.58)}[place]
        colour = COLOURS[rnd.randrange(len(COLOURS))]
        noisy = rnd.random() < (0.3 if which in ("tune", "mixed") else 0.5)
        count = 2 if rnd.random() < 0.25 else 1
        for _ in range(20):
            read_px = rnd.choice(READ_SIZES)
            font = ImageFont.truetype(font_path, round(read_px * scale))
            if mixed:
                lines = [mixed_line(rnd, which, chinese) for _ in range(count)]
            else:
                lines = [rnd.choice(CHINESE[which]) if chinese else english_line(rnd, which) for _ in range(count)]
            if len(set(lines)) == len(lines) and all(font.getlength(t) <= 0.9 * width for t in lines):
                break
        else:
            continue
        # Every line lies wholly in the frame: two lines of large print near
        # the top or the bottom would run off it.
        reach = (font.size * 1.35 * (len(lines) - 1) / 2 + font.size * 0.75) / height
        centre = min(max(centre, reach), 1.0 - reach)
        image = background_image(rnd, (width, height), colour[0], noisy)
        top_edge, bottom_edge = draw(image, lines, font, colour, centre)
        if video:
            name = "video-%02d.mp4" % i
            still = os.path.join(folder, name + ".png")
            image.save(still)
            encode(still, os.path.join(folder, name), bitrate)
        else:
            name = "text-%02d.%s" % (i, "jpg" if i % 4 == 0 else "png")
            if name.endswith(".jpg"):
                image.save(os.path.join(folder, name), quality=88)
            else:
                image.save(os.path.join(folder, name))
        cases.append({
            "file": name, "kind": "video" if video else "picture", "lines": lines, "lang": "zh" if chinese else "en",
            "band": top_edge >= 0.65 * height and bottom_edge <= height, "font": os.path.basename(font_path),
            "read_px": read_px, "width": width, "height": height, "noisy": noisy,
        })
    with open(os.path.join(folder, "manifest.json.part"), "w", encoding="utf-8") as out:
        json.dump(cases, out, ensure_ascii=False, indent=1)
    os.replace(os.path.join(folder, "manifest.json.part"), os.path.join(folder, "manifest.json"))


if __name__ == "__main__":
    main()
