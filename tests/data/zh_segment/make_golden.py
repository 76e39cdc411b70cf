#!/usr/bin/python3
"""Writes the segmenter fixture (lines.txt) and the expected cuts
(golden.jsonl) with Debian's python3-jieba. Run once by hand; both files are
committed and the tests compare against them:

    /usr/bin/python3 tests/data/zh_segment/make_golden.py
"""
import json
import os
import random

import jieba

HERE = os.path.dirname(os.path.abspath(__file__))

# Unicode White_Space: the blank characters the engine trims.
WHITE = "".join(map(chr, [9, 10, 11, 12, 13, 32, 133, 160, 5760, *range(8192, 8203), 8232, 8233, 8239, 8287, 12288]))
CJK = [(0x3000, 0x303F), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0xFF00, 0xFFEF)]

FRAGMENTS = [
    "你好世界", "我来到北京清华大学", "他来到了网易杭研大厦", "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    "今天下午三点开会", "我们讨论一下第二季度的销售数据", "这个项目的预算大概是五十万元", "请把会议纪要发给大家",
    "明天早上九点半在三号会议室见", "产品经理说需求还没有确定", "客户希望我们下周五之前交付", "这段视频是去年夏天在杭州拍的",
    "西湖边上的风景非常美", "孩子们在公园里放风筝", "妈妈做的红烧肉特别好吃", "周末我们一起去爬山吧",
    "深度学习模型需要大量的训练数据", "语音识别的准确率提高到了百分之九十五", "人工智能正在改变我们的生活",
    "服务器在凌晨两点重启了", "数据库迁移已经完成", "请检查一下日志文件", "这个接口的响应时间太长了",
    "上海浦东新区陆家嘴金融贸易区", "广州塔又叫小蛮腰", "长江是中国最长的河流", "黄河流域的生态保护",
    "李白是唐代著名的诗人", "床前明月光，疑是地上霜", "举头望明月，低头思故乡", "春眠不觉晓，处处闻啼鸟",
    "王小二和张三丰在武当山练功", "欧阳娜娜参加了音乐节", "司马光砸缸的故事", "诸葛亮草船借箭",
    "我爱北京天安门", "中华人民共和国成立于一九四九年", "研究生命的起源", "结婚的和尚未结婚的",
    "南京市长江大桥", "乒乓球拍卖完了", "他说的确实在理", "这事的确定不下来",
    "工信处女干事每月经过下属科室都要亲口交代二十四口交换机等技术性器件的安装工作",
    "永和服装饰品有限公司", "我们中出了一个叛徒", "吃葡萄不吐葡萄皮", "一行行行行行",
    "臺灣的繁體中文", "香港特別行政區", "電腦軟體開發", "這個問題很複雜",
    "第３季度营收增长１２％", "ＡＢＣ公司的ＣＥＯ", "【重要】请注意查收", "《红楼梦》是四大名著之一",
    "“你好”她说", "什么？！真的吗……", "价格：￥１９９", "时间　地点　人物",
    "㐀㐁㐂是扩展A区的字", "鿐鿑是新加的字", "豈更車是兼容汉字",
    "こんにちは世界", "カタカナとひらがな", "한국어 텍스트", "emoji 😀 表情",
]
LATIN = [
    "hello world", "Meeting at 3pm", "C++ and Python", "AT&T", "iPhone 15 Pro", "50.5%", "v2.0.1",
    "user_name", "e-mail", "#hashtag", "GPT-4", "3.14159", "OK", "WiFi", "USB-C", "x86_64", "R&D",
]
SEPARATORS = [" ", "", "，", "。", "\t", "  ", "\u3000", "\r\n", "、", "；", " - ", "\u00a0"]


def has_cjk(text):
    return any(lo <= ord(c) <= hi for c in text for lo, hi in CJK)


def search_text(text):
    trimmed = text.strip(WHITE)
    if not trimmed:
        return ""
    if not has_cjk(trimmed):
        return trimmed
    kept = []
    for token in jieba.lcut_for_search(trimmed, HMM=True):
        t = token.strip(WHITE)
        if t and has_cjk(t):
            kept.append(t)
    return trimmed + (" " + " ".join(kept) if kept else "")


def make_lines():
    rng = random.Random(20240601)
    lines = list(FRAGMENTS) + list(LATIN)
    while len(lines) < 320:
        parts = [rng.choice(FRAGMENTS if rng.random() < 0.7 else LATIN) for _ in range(rng.randint(2, 4))]
        line = parts[0]
        for p in parts[1:]:
            line += rng.choice(SEPARATORS) + p
        if rng.random() < 0.15:
            line = rng.choice([" ", "\t", "\u3000"]) + line + rng.choice([" ", "\n", "\u3000", ""])
        lines.append(line)
    lines += ["", "   ", "\u3000\u3000", "，", "123", "abc 中"]
    return lines


def main():
    jieba.setLogLevel(60)
    lines = make_lines()
    with open(os.path.join(HERE, "golden.jsonl"), "w", encoding="utf-8") as f:
        for line in lines:
            record = {
                "text": line,
                "cut": jieba.lcut(line, HMM=True),
                "search": jieba.lcut_for_search(line, HMM=True),
                "searchText": search_text(line),
            }
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
