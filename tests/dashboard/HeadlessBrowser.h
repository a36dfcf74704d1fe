#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>
#include <map>
#include <memory>

// Debian's chromium, headless, driven over its DevTools protocol: a page stays open while the
// test reads it again and again (a page that follows an event stream never finishes loading, so
// --dump-dom would wait for ever). A new empty profile each time; nothing of the machine's
// network is asked for.
class HeadlessBrowser {
public:
    HeadlessBrowser();
    ~HeadlessBrowser();

    // Whether the browser started and a page is attached; Problem() says why not.
    bool Ready() const { return ready_; }
    const QString& Problem() const { return problem_; }
    // The browser's own process (its helpers are its descendants); 0 when it did not start.
    qint64 Pid() const { return process_.processId(); }

    // Opens an address in the page, waiting for its load event.
    bool Navigate(const QString& url);
    // Evaluates a script expression in the page; its value (JSON-able), or an undefined value
    // with Problem() set.
    QJsonValue Evaluate(const QString& expression);
    // Evaluates `expression` until it is true, for `ms` at most.
    bool WaitFor(const QString& expression, int ms);
    // The page as a PNG, `width` by `height` CSS pixels.
    QByteArray Screenshot(int width, int height);

private:
    // Sends a command (to the page's session unless `browser`) and waits for its answer.
    QJsonObject Call(const QString& method, const QJsonObject& params = {}, bool browser = false,
                     int ms = 15000);

    QTemporaryDir profile_;
    QProcess process_;
    QWebSocket socket_;
    QString session_;
    int nextId_ = 1;
    std::map<int, QJsonObject> answers_;
    bool loaded_ = false;
    bool ready_ = false;
    QString problem_;
};
