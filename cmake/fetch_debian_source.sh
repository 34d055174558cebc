#!/bin/sh
# fetch_debian_source.sh PACKAGE DIR: Debian's source of PACKAGE, as the
# distribution ships it (its patches applied), unpacked into DIR/source with
# apt-get source and dpkg-source. Needs a deb-src entry in apt's sources and
# dpkg-dev; says what is missing otherwise.
set -eu
package=$1
dir=$2
if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-source >/dev/null 2>&1; then
  echo "fetching the source of $package needs apt-get and dpkg-source (Debian: apt-get install dpkg-dev)" >&2
  exit 1
fi
rm -rf "$dir"
mkdir -p "$dir/download"
cd "$dir/download"
if ! apt-get source --download-only "$package" >../fetch.log 2>&1; then
  cat ../fetch.log >&2
  echo "apt-get source --download-only $package failed: apt needs a deb-src entry for Debian's main archive" \
       "(as .ci/run adds in /etc/apt/sources.list.d/tarn-sources.sources) and apt-get update" >&2
  exit 1
fi
set -- ./*.dsc
if [ ! -f "$1" ]; then
  echo "apt-get source $package fetched no .dsc file" >&2
  exit 1
fi
dpkg-source --no-check -x "$1" ../source >../unpack.log 2>&1 || { cat ../unpack.log >&2; exit 1; }
echo "$1" >../fetched
