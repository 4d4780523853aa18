#!/usr/bin/env bash
# Makes the seed corpus of tags_fuzzer: one tiny tagged file per container
# family (a tenth of a second of sound, a few tags, a small cover where the
# family carries one). The fuzzer grows its working corpus from these in
# fuzz/corpus-work/, which is not kept.
#
#   fuzz/make-tags-corpus.sh [FOLDER]     (default fuzz/corpus/tags)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/corpus/tags}"
mkdir -p "$out"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

ff=(ffmpeg -hide_banner -loglevel error -y -nostdin)
"${ff[@]}" -f lavfi -i "color=red:s=8x8" -frames:v 1 "$scratch/cover.png"
tone=(-f lavfi -i "sine=frequency=440:duration=0.1:sample_rate=8000")
tags=(-metadata "title=Titel ä" -metadata artist=Künstler -metadata album=Album
      -metadata track=3/12 -metadata comment=Kommentar -fflags +bitexact)
with_cover=(-i "$scratch/cover.png" -map 0:a -map 1:v -c:v copy -disposition:v attached_pic)

"${ff[@]}" "${tone[@]}" "${with_cover[@]}" -c:a libmp3lame -b:a 8k -id3v2_version 3 "${tags[@]}" "$out/seed.mp3"
"${ff[@]}" "${tone[@]}" "${with_cover[@]}" -c:a flac "${tags[@]}" "$out/seed.flac"
"${ff[@]}" "${tone[@]}" "${with_cover[@]}" -c:a aac -b:a 8k "${tags[@]}" "$out/seed.m4a"
"${ff[@]}" "${tone[@]}" -c:a libvorbis "${tags[@]}" "$out/seed.ogg"
"${ff[@]}" "${tone[@]}" -c:a libopus -b:a 6k "${tags[@]}" "$out/seed.opus"
"${ff[@]}" "${tone[@]}" -c:a pcm_u8 "${tags[@]}" "$out/seed.wav"
"${ff[@]}" "${tone[@]}" -c:a pcm_s8 -write_id3v2 1 "${tags[@]}" "$out/seed.aiff"
"${ff[@]}" "${tone[@]}" -c:a wmav2 -b:a 24k "${tags[@]}" "$out/seed.wma"
# What ffmpeg does not write: an ID3 chunk in WAV, and Ogg pictures (the first of
# them no Base64) in Vorbis comments.
/usr/bin/python3 - "$out" "$scratch/cover.png" <<'PY'
import base64, sys
from mutagen.flac import Picture
from mutagen.id3 import APIC, COMM, TIT2, USLT
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE
out, cover = sys.argv[1], open(sys.argv[2], "rb").read()
wav = WAVE(out + "/seed.wav")
wav.add_tags()
wav.tags.add(TIT2(encoding=3, text=["Titel ä"]))
wav.tags.add(COMM(encoding=1, lang="deu", desc="", text=["Kommentar"]))
wav.tags.add(USLT(encoding=3, lang="deu", desc="", text="Text"))
wav.tags.add(APIC(encoding=3, mime="image/png", type=3, desc="Cover", data=cover))
wav.save()
picture = Picture()
picture.type, picture.mime, picture.data = 3, "image/png", cover
for kind, name in ((OggVorbis, "seed.ogg"), (OggOpus, "seed.opus")):
    f = kind(out + "/" + name)
    f["metadata_block_picture"] = ["kein*base64", base64.b64encode(picture.write()).decode()]
    f.save()
PY
du -cb "$out"/seed.* | tail -1
