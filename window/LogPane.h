#pragma once

#include <QPlainTextEdit>

class QKeyEvent;

// The log: a read-only text that only grows. The characters typed into it are passed on (they
// may be the supervisor access sequence) and never shown.
class LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogPane(QWidget* parent = nullptr);

signals:
    void CharactersTyped(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
