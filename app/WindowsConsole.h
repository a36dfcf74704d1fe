#pragma once

// A window program on Windows starts without standard output or standard error unless whoever
// started it redirected them. Started from a console (cmd, PowerShell), the program writes its
// transcript and its answers to --help and --version to that console instead; streams that were
// redirected stay where they lead.
void ConnectParentConsole();
