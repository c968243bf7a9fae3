#!/usr/bin/env python3
"""Writes the seeds that come from the Go reference vectors into fuzz/corpus/<target>/.

Each vector-derived seed is named v-<kind>-<n>; running the script again replaces exactly
those files and leaves the hand-made seeds alone. A sample of each vector file is taken
(every few cases), so the corpus stays small: the fuzzer finds the neighbours itself.

    python3 fuzz/make_seeds.py
"""
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
VECTORS = ROOT / "tests" / "data" / "go-reference"
CHECK = ROOT / "tests" / "data" / "check"
CORPUS = ROOT / "fuzz" / "corpus"


def load(name):
    with open(VECTORS / name, encoding="utf-8") as f:
        return json.load(f)["cases"]


def every(cases, step):
    return cases[::step]


def write(target, kind, seeds):
    out = CORPUS / target
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob(f"v-{kind}-*"):
        old.unlink()
    seen = set()
    n = 0
    for data in seeds:
        if data in seen:
            continue
        seen.add(data)
        (out / f"v-{kind}-{n:03d}").write_bytes(data)
        n += 1


def main():
    # Flags: the argument lists, NUL-separated.
    flags = load("flag.json")
    write("flags", "flag", ["\0".join(c["args"]).encode() for c in every(flags, 4)])

    # JSON text: the inputs of the decode-and-print vectors, as exact bytes.
    indent = load("json_indent.json")
    texts = [bytes.fromhex(c["input_hex"]) for c in indent]
    write("json", "indent", every(texts, 5))
    # Records and schemas read the same decoded values; only objects and arrays say much.
    shaped = [t for t in texts if t.lstrip()[:1] in (b"{", b"[")]
    write("record", "indent", every(shaped, 3))
    write("mcp_schema", "indent", every(shaped, 4))

    # %q, URL escaping and durations.
    quote = load("quote.json")
    url = [c for c in load("url.json") if c["kind"] in ("escape", "unescape")]
    durations = load("duration.json")
    write("gofmt", "quote", [bytes.fromhex(c["input_hex"]) for c in every(quote, 6)])
    write("gofmt", "url", [c["input"].encode() for c in every(url, 3) if isinstance(c["input"], str)])
    write("gofmt", "duration", [str(c["nanoseconds"]).encode() for c in every(durations, 3)])

    # The check fixture: its tolvane.json, and the whole tree as one scanner input.
    monorepo = CHECK / "monorepo"
    write("deploy_config", "check", [(monorepo / "tolvane.json").read_bytes()])
    tree = b""
    for path in sorted(p for p in monorepo.rglob("*") if p.is_file()):
        tree += b"=== " + str(path.relative_to(monorepo)).encode() + b"\n" + path.read_bytes()
        if not tree.endswith(b"\n"):
            tree += b"\n"
    write("reposcan", "check", [tree])


if __name__ == "__main__":
    main()
