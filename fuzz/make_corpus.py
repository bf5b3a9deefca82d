#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Usage: fuzz/make_corpus.py VORNKIT   (the vornkit binary of any build)

Seeds of kit_open_fuzz are unpacked kits: kits made by "vornkit pack" and
inflated again, plus a few laid out by hand for the corners a packer never
writes (short layout, surplus record bytes, overlapping data, a data area
that ends early). Seeds of kit_container_fuzz are the raw deflate containers
of those, plus damaged ones. Seeds of config_read_fuzz are small launcher
files: BOM, CRLF, NUL, invalid UTF-8, "=" lines, duplicates, a character
across the reader's 1024-byte block boundary, UTF-16; config_roundtrip_fuzz
takes them and lines an installation must keep, each behind a byte that picks
one name or two; text_convert_fuzz gets short texts with characters above
U+FFFF, lone surrogates and invalid forms.

Same input, same bytes: the packed trees get fixed file times, and each seed
is named after what it holds. Inputs named "found-<sha1>" were added from
fuzzing runs and are not made here.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
Y2000 = 125911584000000000  # 2000-01-01 00:00:00 UTC as a FILETIME count


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def s(text):
    units = text.encode("utf-16-le")
    return u32(len(units) // 2) + units


def desc_record(lang, product, vendor, doc, extra=b""):
    body = s(lang) + s(product) + s(vendor) + s(doc) + extra
    return u32(4 + len(body)) + body


def file_record(name, offset, size, time=Y2000, extra=b""):
    body = s(name) + u32(time) + u32(time >> 32) + u32(offset) + u32(size) + extra
    return u32(4 + len(body)) + body


def inflate(container):
    return zlib.decompressobj(-15).decompress(container)


def deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def packed_kits(vornkit):
    """Kits made by the packer, as (name, container bytes)."""
    out = []
    work = tempfile.mkdtemp(prefix="vorncorpus")
    try:
        def tree(name, files):
            root = os.path.join(work, name)
            os.makedirs(root)
            for rel, data in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)
                os.utime(path, (946684800, 946684800))
            return root

        def pack(name, root, descs):
            kit = os.path.join(work, name + ".efd")
            cmd = [vornkit, "pack", root, "-o", kit]
            for d in descs:
                cmd += ["--desc"] + list(d)
            subprocess.run(cmd, check=True)
            with open(kit, "rb") as f:
                out.append((name, f.read()))

        pack("packed_no_files", tree("empty", {}), [])
        pack("packed_two_languages",
             tree("two", {"a.txt": b"abc", "docs/readme.htm": b"<html>read me</html>\n",
                          "docs/forty.txt": b"x" * 40}),
             [("en", "P", "V", "docs\\readme.htm"), ("de", "Produkt", "Hersteller", "docs/readme.htm")])
        pack("packed_empty_file", tree("zero", {"zero.txt": b""}), [("EN", "", "", "")])
        pack("packed_unicode_names",
             tree("uni", {"шаблоны/отчёт.tpl": "Привет\n".encode(), "日本/表.tpl": b"t"}),
             [("ru", "Шаблоны", "Вендор", "шаблоны/отчёт.tpl")])
    finally:
        shutil.rmtree(work)
    return out


def hand_made_kits():
    """Unpacked kits laid out by hand, as (name, unpacked bytes)."""
    kits = []
    # The 87-byte layout: one English description, one file of three bytes.
    kits.append(("list_one_file",
                 u32(1) + u32(1) + desc_record("en", "P", "V", "r.htm") +
                 u32(1) + file_record("a.txt", 0, 3) + b"abc"))
    # Short layout: three strings, language "en" implied.
    kits.append(("short_layout",
                 u32(0) + s("Product") + s("Vendor") + s("docs\\r.htm") +
                 u32(1) + file_record("docs\\r.htm", 0, 5) + b"hello"))
    kits.append(("short_layout_empty", u32(0) + s("") + s("") + s("") + u32(0)))
    # Surplus bytes at the end of both kinds of record are skipped.
    kits.append(("record_surplus",
                 u32(1) + u32(1) + desc_record("en", "P", "V", "", extra=b"\xAA" * 9) +
                 u32(1) + file_record("f", 0, 2, extra=b"\xBB" * 7) + b"hi"))
    # Two files sharing the data area in the other order, one overlapping.
    kits.append(("data_out_of_order",
                 u32(1) + u32(0) +
                 u32(3) + file_record("second", 5, 3) + file_record("first", 0, 5) +
                 file_record("both", 2, 6) + b"01234567"))
    # Data area shorter than the table says: open succeeds, copy fails.
    kits.append(("data_ends_early",
                 u32(1) + u32(0) + u32(1) + file_record("long", 0, 100) + b"short"))
    # Names the installer must refuse, for the reader to carry through.
    kits.append(("names_to_refuse",
                 u32(1) + u32(1) + desc_record("en", "P", "V", "..\\..\\evil.htm") +
                 u32(4) + file_record("..\\up.txt", 0, 1) + file_record("/abs.txt", 0, 1) +
                 file_record("", 0, 1) + file_record("a/./b/../c", 0, 1) + b"z"))
    return kits


def config_seeds():
    long_value = "x" * 1021 + "é"  # the two bytes of é straddle the first 1024-byte block
    return [
        ("plain", b"ConfigurationTemplatesLocation=/home/u/tmplts\nDefaultVersion=8.3\n"),
        ("list", b"ConfigurationTemplatesLocation=/a\nconfigurationtemplateslocation=/B\n"
                 b"ConfigurationTemplatesLocation=/A\nOther=1\n"),
        ("bom", b"\xEF\xBB\xBFConfigurationTemplatesLocation=/t\n"),
        ("crlf", b"ConfigurationTemplatesLocation=/t\r\nKey=v\r\nlone\r\n"),
        ("nul", b"Key=va\x00lue\nK\x002=x\n\x00\n"),
        ("invalid_utf8", b"Key=\xC3\x28\xFF\xFE\n\xE2\x82=x\nOk=\xD0\x96\n\xF0\x9F\x98"),
        ("four_byte_utf8", "Emoji=/home/u/\U0001F600/t\nPlane1=\U00010041\n".encode()),
        ("equals", b"=\n==\n=value\nkey=\na=b=c\n = spaced = \n"),
        ("duplicates", b"A=1\nB=2\nA=3\na=1\nA=\nA\nb=2\n"),
        ("no_final_newline", b"Key=value"),
        ("comments_and_blanks", b"\n\n# not a comment=1\n;x=2\n[section]\n\t\n"),
        ("block_boundary", ("K=" + long_value + "\nNext=ok\n").encode()),
        ("utf16le", "\ufeffKey=value\nZ=1\n".encode("utf-16-le")),
        ("latin1", b"Caf\xE9=cr\xE8me\n"),
        ("cyrillic", "Шаблоны=/home/пользователь/шаблоны\n".encode()),
    ]


def launcher_seeds():
    """Lines an installation must leave as they are, around ours."""
    return [
        ("launcher_lines",
         b"ConfigurationTemplatesLocation=/old\n"
         b"InstalledLocation=/opt/V\xc3\xb6rn \xf0\x9f\x98\x80/x\n"
         b"LegacyPath=C:\\M\xfcller\\x\r\n"
         b"configurationtemplateslocation=/b\nlast"),
        ("ours_absent", b"Editor=vi\n\n=\nNul=a\x00b\nno final line feed"),
    ]


def text_seeds():
    """Bytes for the conversions, also read as UTF-16LE units."""
    return [
        ("four_byte", "Schätze \U0001F4C1".encode()),
        ("u10000", "a\U00010000".encode()),
        ("utf16_pair_and_lone", b"\x3d\xd8\x00\xde\x00\xd8\x41\x00"),
        ("invalid_forms", b"\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf"),
        ("ascii", b"plain ascii/path"),
    ]


def write(dirname, name, data):
    d = os.path.join(CORPUS, dirname)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    # Only the named seeds are rewritten: the "found-<sha1>" inputs beside them
    # came from fuzzing runs (libFuzzer -merge=1 of a working corpus into the
    # seeds, keeping what adds coverage) and stay.
    packed = packed_kits(sys.argv[1])
    unpacked = [(n, inflate(c)) for n, c in packed] + hand_made_kits()
    for name, data in unpacked:
        write("kit_open_fuzz", name, data)
        write("kit_container_fuzz", name, deflate(data))

    two = inflate(dict(packed)["packed_two_languages"])
    full = deflate(two)
    write("kit_container_fuzz", "stored_blocks", deflate(two, level=0))
    write("kit_container_fuzz", "trailing_bytes", full + b"garbage after the stream")
    write("kit_container_fuzz", "cut_short", full[: len(full) // 2])
    write("kit_container_fuzz", "bad_block_type", b"\x07" + full[1:])
    write("kit_container_fuzz", "zlib_header", zlib.compress(two))
    write("kit_container_fuzz", "empty", b"")

    for name, data in config_seeds():
        write("config_read_fuzz", name, data)
    # The first byte of a round-trip input picks one name (0) or two (1).
    for name, data in config_seeds() + launcher_seeds():
        write("config_roundtrip_fuzz", name, b"\x00" + data)
        write("config_roundtrip_fuzz", name + "_two_names", b"\x01" + data)
    for name, data in text_seeds():
        write("text_convert_fuzz", name, data)


if __name__ == "__main__":
    main()
