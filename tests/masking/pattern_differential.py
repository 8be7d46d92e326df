#!/usr/bin/env python3
"""Differential check of the recogniser patterns: the patterns as the system defines them (Unicode
\\w, \\b, look-ahead where a guard must not consume), run with Python's `regex` module, against the
rewritten patterns of the C++ recognisers (pattern_dump). Random texts from a fixed seed, built
from the pieces the patterns care about. Exits 0 when every span list agrees. Without the `regex`
module (Debian's python3-regex, installed by scripts/setup) it skips (77), except when the
environment variable CI is set (to anything but "", "0" or "false"): there it fails.

    pattern_differential.py <pattern_dump executable> [count]
"""
import os
import random
import subprocess
import sys

try:
    import regex
except ImportError:
    if os.environ.get("CI", "").lower() not in ("", "0", "false"):
        print(f"python module 'regex' missing for {sys.executable} under CI: install python3-regex (scripts/setup)")
        sys.exit(1)
    print(f"python module 'regex' missing for {sys.executable}: skipped")
    sys.exit(77)


def turkish_lower(c):
    return {"I": "ı", "İ": "i"}.get(c, c.lower())


def ci(word):
    out = ""
    for c in word:
        up = {"ı": "I", "i": "İ"}.get(c, c.upper()[0])
        lo = turkish_lower(c)
        if len(lo) == 1 and not lo.startswith(up):
            out += "[" + regex.escape(up) + regex.escape(lo) + "]"
        else:
            out += c if c == " " else regex.escape(c)
    return out


GAP = r"(?:[ \t]+|[ \t]*\r?\n[ \t]*)"
STREETS = ["caddesi", "caddesinde", "cadde", "cad", "sokağı", "sokakta", "sokak", "sok", "sk", "bulvarı",
           "bulvar", "bulv", "mahallesi", "mahalle", "mah", "meydanı", "sitesi", "apartmanı", "yolu", "küme evleri"]
ROLES = ["Av.", "Avukat", "Sayın", "Dr.", "Prof.", "Doç.", "Hâkim", "Hakim", "Savcı", "Bay", "Bayan", "Müvekkilim",
         "Müvekkil", "Davacı", "Davalı", "Sanık", "Müşteki", "Mağdur", "Tanık", "Borçlu", "Alacaklı", "Vekili",
         "Vekil", "Arabulucu", "Bilirkişi", "Mirasçı", "Varis", "İşveren", "İşçi"]
roles_sorted = sorted(ROLES, key=lambda w: -len(w))  # stable


def alt(*words):
    return "|".join(ci(w) for w in words)


DATE = r"((?:[0-3]?[0-9])[./-](?:[01]?[0-9])[./-](?:19|20)[0-9]{2})"
# name: (pattern, value group, resume at: "match" as the engine does, "value" where the scan resumes
# after the value so that the characters consumed after it stay available)
PATTERNS = {
    "tckn": (r"\b[1-9][0-9]{10}\b", 0, "match"),
    "vkn": (r"\b[0-9]{10}\b", 0, "match"),
    "tckn_grouped": (r"[0-9][0-9 .\-]{9,22}[0-9]", 0, "match"),
    "iban_cued": (r"\b[A-Z]{2}[0-9]{2}[0-9A-Z ]{10,32}[0-9A-Z]\b", 0, "match"),
    "iban_start": (r"\b[A-Z]{2}[0-9]{2}", 0, "match"),
    "card": (r"\b[0-9](?:[ \-]?[0-9]){12,18}\b", 0, "match"),
    "plate": (r"(?:^|[^0-9A-Za-z])((?:0[1-9]|[1-7][0-9]|8[01])[ ]?[A-Z]{1,3}[ ]?[0-9]{2,5})(?:$|[^0-9A-Za-z])", 1,
              "value"),
    "phone": (r"(?:^|[^0-9A-Za-z+])((?:\+[ ]?90|0090|0)[ .\-]?\(?[ ]?[2-5][0-9]{2}[ ]?\)?[ .\-]?[0-9]{3}[ .\-]?"
              r"[0-9]{2}[ .\-]?[0-9]{2})(?:[^0-9]|$)", 1, "value"),
    "email": (r"[\w._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,24}", 0, "match"),
    "case_cued": ("(?:" + alt("esas", "karar", "dosya") + ")[ ]*(?:" + alt("numarası", "no", "nu") +
                  r")?[ ]*[:.]?[ ]*((?:19|20)[0-9]{2}[ ]?/[ ]?[0-9]{1,6})", 1, "match"),
    "case_suffixed": (r"\b((?:19|20)[0-9]{2}[ ]?/[ ]?[0-9]{1,6})[ ]*(?:[EK]\.|" + alt("esas", "karar") + ")", 1,
                      "match"),
    "case_bare": (r"\b(?:19|20)[0-9]{2}/[0-9]{1,6}\b", 0, "match"),
    "court": (r"(?:(?:[0-9]{1,3}\.|" + ci("ve") + r"|\p{Lu}\w*)" + GAP + "){1,6}(?:" + ci("mahkeme") + r"\w*|" +
              alt("müdürlüğü") + "|" + alt("başsavcılığı") + "|" + alt("başkanlığı") + ")", 0, "match"),
    "address": (r"(?:(?:[0-9]{1,4}\.|\p{Lu}\w*)[ ]){1,4}(?:" + "|".join(ci(s) for s in STREETS) +
                r")\b\.?(?:[ ,]*(?:" + ci("no") + r")[:. ]*[0-9]+(?:[ ]?/[ ]?[0-9]+)?)?(?:[ ,]*(?:" +
                alt("daire") + "|" + alt("kat") + "|" + alt("blok") +
                r"|[DK])[:. ]*[0-9]{1,4}\p{Lu}?)*(?:[ ,]+\p{Lu}\w*[ ]?/[ ]?\p{Lu}\w*)?", 0, "match"),
    "dob_cued": ("(?:" + alt("doğum tarihi", "d.t.") + ")[ ]*:?[ ]*" + DATE, 1, "match"),
    "dob_suffix": (DATE + "[ ]*" + ci("doğum"), 1, "match"),
    # The legal form "a ş" without its last full stop must be followed by a non-word character.
    "org": (r"(?:(?:" + ci("ve") + r"|\p{Lu}[\w.]*)" + GAP + "){1,8}(?:" + ci("a") + r"\.?[ ]?" + ci("ş") +
            r"(?:\.|(?=\W|$))|" + ci("ltd") + r"\.[ ]?" + ci("şti") + r"\.?|" + ci("limited") + "[ ]" +
            ci("şirketi") + "|" + ci("anonim") + "[ ]" + ci("şirketi") + ")", 0, "match"),
    "role": (r"(?:^|[^\w])(?:" + "|".join(ci(r) for r in roles_sorted) +
             r")(?:[ \t]*:)?[ \t]+((?:\p{Lu}\w*)(?:[ \t]+\p{Lu}\w*){0,3})", 1, "value"),
    "run": (r"\p{Lu}\w*(?:" + GAP + r"\p{Lu}\w*){0,4}", 0, "match"),
    "word": (r"\p{Lu}\w*", 0, "match"),
}
COMPILED = {k: (regex.compile(p), g, r) for k, (p, g, r) in PATTERNS.items()}


def byte_offsets(text):
    offs = [0]
    for c in text:
        offs.append(offs[-1] + len(c.encode("utf-8")))
    return offs


def reference(text):
    offs = byte_offsets(text)
    lines = []
    for name, (pat, group, resume) in COMPILED.items():
        pos = 0
        while pos <= len(text):
            m = pat.search(text, pos)
            if not m:
                break
            if m.start(group) >= 0:
                lines.append(f"{name} {offs[m.start(group)]} {offs[m.end(group)]}")
            nxt = m.end(group) if resume == "value" and m.start(group) >= 0 else m.end()
            if nxt <= pos:
                if m.end() <= pos:
                    pos += 1
                    continue
                nxt = m.end()
            pos = nxt
    return lines


PIECES = [
    "12345678950", "10000000146", "9876543217", "0532 123 45 67", "+90 (212) 555-12-34", "05321234567", "0090",
    "TR33 0006 1005 1978 6457 8413 26", "TR330006100519786457841326", "DE89", "4111 1111 1111 1111",
    "4111-1111-1111-1111", "34 ABC 123", "06AB1234", "34 QW 12", "2023/145", "2023 / 7", "E.", "K.", "Esas No:",
    "KARAR", "dosya", "doğum tarihi", "D.T.", "doğumlu", "01.02.1990", "1/2/1990", "Mahkemesi", "3.", "Asliye",
    "Müdürlüğü", "BAŞSAVCILIĞI", "Atatürk", "Caddesi", "Caddesinde", "CADDESI", "CADDESİ", "Sok.", "Sokak", "sk",
    "No:", "12/3", "Daire", "5", "Kat", "Blok", "D", "K", "Kadıköy", "/", "İstanbul", "Ltd.", "Ltd", "Şti.", "Şti",
    "A.Ş.", "A Ş", "AŞ", "aş", "aşağıda", "ve", "Limited", "Şirketi", "Anonim", "Av.", "Avukat", "Sayın", "Bay",
    "Müvekkilim", "Davacı:", "Mehmet", "Ayşe", "Şükrü", "Çelik", "Gülşen", "Kızılay", "İBRAHİM", "IBRAHIM", "Su",
    "Üniversitesi", "ayşe.kaya@ornek.com", "ali@x.co", "gülşen@", "ş", "ç", "ü", "ı", "İ", "I", "x", "9", "0",
    "\u00a0", ",", ".", ":", "'", "(", ")", "-", "_", "\u200d", "Ⓐ", "é",
]
SEPARATORS = [" ", " ", " ", "", "\n", "\t", "  ", "\u00a0", ", ", "\n\n", " \n "]


def random_text(rng):
    parts = []
    for _ in range(rng.randint(1, 14)):
        parts.append(rng.choice(PIECES))
        parts.append(rng.choice(SEPARATORS))
    return "".join(parts)


def main():
    exe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rng = random.Random(20240611)
    texts = [random_text(rng) for _ in range(count)]
    out = subprocess.run([exe], input="\0".join(texts).encode("utf-8"), capture_output=True, check=True).stdout
    blocks = out.decode("utf-8").split("--\n")
    failures = 0
    for text, block in zip(texts, blocks):
        got = [l for l in block.split("\n") if l]
        want = reference(text)
        if got != want:
            failures += 1
            if failures <= 10:
                print("MISMATCH for", repr(text))
                print("  rewritten:", sorted(set(got) - set(want)))
                print("  reference:", sorted(set(want) - set(got)))
    print(f"{count} texts, {failures} mismatches")
    sys.exit(1 if failures else 0)


main()
