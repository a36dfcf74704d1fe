#include "window/LogPane.h"

#include <QKeyEvent>

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void LogPane::keyPressEvent(QKeyEvent* event) {
    if (!event->text().isEmpty()) {
        emit CharactersTyped(event->text());
    }
    // Moving about and copying still work; the key has been dealt with here either way, so it
    // must not travel on to the window and be passed on a second time.
    QPlainTextEdit::keyPressEvent(event);
    event->accept();
}
