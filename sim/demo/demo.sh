#!/usr/bin/env bash
# The main job: an update of a simulated appliance from a sample patch, shown as it goes.
#   demo.sh BUILD_DIR [default|flash|usb|netinstall|smallvolume|othermodel|bench]
#
# default      an appliance on build 7300 with room on /volume1: the archive is decompressed
#              (the patch holds "noflashupdate")
# flash        a full update of an appliance whose boot images are in MTD flash: the partitions
#              are dumped, rewritten and verified, then the archive is staged
# usb          a full update of an appliance booted from a USB device: the boot files are
#              backed up, installed and verified on its boot partition
# netinstall   the same without "/initrd": the system on the disk is checked too
# smallvolume  a volume too small to decompress: the archive is moved instead
# othermodel   a patch built for another model: the analysis refuses it
# bench        stages generated archives of 300 MiB and 100 MiB (BENCH_ROOT_KB: one of the size
#              given) and compares the run's time with the bare decompression and checksum of the
#              same archive: BENCH_PAIRS (default 5) pairs taken in turns, their median ratio and
#              spread
set -euo pipefail
build=$1
scenario=${2:-default}
if [ "$scenario" = bench ] && [ -z "${BENCH_ROOT_KB:-}" ]; then
    for kb in 307200 102400; do BENCH_ROOT_KB=$kb "$0" "$build" bench; done
    exit 0
fi
bin=$build/sim/bin
work=$(mktemp -d /tmp/updater-demo.XXXXXX)
mkdir "$work/run"
trap 'rm -rf "$work"' EXIT

bold() { printf '\033[1m%s\033[0m\n' "$*"; }

# The flash emulator's event log as one line per partition (its new size, erases, bytes written,
# failed requests) and the FIS entries that were rewritten.
flash_summary() {  # flash_summary LOG
    awk '
    function hex(s,   n, i, c) {
        n = 0; s = tolower(s); sub(/^0x/, "", s)
        for (i = 1; i <= length(s); i++) {
            c = index("0123456789abcdef", substr(s, i, 1)); if (!c) break; n = n * 16 + c - 1
        }
        return n
    }
    function value(key,   v) {
        if (!match($0, " " key "=[^ ]*")) return ""
        v = substr($0, RSTART + length(key) + 2, RLENGTH - length(key) - 2); return v
    }
    function size(n) {
        return n >= 1048576 ? sprintf("%.1f MiB", n / 1048576) : n >= 1024 ? sprintf("%.1f KiB", n / 1024) : n " bytes"
    }
    $1 !~ /^mtd[0-9]+$/ { next }
    {
        dev = $1; result = $0; sub(/.* -> /, "", result); sub(/ .*/, "", result)
    }
    $2 == "MEMERASE" { erases[dev]++; erased[dev] += hex(value("length")) }
    $2 == "write" && result ~ /^[0-9]+$/ { written[dev] += result }
    $2 == "MEMMODIFYPARTSIZE" { resized[dev] = "set to " value("size") " bytes at " value("start") ", " }
    $2 == "MEMMODIFYFISENTRY" && match($0, /name="[^"]*"/) {
        name = substr($0, RSTART, RLENGTH)
        if (!(name in entry)) names[++nentry] = name
        entry[name] = $0; sub(/.*" /, "", entry[name]); sub(/ -> .*/, "", entry[name]); rewrites[name]++
    }
    $2 ~ /^(MEM|write|read)/ && result !~ /^[0-9]+$/ { failed[dev]++; why[dev] = why[dev] " " $2 "(" result ")" }
    END {
        for (i = 0; i < 64; i++) {
            d = "mtd" i
            if (!erases[d] && !written[d] && !resized[d] && !failed[d]) continue
            printf "  %-5s %s%s erased in %d requests, %s written", d, resized[d], size(erased[d]), erases[d], size(written[d])
            if (failed[d]) printf ", %d failed:%s", failed[d], why[d]
            printf "\n"
        }
        for (i = 1; i <= nentry; i++)
            printf "  FIS entry %s rewritten %d time(s), last as %s\n", names[i], rewrites[names[i]], entry[names[i]]
    }' "$1"
}

root_kb=65536
unique=zovi_armada
noflash=--noflash
case $scenario in
default|netinstall|smallvolume) ;;
flash|usb) noflash= ;;
othermodel) unique=zovi_other ;;
bench) root_kb=${BENCH_ROOT_KB:-307200} ;;
*) echo "demo: unknown scenario '$scenario' (default, flash, usb, netinstall, smallvolume, othermodel, bench)" >&2; exit 2 ;;
esac

bold "Making a sample patch (build 7400, model $unique, $((root_kb / 1024)) MiB system archive)..."
"$bin/mkpatch" "$work/patch" --updater "$build/updater/updater" $noflash --unique "$unique" \
    --root-kb "$root_kb" > /dev/null
ls -l "$work/patch"

# The boot partition of the usb scenario holds the old boot files and their list.
mkdir -p "$work/boot"
if [ "$scenario" = usb ]; then
    printf 'old kernel\n' > "$work/boot/zImage"; printf 'old ramdisk\n' > "$work/boot/rd.gz"
    printf 'old vendor\n' > "$work/boot/vendor"; : > "$work/boot/checksum.zovi"
fi

volume_size=512M
[ "$scenario" = smallvolume ] && volume_size=60M
[ "$scenario" = bench ] && volume_size=$(( root_kb * 3 / 1024 + 512 ))M
# The system partition must hold the extracted archive and 10 MiB more.
system_size=$(( root_kb / 1024 + 128 ))M
{
    echo "# An appliance on build 7300 with a RAID system partition and one internal volume."
    echo "hostname appliance"
    echo "file /etc.defaults/VERSION <<END"
    printf 'majorversion="6"\nminorversion="2"\nbuildphase="0"\nproductversion="6.2"\nbuildnumber="7300"\n'
    echo "END"
    echo "file /etc.defaults/zoviinfo.conf <<END"
    printf 'unique="zovi_armada"\nsupportraid="yes"\n'
    echo "END"
    echo "device md0 size=$system_size fs=ext4"
    echo "volume /volume1 size=$volume_size"
    echo "dir /tmpRoot"
    # A network install runs from the installer's environment, which has no "/initrd".
    if [ "$scenario" = netinstall ]; then echo "remove /initrd"; else echo "dir /initrd"; fi
    if [ "$scenario" = flash ]; then
        # 16 MiB of NOR flash: six partitions, the FIS directory on /dev/mtd5.
        echo "flash size=16M erasesize=64K base=0xF8000000 nor"
        echo "mtd 0 0x000000 0x040000 RedBoot"
        echo "mtd 1 0x040000 0x300000 zImage"
        echo "mtd 2 0x340000 0xC00000 rd.gz"
        echo "mtd 3 0xF40000 0x0A0000 vendor"
        echo "mtd 4 0xFE0000 0x010000 RedBoot Config"
        echo "mtd 5 0xFF0000 0x010000 length=1792 FIS Directory"
        echo "fis 5"
    fi
    if [ "$scenario" = usb ]; then
        echo "kernel zovi_dyn_module 1"
        echo "kernel zovi_install_flag counter"
        echo "device zoviboot2 size=16M fs=ext2 from=$work/boot"
    fi
} > "$work/scenario"

# Inside the appliance: put the patch on the volume, run the updater from it, and draw its
# progress record as a bar until it ends; then show what it left.
{ cat "$(dirname "$0")/progress_bar.sh"; cat; } > "$work/inside.sh" <<'INSIDE'
set -u
cp -a "$PATCH" '/volume1/upd@te'
if [ "$SCENARIO" = bench ]; then
    now() { date +%s.%N; }
    # One untimed run first: the program's peak memory, read by a poller beside it; it also warms
    # the caches for the timed runs, which have no poller.
    /volume1/upd@te/updater -x & pid=$!
    peak=0
    while kill -0 $pid 2>/dev/null; do
        hwm=$(awk '/^VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null) && [ -n "$hwm" ] && peak=$hwm
        sleep 0.05
    done
    wait $pid || { rc=$?; echo "updater exit status: $rc"; exit $rc; }
    if [ "$peak" -lt 4096 ]; then verdict=met; else verdict="not met"; fi
    echo "updater peak memory (VmHWM, without children): $peak KiB (goal < 4096: $verdict)"
    # The run and the bare xz -cd + cksum in turns (each pair in the other order than the one
    # before), so that both sides see the same load of the machine.
    ratios=""
    for i in $(seq "$PAIRS"); do
        for side in $( [ $((i % 2)) = 1 ] && echo "run bare" || echo "bare run"); do
            start=$(now)
            if [ "$side" = run ]; then
                /volume1/upd@te/updater -x || { rc=$?; echo "updater exit status: $rc"; exit $rc; }
            else
                /usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/bare.tar &&
                    /usr/bin/cksum -o 3 /volume1/bare.tar > /dev/null || exit 1
                rm -f /volume1/bare.tar
            fi
            elapsed=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
            if [ "$side" = run ]; then run=$elapsed; else bare=$elapsed; fi
        done
        ratio=$(awk -v r="$run" -v b="$bare" 'BEGIN { printf "%.4f", r / b }')
        printf 'pair %d: updater run %.2f s, xz -cd + cksum %.2f s, ratio %s\n' "$i" "$run" "$bare" "$ratio"
        ratios="$ratios $ratio"
    done
    echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk '{ r[NR] = $1 } END {
        median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2;
        printf "ratio over %d pairs: median %.3f, spread %.3f .. %.3f (goal <= 1.02: %s)\n", NR, median, r[1], r[NR],
            median <= 1.02 ? "met" : "not met" }'
    exit 0
fi
progress_legend
# What the program and the commands it runs print (dd's record counts, for one) goes to a file,
# shown after the bar, so that it does not cut through the bar's line.
/volume1/upd@te/updater > /tmp/updater.output 2>&1 & pid=$!
last=""
while kill -0 $pid 2>/dev/null; do
    record=$(cat /tmp/update.progress 2>/dev/null | tr -d ' ')
    if [ -n "$record" ] && [ "$record" != "$last" ]; then
        progress_draw "$record"
        last=$record
    fi
    sleep 0.1
done
wait $pid; rc=$?
# The record the run ended with, drawn too: the loop may have missed it.
record=$(tr -d ' ' < /tmp/update.progress)
progress_draw "$record"
printf '\n  progress record at the end: %s\n' "$record"
if [ -s /tmp/updater.output ]; then
    echo; echo "== printed by the updater and the commands it ran"; cat /tmp/updater.output
fi
echo; echo "== /var/log/zoviupdate.log"; cat /var/log/zoviupdate.log
if [ -f /tmp/update.message ]; then echo; echo "== /tmp/update.message"; cat /tmp/update.message; fi
echo; echo "== staged on /volume1"; ls -l /volume1 | grep -v 'upd@te'
[ -f /volume1/checksum.zovi ] && { echo "== /volume1/checksum.zovi"; cat /volume1/checksum.zovi; }
if [ "$SCENARIO" = usb ] && mount /dev/zoviboot2 /mnt 2>/dev/null; then
    echo; echo "== the boot partition after the run"; ls -l /mnt; umount /mnt
fi
echo; echo "updater exit status: $rc"
exit $rc
INSIDE

bold "Running the updater in the simulated appliance ($scenario)..."
set +e
"$bin/appliance" run --scenario "$work/scenario" --work "$work/run" --share "$work" --timeout 1800 -- \
    /usr/bin/env PATCH="$work/patch" SCENARIO="$scenario" PAIRS="${BENCH_PAIRS:-5}" /bin/sh "$work/inside.sh"
rc=$?
set -e
echo
if [ "$scenario" = flash ]; then
    bold "Flash requests of the run, per partition:"
    flash_summary "$work/run/flash.log"
fi
# The benchmark's many runs would bury its figures under their log lines.
if [ "$scenario" != bench ]; then
    bold "System log of the run (updater lines):"
    grep 'updater' "$work/run/syslog" || true
fi
exit $rc
