#!/usr/bin/env bash
# Builds Debian's own TagLib source (the version installed, with Debian's
# patches) as a static library with libFuzzer coverage and the address and
# undefined-behaviour sanitizers, so that the fuzzer can see and check inside
# the parsers, not only our code around them.
#
#   fuzz/build-taglib.sh PREFIX       installs to PREFIX/{include,lib}
#
# Needs clang, libclang-rt-14-dev, zlib1g-dev and libutfcpp-dev (Debian's TagLib
# source takes its UTF-8 code from the latter).
#
# The source comes through apt from the machine's own Debian archive, with a
# private apt configuration that leaves the machine's sources untouched.
set -euo pipefail

prefix="$(realpath -m "${1:?usage: $0 PREFIX}")"
if [ ! -f /usr/include/utf8/checked.h ]; then
  echo "build-taglib.sh: install libutfcpp-dev first" >&2
  exit 1
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

version="$(dpkg-query -W -f='${source:Version}' libtag1-dev)"
mkdir -p "$scratch/lists/partial" "$scratch/parts" "$scratch/src"
uri=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  uri="$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)"
fi
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri="$(awk '$1=="deb"{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)"
fi
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
printf 'Types: deb-src\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' \
  "$uri" "$codename" "$codename" > "$scratch/parts/src.sources"
printf 'Types: deb-src\nURIs: %s-security\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$uri" "$codename" >> "$scratch/parts/src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$scratch/parts"
          -o Dir::State::Lists="$scratch/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
apt-get "${apt_opts[@]}" -q update >/dev/null
(cd "$scratch/src" && apt-get "${apt_opts[@]}" -q source --download-only "taglib=$version" >/dev/null)
dpkg-source --no-check -x "$scratch"/src/taglib_*.dsc "$scratch/taglib" >/dev/null

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g"
cmake -S "$scratch/taglib" -B "$scratch/build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_BINDINGS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
if ! ninja -C "$scratch/build" -j"${JOBS:-1}" install > "$scratch/build.log" 2>&1; then
  tail -40 "$scratch/build.log" >&2
  exit 1
fi
echo "TagLib $version for fuzzing in $prefix"
