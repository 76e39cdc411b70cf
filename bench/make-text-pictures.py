#!/usr/bin/env python3
"""Draws the pictures of text that bench_ocr_text reads, and their manifest.

Usage: make-text-pictures.py FOLDER

Writes FOLDER/manifest.json (a list of {"file", "lines", "lang", "band", "font",
"size", "width", "height"}) and the pictures it names. The set is the same on
every run: English in DejaVu faces and Chinese in WenQuanYi Micro Hei, 18 to 72
pixels, at the top, in the middle and near the bottom, light on dark and dark on
light, some with an outline as subtitles have, one or two lines. "band" says
whether every line lies in the bottom 35 percent of the picture, the band a
video frame is read in.
"""
import json
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

DEJAVU = "/usr/share/fonts/truetype/dejavu/"
ENGLISH_FONTS = [
    "DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf",
    "DejaVuSansMono.ttf", "DejaVuSansCondensed.ttf", "DejaVuSans-Oblique.ttf", "DejaVuSerifCondensed.ttf",
]
CHINESE_FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"

ENGLISH = [
    "Harbour warehouse lease", "Part four: the harbour", "Market opens at nine",
    "The library keeps every recording", "Meeting notes for the spring term", "Tickets 12.50 at the door",
    "Second speaker explains the plan", "Press START to continue", "Live from the third floor",
    "Total 4,096 frames analysed", "Welcome back to the studio", "Chapter 7: the quiet room",
    "Rain expected later today", "Breaking news from the coast", "Quarterly results are in",
    "Thank you for watching", "North bridge closed until May", "Interview with the head chef",
    "Next stop Central Station", "Lights, camera, action", "Old town walking tour",
    "Keep your tickets ready", "Summer sale ends Sunday", "A quiet morning by the lake",
]
CHINESE = [
    "欢迎来到图书馆", "今天天气很好", "港口仓库租赁", "市场九点开门", "感谢您的收看", "下一站中央车站",
    "新闻马上开始", "第七章安静的房间", "会议记录已经保存", "北桥五月前关闭",
]
SIZES = [18, 20, 22, 24, 28, 32, 36, 40, 46, 52, 58, 64, 72]
FRAMES = [(1280, 720), (1280, 720), (1920, 1080), (960, 540), (1080, 1350)]
# (background, text, outline): light on dark and dark on light.
COLOURS = [
    ((0, 0, 0), (255, 255, 255), None), ((20, 30, 70), (255, 255, 255), None),
    ((40, 50, 60), (255, 230, 80), None), ((90, 110, 90), (255, 255, 255), (0, 0, 0)),
    ((255, 255, 255), (0, 0, 0), None), ((240, 232, 208), (20, 20, 60), None),
    ((200, 210, 225), (40, 10, 10), None),
]


def fits(font, text, width):
    return font.getlength(text) <= 0.9 * width


def draw(path, size, lines, font, colour, centre):
    width, height = size
    background, ink, outline = colour
    image = Image.new("RGB", size, background)
    pen = ImageDraw.Draw(image)
    # A gentle gradient, so the background is not one flat colour.
    for y in range(0, height, 4):
        shade = int(12 * y / height)
        fill = tuple(max(0, min(255, c + (shade if sum(background) < 384 else -shade))) for c in background)
        pen.rectangle([0, y, width, y + 3], fill=fill)
    step = font.size * 1.35
    top = centre * height - step * (len(lines) - 1) / 2
    for k, line in enumerate(lines):
        y = top + k * step
        extra = {"stroke_width": max(1, font.size // 16), "stroke_fill": outline} if outline else {}
        pen.text((width / 2, y), line, font=font, fill=ink, anchor="mm", **extra)
    bottom_edge = top + step * (len(lines) - 1) + font.size * 0.75
    top_edge = top - font.size * 0.75
    if path.endswith(".jpg"):
        image.save(path, quality=88)
    else:
        image.save(path)
    return top_edge, bottom_edge


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(98)
    cases = []
    for i in range(84):
        chinese = i % 6 == 5
        font_path = CHINESE_FONT if chinese else DEJAVU + ENGLISH_FONTS[rnd.randrange(len(ENGLISH_FONTS))]
        size = SIZES[rnd.randrange(len(SIZES))]
        frame = FRAMES[rnd.randrange(len(FRAMES))]
        place = ["bottom", "bottom", "bottom", "bottom", "top", "middle"][rnd.randrange(6)]
        centre = {"bottom": rnd.uniform(0.80, 0.90), "top": rnd.uniform(0.08, 0.2),
                  "middle": rnd.uniform(0.42, 0.58)}[place]
        colour = COLOURS[rnd.randrange(len(COLOURS))]
        count = 2 if rnd.random() < 0.25 else 1
        font = ImageFont.truetype(font_path, size)
        pool = CHINESE if chinese else ENGLISH
        lines = []
        while len(lines) < count:
            text = pool[rnd.randrange(len(pool))]
            if text not in lines and fits(font, text, frame[0]):
                lines.append(text)
            elif not any(fits(font, t, frame[0]) for t in pool if t not in lines):
                break
        if not lines:
            continue
        name = "text-%02d.%s" % (i, "jpg" if i % 2 == 0 else "png")
        top_edge, bottom_edge = draw(os.path.join(folder, name), frame, lines, font, colour, centre)
        cases.append({
            "file": name, "lines": lines, "lang": "zh" if chinese else "en",
            "band": top_edge >= 0.65 * frame[1] and bottom_edge <= frame[1],
            "font": os.path.basename(font_path), "size": size, "width": frame[0], "height": frame[1],
        })
    with open(os.path.join(folder, "manifest.json.part"), "w", encoding="utf-8") as out:
        json.dump(cases, out, ensure_ascii=False, indent=1)
    os.replace(os.path.join(folder, "manifest.json.part"), os.path.join(folder, "manifest.json"))


if __name__ == "__main__":
    main()
