#!/usr/bin/env python3
"""Turns a copy B of the corpus A into a seeded variant: some files changed in place, some
removed, some added, some moved to another folder (content kept). Writes the manifest of B
(sha256, size, inode, relative path, as make_corpus.py writes it) and prints what it did.

Usage: mutate.py A_MANIFEST B_DIR B_MANIFEST [--changed N] [--removed N] [--added N]
       [--moved N] [--seed S]"""
import argparse
import hashlib
import os
import random


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("a_manifest")
    p.add_argument("b_dir")
    p.add_argument("b_manifest")
    p.add_argument("--changed", type=int, default=1000)
    p.add_argument("--removed", type=int, default=1000)
    p.add_argument("--added", type=int, default=1000)
    p.add_argument("--moved", type=int, default=1000)
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args()
    rng = random.Random(a.seed)
    rows = {}
    for line in open(a.a_manifest, encoding="utf-8"):
        digest, size, inode, rel = line.rstrip("\n").split("\t", 3)
        rows[rel] = [digest, int(size)]
    rels = sorted(r for r, (_, size) in rows.items() if size > 0)
    rng.shuffle(rels)
    changed = rels[: a.changed]
    removed = rels[a.changed : a.changed + a.removed]
    moved = rels[a.changed + a.removed : a.changed + a.removed + a.moved]
    folders = sorted({os.path.dirname(r) for r in rows})

    for rel in changed:  # same path, other content (half keep their size)
        path = os.path.join(a.b_dir, rel)
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            if rng.random() < 0.5:
                data[len(data) // 2] ^= 0xFF
            else:
                data += b"edited %d\n" % rng.randrange(1 << 30)
            f.seek(0)
            f.write(data)
            f.truncate()
        rows[rel] = [sha(path), len(data)]
    for rel in removed:
        os.remove(os.path.join(a.b_dir, rel))
        del rows[rel]
    for i, rel in enumerate(moved):
        dest = os.path.join(rng.choice(folders), "moved-%d-%s" % (i, os.path.basename(rel)))
        os.rename(os.path.join(a.b_dir, rel), os.path.join(a.b_dir, dest))
        rows[dest] = rows.pop(rel)
    for i in range(a.added):
        rel = os.path.join(rng.choice(folders), "added-%05d.bin" % i)
        data = rng.randbytes(rng.randrange(100, 200000))
        with open(os.path.join(a.b_dir, rel), "wb") as f:
            f.write(data)
        rows[rel] = [hashlib.sha256(data).hexdigest(), len(data)]
    with open(a.b_manifest, "w", encoding="utf-8") as out:
        for rel in sorted(rows):
            digest, size = rows[rel]
            out.write("%s\t%d\t0\t%s\n" % (digest, size, rel))
    print("changed=%d removed=%d moved=%d added=%d" % (len(changed), len(removed), len(moved), a.added))


if __name__ == "__main__":
    main()
