# shellcheck shell=bash
# Where the window's programs show: the display there is, or a virtual one. Source it; it defines
# functions only. The virtual display needs xvfb and xauth (scripts/setup.sh installs them).

# on_virtual_display COMMAND...: runs COMMAND on a display of its own (Xvfb, a 1024x768 screen in
# 24-bit colour), which ends with it.
on_virtual_display() {
    xvfb-run -a -s "-screen 0 1024x768x24 -noreset" "$@"
}

# on_display COMMAND...: runs COMMAND on $DISPLAY when there is one, else on a virtual display.
on_display() {
    if [[ -n "${DISPLAY:-}" ]]; then
        "$@"
    else
        on_virtual_display "$@"
    fi
}
