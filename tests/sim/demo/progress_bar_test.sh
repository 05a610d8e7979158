#!/bin/sh
# The demo's drawing of the progress record, in the appliance's shell: each record as the line the
# user sees, and the legend that names every stage letter.
#   progress_bar_test.sh SOURCE_DIR
set -u
. "$1/sim/demo/progress_bar.sh"
failed=0
hashes() { printf '%*s' "$1" '' | tr ' ' '#'; }
check() {  # check RECORD LINE
    got=$(progress_draw "$1" | tr -d '\r')
    [ "$got" = "$2" ] || { echo "FAIL: $1 drawn as '$got', not '$2'"; failed=1; }
}
check "A:10:" "  progress A  10% [$(hashes 5)$(printf '%45s' '')]"
check "C:70:" "  progress C  70% [$(hashes 35)$(printf '%15s' '')]"
check "P:100:" "  progress P 100% [$(hashes 50)]"
check "P:0:" "  progress P   0% [$(printf '%50s' '')]"
# The run done, the appliance to restart or to shut down next: a whole bar.
check "R:0:" "  progress R done [$(hashes 50)]"
check "S:0:" "  progress S done [$(hashes 50)]"
check "A:-21:" "  progress A stopped with result 21$(printf '%42s' '')"
# A record caught while it is rewritten is not drawn.
for partial in "P:" "P:-" "P:4x:" "C:7-0:"; do check "$partial" ""; done
legend=$(progress_legend)
for letter in A P C R S; do
    echo "$legend" | grep -q " $letter [a-z]" || { echo "FAIL: the legend does not name $letter: $legend"; failed=1; }
done
exit $failed
