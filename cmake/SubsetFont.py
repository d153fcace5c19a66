"""Cuts the window's own font out of a system font collection.

usage: SubsetFont.py <collection> <face family> <output> <family> <style> <source>...

Keeps the glyphs of every non-ASCII character the sources spell, Latin text and the common punctuation, and
names the result <family>, so that it never stands in for the whole face. Characters it lacks (a user's own
text) are drawn by the system face through the window font's fallback list. A few hundred glyphs instead of
65,535 are what keeps the resident window small: the whole collection maps some 5 MiB of outlines and
allocates 2 MiB of tables per weight.
"""
import sys

from fontTools import subset, ttLib

LATIN_AND_PUNCTUATION = [
    range(0x20, 0x7F),  # ASCII
    range(0xA0, 0x180),  # Latin-1 and Latin Extended-A
    range(0x2000, 0x2070),  # general punctuation
    range(0x3000, 0x3040),  # CJK symbols and punctuation
    range(0xFF00, 0xFFF0),  # full-width forms
]


def face_index(collection, family):
    faces = ttLib.TTCollection(collection, lazy=True)
    for index, face in enumerate(faces):
        if face["name"].getDebugName(1) == family:
            return index
    sys.exit(f"{collection} has no face named {family}")


def characters(sources):
    found = set()
    for source in sources:
        with open(source, encoding="utf-8") as text:
            found.update(ord(c) for c in text.read() if ord(c) > 0x7F)
    for block in LATIN_AND_PUNCTUATION:
        found.update(block)
    return found


def rename(font, family, style):
    postscript = family.replace(" ", "") + "-" + style
    names = {1: family, 2: style, 3: postscript, 4: f"{family} {style}", 6: postscript}
    table = font["name"]
    table.names = [name for name in table.names if name.nameID not in names and name.nameID not in (16, 17)]
    for name_id, text in names.items():
        table.setName(text, name_id, 3, 1, 0x409)
    cff = font["CFF "].cff
    cff.fontNames = [postscript]


def main():
    collection, face_family, output, family, style, *sources = sys.argv[1:]
    font = ttLib.TTFont(collection, fontNumber=face_index(collection, face_family), lazy=True)
    options = subset.Options()
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=characters(sources))
    subsetter.subset(font)
    rename(font, family, style)
    font.save(output)


main()
