#!/bin/sh
# fetch_kernel.sh DIR: puts Debian's current amd64 kernel (the package that
# linux-image-amd64 depends on) into DIR without installing it: the kernel
# image and the CAN modules, unpacked from the package with dpkg-deb, so no
# install hook runs. Needs apt's package lists (apt-get update) and the
# network; any user may run it. DIR/package names what was fetched.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: fetch_kernel.sh DIR" >&2
  exit 2
fi
dir=$1

for tool in apt-cache apt-get dpkg-deb tar; do
  command -v "$tool" >/dev/null || { echo "fetch_kernel.sh: $tool not found: this needs Debian's apt and dpkg" >&2; exit 1; }
done

package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
if [ -z "$package" ]; then
  echo "fetch_kernel.sh: apt does not know the package linux-image-amd64: run apt-get update (as root) and try again" >&2
  exit 1
fi

mkdir -p "$(dirname "$dir")"
tmp=$(mktemp -d "$dir.fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
sandbox=
[ "$(id -u)" = 0 ] && sandbox="-o APT::Sandbox::User=root"  # root's temporary directory is closed to apt's own user
# shellcheck disable=SC2086
if ! (cd "$tmp" && apt-get download -q $sandbox "$package" >download.log 2>&1); then
  cat "$tmp/download.log" >&2
  echo "fetch_kernel.sh: apt-get download $package failed" >&2
  exit 1
fi
deb=$(ls "$tmp"/*.deb)

# The kernel image and the CAN stack only: all the modules would take
# several hundred megabytes.
mkdir "$tmp/root"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$tmp/root" --wildcards \
  '*/boot/vmlinuz-*' '*/modules/*/kernel/net/can/*' '*/modules/*/kernel/drivers/net/can/*'
echo "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" >"$tmp/root/package"

rm -rf "$dir"
mv "$tmp/root" "$dir"
echo "fetch_kernel.sh: $(cat "$dir/package") in $dir"
