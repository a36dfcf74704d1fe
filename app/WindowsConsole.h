#pragma once

// A window program on Windows starts without standard output or standard error unless whoever
// started it redirected them. Started from a console (cmd, PowerShell), the program attaches to
// that console: it writes its transcript and its answers to --help and --version there instead,
// and the console's Ctrl-C, Ctrl-Break and closing reach it; streams that were redirected stay
// where they lead.
void ConnectParentConsole();
