#include "tests/dashboard/HeadlessBrowser.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <filesystem>

namespace {

// Runs the event loop until `done` holds or `ms` have passed.
template <typename Done>
bool Spin(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!done()) {
            QThread::msleep(5);
        }
    }
    return true;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser() {
    QStringList args{"--headless",
                     "--disable-gpu",
                     "--disable-quic",
                     "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-extensions",
                     "--user-data-dir=" + profile_.path(),
                     "--remote-debugging-port=0",
                     "about:blank"};
    // Chromium's sandbox needs user namespaces that root is not given: as root it runs without.
    if (::geteuid() == 0) {
        args.prepend("--no-sandbox");
    }
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("chromium", args);
    if (!process_.waitForStarted(10000)) {
        problem_ = "chromium did not start: " + process_.errorString();
        return;
    }
    // It names its DevTools address on standard error.
    QString address;
    QByteArray said;
    Spin(
        [&] {
            said += process_.readAllStandardError();
            const QRegularExpressionMatch match =
                QRegularExpression("DevTools listening on (ws://\\S+)").match(QString(said));
            if (match.hasMatch()) {
                address = match.captured(1);
            }
            return !address.isEmpty() || process_.state() != QProcess::Running;
        },
        30000);
    if (address.isEmpty()) {
        problem_ = "chromium gave no DevTools address: " + QString(said);
        return;
    }
    QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains("id")) {
            answers_[message.value("id").toInt()] = message;
        } else if (message.value("method").toString() == "Page.loadEventFired") {
            loaded_ = true;
        }
    });
    socket_.open(QUrl(address));
    if (!Spin([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 10000)) {
        problem_ = "the DevTools socket did not open: " + socket_.errorString();
        return;
    }
    const QJsonObject target = Call("Target.createTarget", {{"url", "about:blank"}}, true);
    const QString targetId = target.value("result").toObject().value("targetId").toString();
    const QJsonObject attached =
        Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, true);
    session_ = attached.value("result").toObject().value("sessionId").toString();
    if (session_.isEmpty()) {
        problem_ = "no page to drive: " + QJsonDocument(attached).toJson();
        return;
    }
    Call("Page.enable");
    Call("Runtime.enable");
    ready_ = true;
}

HeadlessBrowser::~HeadlessBrowser() {
    if (socket_.state() == QAbstractSocket::ConnectedState) {
        socket_.close();
    }
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The profile's helpers may still be writing into it as the browser goes.
    for (int attempt = 0; attempt < 20 && QDir(profile_.path()).exists(); ++attempt) {
        std::error_code ignored;
        std::filesystem::remove_all(profile_.path().toStdString(), ignored);
        if (QDir(profile_.path()).exists()) {
            QThread::msleep(100);
        }
    }
}

QJsonObject HeadlessBrowser::Call(const QString& method, const QJsonObject& params, bool browser,
                                  int ms) {
    const int id = nextId_++;
    QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
    if (!browser) {
        message["sessionId"] = session_;
    }
    socket_.sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    if (!Spin([&] { return answers_.count(id) > 0; }, ms)) {
        problem_ = method + " was not answered";
        return {};
    }
    QJsonObject answer = answers_[id];
    answers_.erase(id);
    if (answer.contains("error")) {
        problem_ = method + ": " + QJsonDocument(answer.value("error").toObject()).toJson();
    }
    return answer;
}

bool HeadlessBrowser::Navigate(const QString& url) {
    loaded_ = false;
    const QJsonObject answer = Call("Page.navigate", {{"url", url}});
    if (answer.isEmpty() || answer.contains("error") ||
        answer.value("result").toObject().contains("errorText")) {
        problem_ = "cannot open " + url + ": " + QJsonDocument(answer).toJson();
        return false;
    }
    return Spin([&] { return loaded_; }, 15000);
}

QJsonValue HeadlessBrowser::Evaluate(const QString& expression) {
    const QJsonObject answer =
        Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    const QJsonObject result = answer.value("result").toObject();
    if (result.contains("exceptionDetails")) {
        problem_ =
            expression + ": " + QJsonDocument(result.value("exceptionDetails").toObject()).toJson();
        return QJsonValue(QJsonValue::Undefined);
    }
    return result.value("result").toObject().value("value");
}

bool HeadlessBrowser::WaitFor(const QString& expression, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (Evaluate(expression).toBool()) {
            return true;
        }
        Spin([] { return false; }, 100);
    }
    return false;
}

QByteArray HeadlessBrowser::Screenshot(int width, int height) {
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    const QJsonObject answer = Call("Page.captureScreenshot", {{"format", "png"}});
    return QByteArray::fromBase64(
        answer.value("result").toObject().value("data").toString().toLatin1());
}
