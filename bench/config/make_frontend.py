#!/usr/bin/env python3
"""Writes a synthetic front end shaped like a real one: an index.html with an inline script, 941 script
files, one worker module, 11 style sheets, 60 fonts and 2 images under assets/ (names with an 8-character
content hash). Scripts and style sheets are pseudo-code text; fonts and images are random bytes."""
import hashlib, os, random, sys

out = sys.argv[1]
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 7
rng = random.Random(seed)
os.makedirs(os.path.join(out, "assets"), exist_ok=True)

words = ["const", "let", "function", "return", "if", "else", "for", "while", "new", "this", "await",
         "async", "import", "export", "from", "null", "true", "false", "=>", "===", "!==", "&&", "||"]
idents = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$") for _ in range(rng.randint(2, 12)))
          for _ in range(4000)]

def code(size):
    parts, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) if rng.random() < 0.35 else rng.choice(idents)
                        for _ in range(rng.randint(3, 14)))
        line += rng.choice([";", "{", "}", "(", ")", ",", "];"]) + "\n"
        parts.append(line); n += len(line)
    return "".join(parts)[:size].encode()

def name(stem, data, ext):
    h = hashlib.sha256(data).hexdigest()[:8]
    return f"{stem}-{h}.{ext}"

def put(rel, data):
    with open(os.path.join(out, rel), "wb") as f:
        f.write(data)

for i in range(941):
    size = int(rng.lognormvariate(8.8, 1.1))  # a few kB typical, some large chunks
    data = code(min(max(size, 200), 1_500_000))
    put("assets/" + name(f"chunk{i}", data, "js"), data)
worker = code(900_000)
put("assets/" + name("pdf.worker", worker, "mjs"), worker)
for i in range(11):
    data = code(rng.randint(2_000, 120_000))
    put("assets/" + name(f"style{i}", data, "css"), data)
for i, ext in enumerate(["woff2"] * 22 + ["woff"] * 18 + ["ttf"] * 20):
    data = rng.randbytes(rng.randint(15_000, 90_000))
    put("assets/" + name(f"font{i}", data, ext), data)
for i in range(2):
    data = rng.randbytes(550_000 if i == 0 else 120_000)
    put("assets/" + name(f"image{i}", data, "webp"), data)
put("index.html", b"<!doctype html><html><head><script>document.documentElement.dataset.t='x'</script>"
    b"<script type=module src=/assets/app.js></script></head><body></body></html>")
