#!/usr/bin/env python3
"""Writes src/unicode/tables.cpp from the Unicode Character Database files of Debian's `unicode-data`
package (/usr/share/unicode). Run by hand when the tables should follow a newer Unicode version; the
build uses the committed output and never runs this script.

White space is not in the tables: the one list is `unicode_white_space_ranges` in src/runtime/utf8.hpp (the
runtime sits below the Unicode module). This script checks that list against PropList.txt and stops when
they differ.

    python3 tools/unicode_gen/gen_unicode_tables.py [/usr/share/unicode] > src/unicode/tables.cpp
"""
import os
import re
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"

# Code points below this get flat tables (flags, lower-case mapping) for a lookup without search.
FLAT_LIMIT = 0x800
FLAG_ALPHABETIC, FLAG_NUMERIC, FLAG_WORD, FLAG_UPPERCASE_LETTER = 1, 2, 8, 16
RUNTIME_WHITE_SPACE = os.path.join(os.path.dirname(__file__), "..", "..", "src", "runtime", "utf8.hpp")


def lines(name):
    with open(os.path.join(UCD, name), encoding="utf-8") as f:
        for raw in f:
            raw = raw.split("#", 1)[0].strip()
            if raw:
                yield [x.strip() for x in raw.split(";")]


def parse_range(field):
    if ".." in field:
        a, b = field.split("..")
        return int(a, 16), int(b, 16)
    v = int(field, 16)
    return v, v


def unicode_data():
    """(code point, general category, simple upper, simple lower) for every assigned code point."""
    rows = []
    first = None
    for f in lines("UnicodeData.txt"):
        cp = int(f[0], 16)
        name, cat = f[1], f[2]
        upper = int(f[12], 16) if f[12] else None
        lower = int(f[13], 16) if f[13] else None
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            for c in range(first, cp + 1):
                rows.append((c, cat, None, None))
            first = None
            continue
        rows.append((cp, cat, upper, lower))
    return rows


def property_set(name, prop):
    out = set()
    for f in lines(name):
        if f[1] == prop:
            a, b = parse_range(f[0])
            out.update(range(a, b + 1))
    return out


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def emit_rows(decl, items, per_line, fmt):
    print(f"{decl} = {{")
    for i in range(0, len(items), per_line):
        print("    " + " ".join(fmt(x) for x in items[i:i + per_line]))
    print("};")


def emit_ranges(name, cps):
    rs = ranges(cps)
    emit_rows(f"const CodeRange {name}[]", rs, 4, lambda r: f"{{0x{r[0]:X}, 0x{r[1]:X}}},")
    print(f"const std::size_t {name}_size = {len(rs)};")
    print()


def check_runtime_white_space(white_space):
    """The runtime's list must be the White_Space property of this Unicode version."""
    with open(RUNTIME_WHITE_SPACE, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"unicode_white_space_ranges\[\] = \{(.*?)\};", text, re.S)
    if not body:
        sys.exit(f"no unicode_white_space_ranges in {RUNTIME_WHITE_SPACE}")
    listed = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"\{0x([0-9A-Fa-f]+), 0x([0-9A-Fa-f]+)\}", body.group(1))]
    wanted = [tuple(r) for r in ranges(white_space)]
    if listed != wanted:
        sys.exit(f"update unicode_white_space_ranges in src/runtime/utf8.hpp to {wanted}")


def main():
    rows = unicode_data()
    cat = {cp: c for cp, c, _, _ in rows}
    alphabetic = property_set("DerivedCoreProperties.txt", "Alphabetic")
    check_runtime_white_space(property_set("PropList.txt", "White_Space"))
    join_control = property_set("PropList.txt", "Join_Control")
    numeric = {cp for cp, c in cat.items() if c in ("Nd", "Nl", "No")}
    uppercase_letter = {cp for cp, c in cat.items() if c == "Lu"}

    # Full case mappings that hold unconditionally (no language or context condition).
    special_upper = {}
    special_lower = {}
    for f in lines("SpecialCasing.txt"):
        if len(f) >= 5 and f[4]:
            continue  # conditional mapping
        cp = int(f[0], 16)
        lo = [int(x, 16) for x in f[1].split()]
        up = [int(x, 16) for x in f[3].split()]
        if up:
            special_upper[cp] = up[0]
        if len(lo) > 1:
            special_lower[cp] = lo
    if any(len(v) > 3 for v in special_lower.values()):
        sys.exit("a full lower-case mapping longer than three characters")

    simple_lower = {cp: lo for cp, _, _, lo in rows if lo is not None and lo != cp}
    lower_map = sorted(simple_lower.items())
    upper_map = {cp: up for cp, _, up, _ in rows if up is not None and up != cp}
    for cp, up in special_upper.items():
        if up != cp:
            upper_map[cp] = up
        elif cp in upper_map:
            del upper_map[cp]

    # The word characters: Alphabetic, marks, decimal digits, connector punctuation, Join_Control.
    word = set(alphabetic) | join_control
    word |= {cp for cp, c in cat.items() if c in ("Mn", "Mc", "Me", "Nd", "Pc")}
    # The regular-expression class spells most of that set by category; these are the rest.
    by_category = {cp for cp, c in cat.items() if c in ("Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Pc", "Nl")}
    extra = sorted(word - by_category)
    missing = by_category - word
    if missing:
        sys.exit(f"category classes reach beyond the word set: {sorted(missing)[:10]}")

    flags = []
    flat_lower = []
    for c in range(FLAT_LIMIT):
        v = 0
        if c in alphabetic:
            v |= FLAG_ALPHABETIC
        if c in numeric:
            v |= FLAG_NUMERIC
        if c in word:
            v |= FLAG_WORD
        if c in uppercase_letter:
            v |= FLAG_UPPERCASE_LETTER
        flags.append(v)
        lo = simple_lower.get(c, c)
        if lo >= 0x10000:
            sys.exit("a simple lower-case mapping below the flat limit leaves the BMP")
        flat_lower.append(lo)

    print("// Generated by tools/unicode_gen/gen_unicode_tables.py from the Unicode Character Database")
    print("// (Debian package unicode-data). Do not edit by hand.")
    print('#include "unicode/tables.hpp"')
    print()
    print("namespace corvanelle::unicode::tables {")
    print()
    emit_ranges("kAlphabetic", alphabetic)
    emit_ranges("kNumeric", numeric)
    emit_ranges("kWord", word)
    emit_ranges("kUppercaseLetter", uppercase_letter)
    emit_rows("const CaseMapping kLowercase[]", lower_map, 4, lambda m: f"{{0x{m[0]:X}, 0x{m[1]:X}}},")
    print(f"const std::size_t kLowercase_size = {len(lower_map)};")
    print()
    specials = sorted(special_lower.items())
    print("// Unconditional full lower-case mappings of more than one character.")
    emit_rows("const FullMapping kLowercaseFull[]", specials, 2,
              lambda m: "{0x%X, {%s}, %d}," % (m[0], ", ".join(f"0x{x:X}" for x in m[1]), len(m[1])))
    print(f"const std::size_t kLowercaseFull_size = {len(specials)};")
    print()
    ups = sorted(upper_map.items())
    emit_rows("const CaseMapping kUppercaseFirst[]", ups, 4, lambda m: f"{{0x{m[0]:X}, 0x{m[1]:X}}},")
    print(f"const std::size_t kUppercaseFirst_size = {len(ups)};")
    print()
    print(f"// Below U+{FLAT_LIMIT:04X}: the properties as flags (1 Alphabetic, 2 numeric, 8 word, 16")
    print("// upper-case letter) and the simple lower-case mapping, indexed by code point.")
    emit_rows(f"const std::uint8_t kFlatFlags[{FLAT_LIMIT:#x}]", flags, 16, lambda v: f"{v},")
    emit_rows(f"const char16_t kFlatLower[{FLAT_LIMIT:#x}]", flat_lower, 8, lambda v: f"0x{v:X},")
    print()
    parts = []
    for a, b in ranges(extra):
        parts.append(f"\\\\x{{{a:X}}}" if a == b else f"\\\\x{{{a:X}}}-\\\\x{{{b:X}}}")
    print("// Word characters outside \\p{L} \\p{M} \\p{Nd} \\p{Pc} \\p{Nl}, as regular-expression class items.")
    print(f'const char kWordClassExtra[] = "{"".join(parts)}";')
    print()
    print("}  // namespace corvanelle::unicode::tables")


main()
