/*
 * Holds the two fixed texts that ReadCommandLine joins around the parser's option list for --help:
 * Summary comes first and Details after the list. Details is built at compile time by joining
 * string literals with the STB_ORGANISATION macro, so the settings folder and file names it prints
 * are fixed by the build. It keeps %1 and %2 markers, which ReadCommandLine fills through
 * QString::arg with UserSettingsFile() and SystemSettingsFile(). %APPDATA% and %PROGRAMDATA% have
 * no digit after the percent sign, so arg leaves them as written.
 */
#pragma once

// The texts of --help: what the program does and how it is started (Summary), then its settings,
// their files, the exit statuses and the rest (Details), around the options' own list.
namespace help {

// Printed in place of the parser's usage line, which ReadCommandLine drops. Summary ends in a
// newline, and the format "%1\n%2\n\n%3" adds another, so one blank line separates it from the
// options and one follows them. The usage forms follow ReadCommandLine's checks: several --port
// values only with --station, --boxes only there, --send-records with just --record and
// --database, and --list-ports alone.
inline constexpr const char* Summary =
    "Usage: stb-downloader [--port DEVICE] [--no-window] [--record FILE] [--choose-folder]\n"
    "                      [--database CONNINFO] [--station-name NAME] [FOLDER]\n"
    "       stb-downloader --station [--no-window] [--port DEVICE]... [--record FILE]\n"
    "                      [--boxes N] [--database CONNINFO] [--station-name NAME] [FOLDER]\n"
    "       stb-downloader --send-records [--record FILE] [--database CONNINFO]\n"
    "       stb-downloader --list-ports\n"
    "Upgrades the firmware of a set-top box over a serial cable. It reads the upgrade package\n"
    "from FOLDER, or else from the current folder: the descriptor install.inc and the image\n"
    "rom.bin. Start it there, then switch the box on: the program greets the box once a second\n"
    "until it answers, checks it against the package, sends the image and follows the box's\n"
    "reports.\n"
    "What the window's log, a notice or an error box shows also goes to standard output, one\n"
    "line each.\n";

// The organisation's name comes from the build (STB_ORGANISATION), as the settings' folder
// does.
// %1 and %2: the user's and the system-wide settings files, as they are found here.
inline constexpr const char* Details =
    "Settings (INI files of organisation " STB_ORGANISATION
    ", application stb-downloader; the program\n"
    "only reads them):\n"
    "  Link/Port                  the serial device. From the user's file, falling back to\n"
    "                             the system-wide file; default /dev/ttyS0 on Linux, COM1 on\n"
    "                             Windows. --port overrides it for one run. auto takes the\n"
    "                             one USB serial adapter present (else the one serial port),\n"
    "                             never the kernel's console. The menu entries pass --port\n"
    "                             setting-or-auto: this setting wins where it is set.\n"
    "  Records/Database           a PostgreSQL connection string: every box run's record\n"
    "                             also goes to its table stb_runs. From the user's file,\n"
    "                             falling back to the system-wide file; --database overrides\n"
    "                             it. Never with a password: see DATABASE in the manual page.\n"
    "  Supervisor/AccessSequence  the supervisor access sequence, typed into the window to\n"
    "                             enter the supervisor mode. From the system-wide file only:\n"
    "                             one in the user's file is ignored. No default: without\n"
    "                             exactly six characters the supervisor mode cannot be entered.\n"
    "\n"
    "Files:\n"
    "  Linux    the user's    ~/.config/" STB_ORGANISATION
    "/stb-downloader.ini\n"
    "                         ($XDG_CONFIG_HOME/" STB_ORGANISATION
    "/stb-downloader.ini when it is set)\n"
    "           system-wide   /etc/xdg/" STB_ORGANISATION
    "/stb-downloader.ini\n"
    "                         (always there: $XDG_CONFIG_DIRS does not move it)\n"
    "  Windows  the user's    %APPDATA%\\" STB_ORGANISATION
    "\\stb-downloader.ini\n"
    "           system-wide   %PROGRAMDATA%\\" STB_ORGANISATION
    "\\stb-downloader.ini\n"
    "  After each of these files, " STB_ORGANISATION
    ".ini in the same place as the " STB_ORGANISATION
    " folder is\n"
    "  read too (~/.config/" STB_ORGANISATION ".ini, /etc/xdg/" STB_ORGANISATION
    ".ini, ...).\n"
    "  Here: the user's file is %1\n"
    "        the system-wide file is %2\n"
    "\n"
    "Setting the supervisor access sequence (an administrator, in the system-wide file):\n"
    "  [Supervisor]\n"
    "  AccessSequence=\"Ab3;x9\"\n"
    "  Exactly six characters; the file is read as UTF-8, so characters beyond ASCII count as\n"
    "  one each. Write the sequence in double quotes: without them a ; starts a comment, blanks\n"
    "  at either end and after a comma are dropped. Inside the quotes write \\\" for a quote\n"
    "  and \\\\ for a backslash; a sequence that starts with @ is written with @@. The sequence\n"
    "  is never logged, printed or shown.\n"
    "\n"
    "Without a window (--no-window):\n"
    "  The same upgrade and the same lines on standard output; notices and error boxes are\n"
    "  printed (notice: ..., error: ...) and not waited for. Where the window would stay open\n"
    "  and idle, the program ends with status 1: after an error box at start-up, and when the\n"
    "  port does not open. The supervisor mode cannot be entered: there is no window to type\n"
    "  its access sequence into. When standard error is a terminal, a progress line is drawn\n"
    "  there. No display is needed.\n"
    "\n"
    "A station (--station): one program for a bench of ports, box after box on each. Each box\n"
    "  is upgraded by a run of its own without a window, side by side with the others, from the\n"
    "  package in FOLDER (or the current folder), or from the package made for the box when\n"
    "  FOLDER is a package library. Without --port, every serial adapter present is used, and\n"
    "  those plugged in later. With --no-window, one line per finished box on standard output\n"
    "  (port, box, outcome, seconds), and a summary at the end; with a window, a tile per port.\n"
    "  --boxes N ends after N finished boxes; otherwise Ctrl-C, SIGTERM or SIGHUP ends it, and\n"
    "  boxes in progress end as interrupted. --record FILE gets every box's record and the\n"
    "  summary. The supervisor mode is not offered. Exit status: 0 when every box was upgraded\n"
    "  or already current, 1 when any was refused, failed or interrupted, 2 for a wrong command\n"
    "  line, 3 when a box's record or the summary could not be written.\n"
    "\n"
    "Signals: Ctrl-C (SIGINT), SIGTERM and SIGHUP end a run cleanly, with or without the\n"
    "window: the port is closed and its lock released, the last line says at which stage the\n"
    "run was interrupted, and the exit status is 128 + the signal's number (130, 143, 129).\n"
    "A closed standard output (stb-downloader | head -1) does not end an upgrade.\n"
    "\n"
    "Exit status:\n"
    "  0  the box confirmed the upgrade (\"Software Upgrade OK !!!!\"); or --help, --version,\n"
    "     --list-ports\n"
    "  1  the window closed without that: the box was refused, the upgrade failed, or the\n"
    "     window was closed before a box answered; without a window also an error at start-up\n"
    "     or a port that did not open; also a folder dialog that was cancelled\n"
    "  2  a wrong command line (a FOLDER that is not a folder among them), or a record file\n"
    "     that cannot be used; nothing is opened\n"
    "  3  the run ended, but its record could not be written (in place of 0 or 1: the\n"
    "     transcript tells the outcome); a record that waits for the database changes no\n"
    "     status\n"
    "  128+n  the run was ended by signal n\n";

}  // namespace help
