#!/usr/bin/env bash
# Builds the test guest's disk: a GPT image with one FAT32 EFI system partition that holds the
# kernel, an initramfs of busybox and the init of this folder, and a known file for the disk check.
# The machine boots the kernel through a boot entry with its arguments (--kernel-arguments).
# usage: make-guest.sh <test guest folder> <output folder> <HTTP port for the fetch check>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guest=$1 out=$2 port=$3
export PATH=$PATH:/usr/sbin:/sbin
mkdir -p "$out"
root="$out/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules}
cp "$guest/busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$here/udhcpc.script" "$root/udhcpc.script"
chmod +x "$root/init" "$root/udhcpc.script"
cp "$guest"/modules/*.ko "$root/modules/"
echo "$port" >"$root/port"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initrd.img"

head -c 1048576 /dev/urandom >"$out/known.bin"
disk="$out/disk.raw"
rm -f "$disk"
truncate -s 128M "$disk"
echo 'label: gpt
start=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B' | sfdisk -q "$disk"
# mkfs.fat warns that the file is larger than the partition (the backup GPT follows it): expected.
mkfs.fat -F 32 --offset 2048 "$disk" $(( (128 * 1024 * 1024 - 2048 * 512 - 34 * 512) / 1024 )) 2>&1 |
    grep -v -e '^mkfs.fat' -e 'block count mismatch' >&2 || true
mcopy -i "$disk@@1M" "$guest/vmlinuz" "$out/initrd.img" "$out/known.bin" ::/
