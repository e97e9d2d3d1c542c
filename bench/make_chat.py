#!/usr/bin/env python3
"""Writes the benchmark chat replay: JSON lines, one chat message each, in time order over
about ten hours, with an id, a time stamp, "content_offset_seconds", a commenter and a message
body (some with accents, emoji and escaped quotes). Prints the path; reuses an existing file.

    bench/make_chat.py [MESSAGES] [OUT_DIR]      (default 1000000 messages, about 250 MB)
"""
import json
import os
import random
import sys

messages = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "data")
os.makedirs(out_dir, exist_ok=True)
out = os.path.join(out_dir, f"chat_{messages}.json")
if os.path.exists(out) and os.path.getsize(out) > 0:
    print(out)
    sys.exit(0)

rng = random.Random(20240521)
words = ("lets go", "pog", "no way", "that was insane", "gg", "what", "clip it", "LUL",
         "KEKW", "he's cracked", "nice shot", "rip", "W", "L", "chat is this real",
         "first time here", "hello from France", "café crème", "trop fort 😂", "🔥🔥🔥",
         "he said \"easy\"", "back\\slash", "¿qué pasó?", "ナイス", "monkaS", "let him cook")
names = [f"viewer_{i:05d}" for i in range(20000)]
colors = ("#FF0000", "#1E90FF", "#9ACD32", "#FF69B4", "#DAA520", "#00FF7F", None)

duration = 10 * 3600.0
tmp = out + ".tmp"
with open(tmp, "w", encoding="utf-8", newline="\n") as f:
    t = 0.0
    step = duration / messages
    for i in range(messages):
        t += rng.expovariate(1.0 / step)
        who = rng.randrange(len(names))
        name = names[who]
        body = " ".join(rng.choice(words) for _ in range(rng.randint(1, 3)))
        line = {
            "_id": f"{rng.getrandbits(64):016x}",
            "created_at": f"2024-05-21T{int(t // 3600) % 24:02d}:{int(t // 60) % 60:02d}:"
                          f"{t % 60:06.3f}Z",
            "content_offset_seconds": round(t, 3),
            "commenter": {"_id": str(10_000_000 + who), "display_name": name.title(),
                          "name": name},
            "message": {"body": body, "user_color": rng.choice(colors)},
        }
        f.write(json.dumps(line, ensure_ascii=False))
        f.write("\n")
os.replace(tmp, out)
print(out)
