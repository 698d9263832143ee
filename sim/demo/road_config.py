#!/usr/bin/env python3
"""Copies the sample configuration into a directory of its own, changing named values.

  road_config.py SAMPLES_DIR TARGET_DIR [FILE:PATH=TEXT | FILE:PATH:=JSON]...

Every *.json of SAMPLES_DIR is copied to TARGET_DIR. FILE:PATH=TEXT sets the string TEXT
at PATH (slash-separated members) of FILE; FILE:PATH:=JSON sets a JSON value. The member
must already exist in the sample: a change that names a key the samples no longer hold
fails, so the samples and their users cannot drift apart. Standard library only; files
are written through a temporary file and a rename.
"""
import json
import os
import sys


def fail(text):
    print("road_config: " + text, file=sys.stderr)
    sys.exit(1)


def parse_change(arg):
    if ":" not in arg:
        fail("bad change '%s' (FILE:PATH=TEXT or FILE:PATH:=JSON)" % arg)
    name, rest = arg.split(":", 1)
    if ":=" in rest and rest.index(":=") < rest.index("=") + 1:
        path, text = rest.split(":=", 1)
        try:
            value = json.loads(text)
        except ValueError as e:
            fail("bad JSON value in '%s': %s" % (arg, e))
    elif "=" in rest:
        path, value = rest.split("=", 1)
    else:
        fail("bad change '%s' (FILE:PATH=TEXT or FILE:PATH:=JSON)" % arg)
    return name, [p for p in path.split("/") if p], value


def main(argv):
    if len(argv) < 3:
        fail("usage: road_config.py SAMPLES_DIR TARGET_DIR [FILE:PATH=TEXT | FILE:PATH:=JSON]...")
    samples, target = argv[1], argv[2]
    files = {}
    for name in sorted(os.listdir(samples)):
        if name.endswith(".json"):
            with open(os.path.join(samples, name), encoding="utf-8") as f:
                try:
                    files[name] = json.load(f)
                except ValueError as e:
                    fail("%s/%s does not parse: %s" % (samples, name, e))
    for arg in argv[3:]:
        name, path, value = parse_change(arg)
        if name not in files:
            fail("no sample %s in %s" % (name, samples))
        node = files[name]
        for member in path[:-1]:
            if not isinstance(node, dict) or member not in node:
                fail("%s has no '%s'" % (name, "/".join(path)))
            node = node[member]
        if not path or not isinstance(node, dict) or path[-1] not in node:
            fail("%s has no '%s'" % (name, "/".join(path)))
        node[path[-1]] = value
    os.makedirs(target, exist_ok=True)
    for name, tree in files.items():
        final = os.path.join(target, name)
        with open(final + ".tmp", "w", encoding="utf-8") as f:
            json.dump(tree, f, indent=2)
            f.write("\n")
        os.replace(final + ".tmp", final)


if __name__ == "__main__":
    main(sys.argv)
