#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <string_view>

// A text of the upgrade as the window and the run record show it. Texts from the upgrade are
// UTF-8 where they name files; texts made of the box's bytes are single-byte characters and are
// shown one character per byte.
inline QString FromProductText(std::string_view text) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (!utf8.hasError()) {
        return decoded;
    }
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
