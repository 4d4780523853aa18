#!/usr/bin/python3
"""The operations of tags_bench done with Debian's python3-mutagen, for comparison.

Same files, same values, same rounds; prints "<format> <operation> <median ms>".
Usage: tags_mutagen.py FOLDER [ROUNDS]
"""
import shutil
import statistics
import sys
import time
from pathlib import Path

from mutagen.flac import FLAC, Picture
from mutagen.id3 import (APIC, COMM, ID3, TALB, TCOM, TCON, TDRC, TIT2, TPE1, TPE2, TPOS,
                         TRCK, USLT, ID3NoHeaderError)
from mutagen.mp3 import MP3
from mutagen.mp4 import MP4, MP4Cover

ID3_FRAMES = [("title", TIT2), ("artist", TPE1), ("album", TALB), ("albumartist", TPE2),
              ("year", TDRC), ("genre", TCON), ("track", TRCK), ("disc", TPOS),
              ("composer", TCOM)]
VORBIS_KEYS = {"title": "title", "artist": "artist", "album": "album",
               "albumartist": "albumartist", "year": "date", "genre": "genre",
               "track": "tracknumber", "disc": "discnumber", "composer": "composer",
               "comment": "comment", "lyrics": "lyrics"}
MP4_KEYS = {"title": "\xa9nam", "artist": "\xa9ART", "album": "\xa9alb", "albumartist": "aART",
            "year": "\xa9day", "genre": "\xa9gen", "composer": "\xa9wrt",
            "comment": "\xa9cmt", "lyrics": "\xa9lyr"}


def song(round_):
    n = str(round_)
    return {"title": "Titel " + n, "artist": "Künstlerin", "album": "Album",
            "albumartist": "Verschiedene", "year": "2024", "genre": "Pop", "track": "3/12",
            "disc": "1/2", "composer": "Komponist", "comment": "Kommentar " + n,
            "lyrics": "Erste Zeile\nZweite Zeile " + n}


def write_mp3(path, values, cover):
    try:
        tags = ID3(path)
    except ID3NoHeaderError:
        tags = ID3()
    for field, frame in ID3_FRAMES:
        tags.delall(frame.__name__)
        tags.add(frame(encoding=3, text=[values[field]]))
    tags.delall("COMM")
    tags.add(COMM(encoding=3, lang="deu", desc="", text=[values["comment"]]))
    tags.delall("USLT")
    tags.add(USLT(encoding=3, lang="deu", desc="", text=values["lyrics"]))
    tags.delall("APIC")
    tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="Cover", data=cover))
    tags.save(path, v2_version=3)


def read_mp3(path):
    f = MP3(path)
    out = {field: str(f.tags[frame.__name__].text[0]) for field, frame in ID3_FRAMES
           if frame.__name__ in f.tags}
    out["comment"] = next((c.text[0] for c in f.tags.getall("COMM") if c.text), "")
    out["lyrics"] = next((u.text for u in f.tags.getall("USLT") if u.text), "")
    pictures = f.tags.getall("APIC")
    return out, pictures[0].data if pictures else None, f.info.length, f.info.bitrate


def write_flac(path, values, cover):
    f = FLAC(path)
    for field, key in VORBIS_KEYS.items():
        f[key] = [values[field]]
    f.clear_pictures()
    picture = Picture()
    picture.type = 3
    picture.mime = "image/jpeg"
    picture.desc = "Cover"
    picture.data = cover
    f.add_picture(picture)
    f.save()


def read_flac(path):
    f = FLAC(path)
    out = {field: f[key][0] for field, key in VORBIS_KEYS.items() if key in f}
    return out, f.pictures[0].data if f.pictures else None, f.info.length, f.info.bitrate


def pair(text):
    number, _, total = text.partition("/")
    return (int(number or 0), int(total or 0))


def write_m4a(path, values, cover):
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
    for field, key in MP4_KEYS.items():
        f[key] = [values[field]]
    f["trkn"] = [pair(values["track"])]
    f["disk"] = [pair(values["disc"])]
    f["covr"] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_JPEG)]
    f.save()


def read_m4a(path):
    f = MP4(path)
    out = {field: f[key][0] for field, key in MP4_KEYS.items() if key in f}
    number, total = f["trkn"][0]
    out["track"] = f"{number}/{total}"
    covers = f.get("covr")
    return out, bytes(covers[0]) if covers else None, f.info.length, f.info.bitrate


FORMATS = {"mp3": (write_mp3, read_mp3), "flac": (write_flac, read_flac),
           "m4a": (write_m4a, read_m4a)}


def median_ms(rounds, step):
    return statistics.median(step(i) for i in range(rounds))


def timed(work):
    start = time.perf_counter()
    work()
    return (time.perf_counter() - start) * 1000


def main():
    folder = Path(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cover = (folder / "cover.jpg").read_bytes()
    for name, (write, read) in FORMATS.items():
        pristine = folder / f"song.{name}"
        work = folder / f"work-mutagen.{name}"

        def fresh(i):
            shutil.copyfile(pristine, work)
            return timed(lambda: write(work, song(i), cover + b"\0" * (i % 7)))

        def again(i):
            return timed(lambda: write(work, song(i + 1), cover + b"\0" * ((i + 1) % 7)))

        def reading(_):
            result = []
            elapsed = timed(lambda: result.append(read(work)))
            if not result[0][1]:
                sys.exit(f"{name}: no cover read back")
            return elapsed

        print(f"{name} write-new {median_ms(rounds, fresh):.3f}")
        print(f"{name} write-again {median_ms(rounds, again):.3f}")
        print(f"{name} read {median_ms(rounds, reading):.3f}")


if __name__ == "__main__":
    main()
