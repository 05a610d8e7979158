#!/usr/bin/env bash
# The set-up script ./run, piece by piece, without installing a package or building the project.
#   run_test.sh SOURCE_DIR CASE
# quiet-build  quiet_build ends with the build's own status, on a terminal (which script gives) and
#              without one: a fresh build, the same again with nothing to do, a failing one; on a
#              tiny CMake project
# needs-root   ./run demo and ./run bench refuse an unprivileged user at once, before anything is
#              installed or built; root gets past to the build (apt-get, dpkg and cmake are stubs)
# dpkg-lock    install_missing waits for the dpkg lock that another dpkg holds, then goes on
#              (apt-get and dpkg on a scratch package database without package sources)
set -euo pipefail
src=$1 case=$2
# The unprivileged user: nobody when the test runs as root, else the test's own.
unprivileged=()
[ "$(id -u)" -ne 0 ] || unprivileged=(setpriv --reuid=65534 --regid=65534 --clear-groups)

scratch=$(mktemp -d)
chmod 755 "$scratch"
# The unprivileged user must reach the scratch folder, which a private TMPDIR (mode 0700) hides.
if [ "$case" = needs-root ] && ! "${unprivileged[@]}" test -x "$scratch"; then
    rm -rf "$scratch"
    scratch=$(mktemp -d -p /tmp)
    chmod 755 "$scratch"
fi
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*"; failed=1; }
failed=0

case $case in
quiet-build)
    mkdir "$scratch/project"
    cat > "$scratch/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(tiny NONE)
# One step, which makes a file; with FAIL, one that fails.
if(FAIL)
  set(step false)
else()
  set(step ${CMAKE_COMMAND} -E touch made)
endif()
add_custom_command(OUTPUT made COMMAND ${step})
add_custom_target(tiny ALL DEPENDS made)
EOF
    # quiet_build DIR -- -DFAIL=ON|OFF in the tiny project, by a shell that sourced ./run.
    quiet() {  # quiet TERMINAL DIR FAIL
        local command
        command=$(printf '%q ' bash -c 'source "$1"; cd "$2"; quiet_build "$3" -- -DFAIL="$4"' _ \
            "$src/run" "$scratch/project" "$scratch/$2" "$3")
        if [ "$1" = terminal ]; then
            script -qec "$command" /dev/null < /dev/null
        else
            bash -c "$command" < /dev/null
        fi
    }
    for terminal in terminal none; do
        for step in "fresh OFF 0 run: built" "again OFF 0 run: built" "failing ON 1 FAILED:.*run: the build in"; do
            read -r name option want pattern <<<"$step"
            dir=build-$terminal-$option
            status=0
            out=$(quiet "$terminal" "$dir" "$option" 2>&1) || status=$?
            if [ "$want" = 0 ] && [ "$status" -ne 0 ]; then
                fail "$terminal, $name build: status $status: $out"
            elif [ "$want" != 0 ] && [ "$status" -eq 0 ]; then
                fail "$terminal, $name build: status 0: $out"
            fi
            tr '\r\n' '  ' <<<"$out" | grep -q "$pattern $scratch/$dir" ||
                fail "$terminal, $name build: no '$pattern $scratch/$dir' in: $out"
        done
    done
    ;;
needs-root)
    cp "$src/run" "$scratch/run"
    # Stubs of everything that installs or builds: a run that reaches one says so.
    mkdir "$scratch/stubs"
    for tool in apt-get cmake dpkg sudo; do
        printf '#!/bin/sh\necho "stub %s $*" >&2\nexit 1\n' "$tool" > "$scratch/stubs/$tool"
    done
    printf '#!/bin/sh\necho "install ok installed"\n' > "$scratch/stubs/dpkg-query"
    chmod 755 "$scratch"/stubs/*
    for job in demo bench; do
        status=0
        out=$("${unprivileged[@]}" env PATH="$scratch/stubs:$PATH" "$scratch/run" "$job" 2>&1) || status=$?
        [ "$status" = 1 ] || fail "./run $job as an unprivileged user: status $status"
        [ "$out" = "run: ./run $job needs root (the simulated appliance: namespaces, mounts, loop devices)" ] ||
            fail "./run $job as an unprivileged user printed: $out"
        [ ! -e "$scratch/build" ] || fail "./run $job as an unprivileged user made $scratch/build"
        if [ "$(id -u)" -eq 0 ]; then
            out=$(PATH="$scratch/stubs:$PATH" "$scratch/run" "$job" 2>&1) || true
            grep -q '^stub cmake' <<<"$out" || fail "./run $job as root did not reach the build: $out"
        fi
    done
    ;;
dpkg-lock)
    [ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
    # A package database of its own, and apt-get's every folder in the scratch folder: no package
    # sources, so that nothing can be installed; the package asked for exists nowhere either.
    admin=$scratch/dpkg
    mkdir -p "$admin/updates" "$admin/info" "$scratch"/{lists/partial,cache/archives/partial,log,etc/parts,etc/preferences.d,etc/sources.list.d}
    : > "$admin/status"
    : > "$scratch/etc/sources.list"
    cat > "$scratch/apt.conf" <<EOF
Dir::State "$scratch";
Dir::State::status "$admin/status";
Dir::State::Lists "$scratch/lists";
Dir::Cache "$scratch/cache";
Dir::Log "$scratch/log";
Dir::Etc::parts "$scratch/etc/parts";
Dir::Etc::sourcelist "$scratch/etc/sources.list";
Dir::Etc::sourceparts "$scratch/etc/sources.list.d";
Dir::Etc::preferencesparts "$scratch/etc/preferences.d";
EOF
    export APT_CONFIG=$scratch/apt.conf DPKG_ADMINDIR=$admin
    # Another dpkg holds the lock for three seconds.
    sleep 3 | dpkg --admindir="$admin" --set-selections & holder=$!
    trap 'kill $holder 2>/dev/null || :; wait $holder || :; rm -rf "$scratch"' EXIT
    for _ in $(seq 100); do
        [ -e "$admin/lock-frontend" ] &&
            awk -v inode=":$(stat -c %i "$admin/lock-frontend")" '$6 ~ inode "$" { found = 1 } END { exit !found }' /proc/locks &&
            break
        sleep 0.05
    done
    out=$(bash -c 'source "$1"; install_missing updater-test-no-such-package' _ "$src/run" 2>&1) || true
    # apt-get went past the lock: its error is about the package.
    grep -q 'Unable to locate package updater-test-no-such-package' <<<"$out" ||
        fail "install_missing did not wait for the dpkg lock: $out"
    ;;
*)
    echo "unknown case $case"; exit 2
    ;;
esac
exit $failed
