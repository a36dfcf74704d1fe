/*
 * Paints the fixed-size banner pixmap: a white ground, a purple gradient ribbon with the title and
 * two subtitle lines, then a box, a cable from the left edge into it, and data blocks above the
 * cable. PaintBanner owns the painter, and DrawBox draws with it, changing its pen, brush and font
 * on the way.
 */
#include "window/Banner.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor Deep(72, 16, 96);
const QColor Bright(150, 60, 170);
const QColor Accent(209, 116, 31);

// Leaves pen, brush and font changed, so each later drawing in PaintBanner sets its own first.
void DrawBox(QPainter& p, const QRectF& box) {
    // Cabinet with a darker front strip, a display and a power light.
    QLinearGradient shade(box.topLeft(), box.bottomLeft());
    shade.setColorAt(0, QColor(90, 90, 96));
    shade.setColorAt(1, QColor(36, 36, 40));
    p.setPen(QPen(QColor(20, 20, 24), 1));
    p.setBrush(shade);
    p.drawRoundedRect(box, 3, 3);

    // For the 26-pixel-high box at (112, 52), the display starts 8 px in and 6 px down, and is 34
    // by 14.
    const QRectF display(box.left() + 8, box.top() + 6, 34, box.height() - 12);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(10, 30, 16));
    p.drawRect(display);
    QFont digits;
    digits.setFamilies({"DejaVu Sans Mono", "Monospace"});
    digits.setStyleHint(QFont::Monospace);
    digits.setPixelSize(9);
    digits.setBold(true);
    p.setFont(digits);
    p.setPen(QColor(80, 240, 120));
    p.drawText(display, Qt::AlignCenter, STB_VERSION);

    p.setBrush(QColor(80, 240, 120));
    p.drawEllipse(QPointF(box.right() - 8, box.center().y()), 2.2, 2.2);
    p.setBrush(QColor(60, 60, 66));
    for (int i = 0; i < 3; ++i) {
        // Three vents start at 50, 59 and 68 px from the box's left edge; each is 6 by 4, centred
        // vertically.
        p.drawRoundedRect(QRectF(box.left() + 50 + i * 9, box.center().y() - 2, 6, 4), 1, 1);
    }
}

}  // namespace

QPixmap PaintBanner() {
    QPixmap banner(BannerWidth, BannerHeight);
    // A new QPixmap's pixels are undefined until filled.
    banner.fill(Qt::white);
    QPainter p(&banner);
    p.setRenderHint(QPainter::Antialiasing);

    // Ribbon behind the product name.
    QLinearGradient ribbon(0, 0, BannerWidth, 0);
    ribbon.setColorAt(0, Deep);
    ribbon.setColorAt(1, Bright);
    p.setPen(Qt::NoPen);
    p.setBrush(ribbon);
    p.drawRoundedRect(QRectF(0.5, 0.5, BannerWidth - 1, 40), 6, 6);

    QFont title;
    title.setFamilies({"DejaVu Sans", "Sans Serif"});
    title.setStyleHint(QFont::SansSerif);
    title.setPixelSize(26);
    title.setBold(true);
    title.setItalic(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(10, 2, 80, 38), Qt::AlignVCenter | Qt::AlignLeft, "STB");

    QFont subtitle = title;
    subtitle.setPixelSize(11);
    subtitle.setItalic(false);
    p.setFont(subtitle);
    p.drawText(QRectF(80, 6, 140, 14), Qt::AlignRight | Qt::AlignVCenter, "Serial");
    p.drawText(QRectF(80, 20, 140, 14), Qt::AlignRight | Qt::AlignVCenter, "DownLoader");

    // The box, the cable from the tool, and the data going down it.
    DrawBox(p, QRectF(112, 52, 104, 26));
    QPainterPath cable;
    cable.moveTo(6, 66);
    // Ends at (112, 65), the box's left edge at its vertical centre.
    cable.cubicTo(40, 50, 70, 82, 112, 65);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(40, 40, 40), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    // Stroked twice, a 3 px dark pen under a 1.5 px accent pen, so the accent line has a dark
    // outline.
    p.setPen(QPen(Accent, 1.5));
    p.drawPath(cable);

    p.setPen(Qt::NoPen);
    p.setBrush(Accent);
    for (int i = 0; i < 4; ++i) {
        // Points at 20, 40, 60 and 80 percent of the cable; each block sits 5 to 10 px above its
        // point.
        const QPointF at = cable.pointAtPercent(0.2 + i * 0.2);
        p.drawRect(QRectF(at.x() - 3, at.y() - 10, 6, 5));
    }
    p.setBrush(QColor(40, 40, 40));
    // The plug covers the cable's start at (6, 66) and is drawn last, so it lies on top.
    p.drawRoundedRect(QRectF(0, 60, 10, 12), 2, 2);
    return banner;
}
