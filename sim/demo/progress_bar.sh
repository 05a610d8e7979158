# The demo's live drawing of the progress record "/tmp/update.progress", for the script that runs
# in the appliance (a POSIX shell there): sourced into it.

# One line that names the stage letters.
progress_legend() {
    echo "  A analysis, P boot images, C staging, R done (reboot next), S done (shutdown)"
}

# progress_draw RECORD: the record (letter, ":", value, ":", without its blanks) as one line drawn
# over the line before; a failed stage as its result code, a finished run as a whole bar.
progress_draw() {
    letter=${1%%:*}; value=${1#*:}; value=${value%%:*}
    case $value in
    ''|-|*[!0-9-]*|?*-*) ;;  # not a number: a record being rewritten, drawn at the next look
    -*) printf '\r  progress %s stopped with result %-44s' "$letter" "${value#-}" ;;
    *)
        # R and S (value 0) are written when the run is done.
        case $letter in
        R|S) label=done value=100 ;;
        *) label=$value% ;;
        esac
        bar=$(printf '%*s' $((value / 2)) '' | tr ' ' '#')
        printf '\r  progress %s %4s [%-50s]' "$letter" "$label" "$bar"
        ;;
    esac
}
