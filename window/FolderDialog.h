#pragma once

#include <QString>

// --choose-folder: the menu entries start the program where no package is, so the technician
// picks the package folder in the system's folder dialog. Returns the folder as chosen, or an
// empty text when the dialog was cancelled.
QString ChoosePackageFolder();

// The dialog's caption, by which the tests find it on the display.
inline constexpr const char* FolderDialogCaption =
    "Choose the package folder (install.inc, rom.bin)";
