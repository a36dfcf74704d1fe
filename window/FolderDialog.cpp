#include "window/FolderDialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QObject>
#include <QWidget>

#include "session/Interruption.h"

QString ChoosePackageFolder() {
    // A signal closes the dialog as Cancel would; the caller then ends with the signal's status.
    QObject watch;
    interruption::WatchFromEventLoop(&watch, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
        }
    });
    // A menu entry starts the program in a folder that says nothing about the packages (the home
    // folder on Linux, a system folder on Windows): the dialog opens in the home folder, from
    // where the technician's own folders are reached.
    return QFileDialog::getExistingDirectory(nullptr, QString::fromUtf8(FolderDialogCaption),
                                             QDir::homePath());
}
