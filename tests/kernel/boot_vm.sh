#!/bin/sh
# boot_vm.sh: runs a test script once inside a real Linux kernel under QEMU's
# emulation and writes what it left in /out to the serial console.
#
#   boot_vm.sh --kernel DIR --work DIR --suite FILE [--module NAME]...
#              [--program FILE]... [--copy SOURCE=GUEST_PATH]...
#              [--timeout SECONDS] [-- QEMU_ARGUMENT...]
#
# --kernel   a kernel unpacked by fetch_kernel.sh
# --work     a directory of the caller's: the guest's root is made in it
#            (root/, initramfs.cpio) and QEMU's console goes to console.log
# --suite    the script the guest runs, as /suite.sh, in /out, with busybox's
#            tools and every --program on its PATH
# --module   a module of the kernel to load first, by file name without .ko
#            (can-raw), in the order given
# --program  NAME[:PACKAGE] a program found on PATH (or a path), copied into
#            the guest's /usr/bin; PACKAGE is the Debian package to name when
#            it is missing. busybox's sh runs its own applet of a name before
#            any program on PATH: call such a program by its path (/usr/bin/ip)
# --copy     a file or directory copied to GUEST_PATH
# Every program and shared library copied in brings the shared libraries it
# needs, as ldd finds them on this machine.
#
# The console then holds, after the kernel's own lines:
#   @@file NAME        a file the suite left under /out (NAME relative to it),
#   ...                its content in base64,
#   @@end
#   @@status N         the suite's exit status
#   @@done             the guest ran to its end
# Exit status: 0 when the guest ran to its end, 1 when it did not (the console
# says why), 2 when something the VM needs is missing (standard error says
# what and how to get it).
set -eu
PATH=$PATH:/usr/sbin:/sbin  # ip lives there, off the PATH of users other than root

kernel= work= suite= timeout=300
modules= programs= copies=
while [ $# -gt 0 ]; do
  case $1 in
    --kernel) kernel=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --suite) suite=$2; shift 2 ;;
    --module) modules="$modules $2"; shift 2 ;;
    --program) programs="$programs
$2"; shift 2 ;;
    --copy) copies="$copies
$2"; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "boot_vm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$kernel" ] || [ -z "$work" ] || [ -z "$suite" ]; then
  echo "boot_vm.sh: --kernel, --work and --suite are needed" >&2
  exit 2
fi

missing() {
  echo "boot_vm.sh: $1" >&2
  exit 2
}
command -v qemu-system-x86_64 >/dev/null ||
  missing "qemu-system-x86_64 not found: install Debian's qemu-system-x86 (.ci/run does)"
command -v cpio >/dev/null || missing "cpio not found: install Debian's cpio (.ci/run does)"
command -v ldd >/dev/null || missing "ldd not found: install Debian's libc-bin"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || missing "busybox not found: install Debian's busybox-static (.ci/run does)"
vmlinuz=$(ls "$kernel"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
[ -n "$vmlinuz" ] ||
  missing "no kernel in $kernel: fetch one with tests/kernel/fetch_kernel.sh $kernel (Debian's linux-image-amd64, unpacked, not installed)"
[ -f "$suite" ] || missing "no suite script $suite"

root=$work/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/usr/bin" "$root/lib/modules" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/out"

# A file and, for a dynamic ELF file, every library ldd resolves for it, at
# the same paths in the guest.
add_libraries() {
  ldd "$1" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p' |
    while read -r library; do
      case $library in "$root"/*) continue ;; esac  # found beside the file, in the guest already
      [ -e "$root$library" ] && continue
      mkdir -p "$root$(dirname "$library")"
      cp -L "$library" "$root$library"
    done
}
add() {  # add SOURCE GUEST_PATH
  mkdir -p "$root$(dirname "$2")"
  cp -RL "$1" "$root$2"
  find "$root$2" -type f | while read -r f; do
    case $(head -c 4 "$f" | od -An -c | tr -d ' ') in
      177ELF) add_libraries "$f" ;;
    esac
  done
}

add "$busybox" /bin/busybox
echo "$programs" | while read -r p; do
  [ -n "$p" ] || continue
  name=${p%%:*} package=${p#*:}
  [ "$package" = "$p" ] && package=
  file=$(command -v "$name" || true)
  if [ -z "$file" ]; then
    [ -n "$package" ] && missing "$name not found: install Debian's $package (.ci/run does)"
    missing "$name not found"
  fi
  add "$file" "/usr/bin/$(basename "$name")"
done
echo "$copies" | while read -r c; do
  [ -n "$c" ] || continue
  [ -e "${c%%=*}" ] || missing "nothing to copy at ${c%%=*}"
  add "${c%%=*}" "${c#*=}"
done
add "$suite" /suite.sh

for m in $modules; do
  file=$(find "$kernel" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" | head -n 1)
  [ -n "$file" ] || missing "the kernel in $kernel has no module $m"
  case $file in
    *.xz) xz -dc "$file" >"$root/lib/modules/$m.ko" ;;
    *.zst) zstd -qdc "$file" >"$root/lib/modules/$m.ko" ;;
    *) cp "$file" "$root/lib/modules/$m.ko" ;;
  esac
done

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/bin:/bin HOME=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 0 >/proc/sys/kernel/printk
for m in $modules; do
  insmod /lib/modules/\$m.ko || echo "boot_vm: module \$m did not load" >>/out/init.log
done
cd /out
sh /suite.sh >/out/suite.log 2>&1
status=\$?
cd /out
echo
for f in \$(find . -type f | sort); do
  echo "@@file \${f#./}"
  base64 "\$f"
  echo "@@end"
done
echo "@@status \$status"
echo "@@done"
poweroff -f
EOF
chmod +x "$root/init" "$root/suite.sh"

(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# No network device: the guest needs none, and the firmware then tries no
# network boot.
set +e
timeout "$timeout" qemu-system-x86_64 -m 512 -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1" "$@" </dev/null >"$work/console.log" 2>&1
qemu=$?
set -e
if [ $qemu -eq 124 ]; then
  echo "boot_vm.sh: the guest did not end within $timeout s (console: $work/console.log)" >&2
  exit 1
fi
if ! grep -q '^@@done' "$work/console.log"; then
  echo "boot_vm.sh: the guest did not run to its end, QEMU's exit status $qemu (console: $work/console.log)" >&2
  exit 1
fi
