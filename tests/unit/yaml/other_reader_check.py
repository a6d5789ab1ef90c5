#!/usr/bin/env python3
"""Reads every N.yaml of a directory with PyYAML's safe loader (a YAML 1.1
reader, as other programs on the gateway may use) and compares it with N.json,
the tree the writer was given, tagged: {"s": text}, {"i": "123"},
{"f": "0x1.8p+1" | "nan" | "inf" | "-inf"}, {"b": true}, {"n": null}, {"l": [...]},
{"m": {key: ...}}. Prints one line per file that differs and "checked N"."""
import json
import math
import os
import sys

import yaml


def real(text):
    return {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}.get(text) or float.fromhex(text)


def differs(want, got, at):
    (tag, value), = want.items()
    if tag == "s":
        return None if type(got) is str and got == value else f"{at}: want text {value!r}, got {got!r}"
    if tag == "n":
        return None if got is None else f"{at}: want null, got {got!r}"
    if tag == "b":
        return None if type(got) is bool and got == value else f"{at}: want {value}, got {got!r}"
    if tag == "i":
        return None if type(got) is int and got == int(value) else f"{at}: want {value}, got {got!r}"
    if tag == "f":
        w = real(value)
        # A whole real is written without a fraction ("100") and reads as an
        # integer; an exponent without a point ("1e+06") is a real only to a
        # YAML 1.2 reader, a YAML 1.1 reader takes it by the field's type.
        if type(got) is str and "." not in got:
            try:
                got = float(got)
            except ValueError:
                return f"{at}: want real {w!r}, got {got!r}"
        if type(got) not in (int, float):
            return f"{at}: want real {w!r}, got {got!r}"
        return None if got == w or (math.isnan(w) and math.isnan(got)) else f"{at}: want {w!r}, got {got!r}"
    if tag == "l":
        if type(got) is not list or len(got) != len(value):
            return f"{at}: want a list of {len(value)}, got {got!r}"
        for i, (w, g) in enumerate(zip(value, got)):
            if d := differs(w, g, f"{at}/{i}"):
                return d
        return None
    if tag == "m":
        if type(got) is not dict:
            return f"{at}: want a mapping, got {got!r}"
        for k in got:
            if type(k) is not str:
                return f"{at}: key {k!r} read as {type(k).__name__}"
        if set(got) != set(value):
            return f"{at}: keys differ: {sorted(set(got) ^ set(value))!r}"
        for k, w in value.items():
            if d := differs(w, got[k], f"{at}/{k}"):
                return d
        return None
    return f"{at}: unknown tag {tag}"


def main(directory):
    names = sorted(n[:-5] for n in os.listdir(directory) if n.endswith(".yaml"))
    bad = 0
    for name in names:
        with open(os.path.join(directory, name + ".yaml"), encoding="utf-8") as f:
            text = f.read()
        with open(os.path.join(directory, name + ".json"), encoding="utf-8") as f:
            want = json.load(f)
        try:
            got = yaml.safe_load(text)
        except yaml.YAMLError as e:
            d = f"not read: {str(e).splitlines()[0]}"
        else:
            d = differs(want, got, "")
        if d:
            bad += 1
            print(f"{name}: {d}\n{text}---")
    print(f"checked {len(names)}, {bad} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
