#!/usr/bin/env python3
"""Turns the emoji source lists (emojilists.txt) into the catalogue's rows (emojirows.inc).

Run by hand after editing the lists:  python3 generate_emoji_rows.py
The build never runs it; the generated file is committed beside the lists.

The lists file holds, after '#' comment lines:
  category <position> <name> <rows or -> <icon code points...>
  table <name>
  names          then lines "<first row>: \":name:\" \":name:\" ..."
  points         then lines "<row> U+X [U+Y ...]" or "<a> to <b> U+X to U+Y" (consecutive single code points)
  points regional-indicators   the rows' emoji follow from ":flag_xy:" by the regional-indicator rule
Every inconsistency (a gap in the row numbers, a range whose two sides differ in length, a count that
differs from the category's, a name or emoji that occurs twice, a forbidden code point) stops the script.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LISTS = os.path.join(HERE, "emojilists.txt")
OUTPUT = os.path.join(HERE, "emojirows.inc")

VARIATION_SELECTOR = 0xFE0F
ZERO_WIDTH_JOINER = 0x200D
REGIONAL_INDICATOR_A = 0x1F1E6


class ListError(Exception):
    pass


def code_point(token):
    if not re.fullmatch(r"U\+[0-9A-F]{2,6}", token):
        raise ListError(f"not a code point: {token!r}")
    return int(token[2:], 16)


def parse_names(lines, table):
    names = []
    for line in lines:
        m = re.fullmatch(r"(\d+): (.*)", line)
        if not m:
            raise ListError(f"{table}: bad name line {line!r}")
        if int(m.group(1)) != len(names) + 1:
            raise ListError(f"{table}: name line starts at row {m.group(1)}, expected {len(names) + 1}")
        for token in m.group(2).split(" "):
            if not re.fullmatch(r'":[a-z0-9_-]+:"', token):
                raise ListError(f"{table}: bad shortname {token!r}")
            names.append(token[1:-1])
    return names


def parse_points(lines, table):
    rows = []
    for line in lines:
        m = re.fullmatch(r"(\d+) to (\d+) (U\+[0-9A-F]+) to (U\+[0-9A-F]+)", line)
        if m:
            first, last = int(m.group(1)), int(m.group(2))
            low, high = code_point(m.group(3)), code_point(m.group(4))
            if first != len(rows) + 1 or last - first != high - low or last <= first:
                raise ListError(f"{table}: inconsistent range {line!r}")
            rows.extend([[low + i] for i in range(last - first + 1)])
            continue
        m = re.fullmatch(r"(\d+)((?: U\+[0-9A-F]+)+)", line)
        if not m or int(m.group(1)) != len(rows) + 1:
            raise ListError(f"{table}: bad or out-of-order code point line {line!r}")
        rows.append([code_point(t) for t in m.group(2).split()])
    return rows


def regional_indicator_points(names, table):
    rows = []
    previous = ""
    for name in names:
        m = re.fullmatch(r":flag_([a-z]{2}):", name)
        if not m:
            raise ListError(f"{table}: {name} is not a two-letter region flag")
        code = m.group(1)
        if code <= previous:
            raise ListError(f"{table}: {name} does not ascend")
        previous = code
        rows.append([REGIONAL_INDICATOR_A + ord(c) - ord("a") for c in code])
    return rows


def read_lists(path):
    categories = []
    tables = {}
    current = None
    mode = None
    pending = []

    def close_section():
        nonlocal pending
        if current is None or mode is None:
            return
        if mode == "names":
            tables[current]["names"] = parse_names(pending, current)
        elif mode == "points":
            tables[current]["points"] = parse_points(pending, current)
        pending = []

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            words = line.split()
            if words[0] == "category":
                position, name, count = int(words[1]), words[2], words[3]
                if position != len(categories) + 1:
                    raise ListError(f"category {name} at position {position}, expected {len(categories) + 1}")
                icon = [code_point(t) for t in words[4:]]
                categories.append({"name": name, "count": None if count == "-" else int(count), "icon": icon})
            elif words[0] == "table":
                close_section()
                current, mode = words[1], None
                tables[current] = {}
            elif words[0] == "names":
                close_section()
                mode = "names"
            elif words[0] == "points":
                close_section()
                mode = "points"
                if words[1:] == ["regional-indicators"]:
                    tables[current]["points"] = regional_indicator_points(tables[current]["names"], current)
                    mode = None
            elif mode is not None:
                pending.append(line)
            else:
                raise ListError(f"unexpected line {line!r}")
        close_section()
    return categories, tables


def check(categories, tables):
    table_names = [c["name"] for c in categories if c["count"] is not None]
    if list(tables) != table_names:
        raise ListError(f"tables {list(tables)} do not follow the categories {table_names}")
    seen_names, seen_emoji = {}, {}
    for category in categories:
        if category["count"] is None:
            continue
        name = category["name"]
        table = tables[name]
        if len(table["names"]) != category["count"] or len(table["points"]) != category["count"]:
            raise ListError(f"{name}: {len(table['names'])} names and {len(table['points'])} emoji, "
                            f"expected {category['count']}")
        for row, (shortname, points) in enumerate(zip(table["names"], table["points"]), 1):
            emoji = tuple(points)
            if VARIATION_SELECTOR in emoji or ZERO_WIDTH_JOINER in emoji:
                raise ListError(f"{name} row {row}: {shortname} holds a variation selector or joiner")
            if shortname in seen_names:
                raise ListError(f"{name} row {row}: {shortname} also in {seen_names[shortname]}")
            if emoji in seen_emoji:
                raise ListError(f"{name} row {row}: emoji of {shortname} also in {seen_emoji[emoji]}")
            seen_names[shortname] = f"{name} row {row}"
            seen_emoji[emoji] = f"{name} row {row}"


def c_bytes(points):
    """Every byte as a hex escape: no escape can run into a following character."""
    data = "".join(chr(p) for p in points).encode("utf-8")
    return '"' + "".join(f"\\x{b:02X}" for b in data) + '"'


def spelled(points):
    return " ".join(f"U+{p:04X}" for p in points)


def write_rows(categories, tables, path):
    out = ["// Generated by generate_emoji_rows.py from emojilists.txt: edit the lists and run the script again.",
           "// Each row: the emoji's UTF-8 bytes and its short name; the comment spells the code points.",
           "",
           "static constexpr EmojiCategoryRow categoryRows[] = {"]
    for c in categories:
        out.append(f'    {{{c_bytes(c["icon"])}, "{c["name"]}"}}, // {spelled(c["icon"])}')
    out.append("};")
    for name, table in tables.items():
        out.append("")
        out.append(f"static constexpr EmojiRow {name}Rows[] = {{")
        for shortname, points in zip(table["names"], table["points"]):
            out.append(f'    {{{c_bytes(points)}, "{shortname}"}}, // {spelled(points)}')
        out.append("};")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def main():
    try:
        categories, tables = read_lists(LISTS)
        check(categories, tables)
    except ListError as e:
        print(f"generate_emoji_rows: {e}", file=sys.stderr)
        return 1
    write_rows(categories, tables, OUTPUT)
    total = sum(len(t["names"]) for t in tables.values())
    print(f"generate_emoji_rows: {len(categories)} categories, {total} rows in {len(tables)} tables")
    return 0


if __name__ == "__main__":
    sys.exit(main())
