#include "app/CopyFilesAnimation.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <numbers>

namespace {

const QColor FolderBack(196, 150, 32);
const QColor FolderFront(244, 204, 84);
const QColor FolderEdge(128, 92, 16);

// A folder seen from the front, its tab on the upper left; the top edge of the front is where
// the sheet goes in and comes out.
void DrawFolder(QPainter& p, const QRectF& r, bool frontOnly) {
    const qreal tabWidth = r.width() * 0.4;
    const qreal tabHeight = r.height() * 0.18;
    if (!frontOnly) {
        QPainterPath back;
        back.moveTo(r.left(), r.top() + tabHeight);
        back.lineTo(r.left(), r.top() + 2);
        back.lineTo(r.left() + 2, r.top());
        back.lineTo(r.left() + tabWidth - 4, r.top());
        back.lineTo(r.left() + tabWidth, r.top() + tabHeight);
        back.lineTo(r.right(), r.top() + tabHeight);
        back.lineTo(r.right(), r.bottom());
        back.lineTo(r.left(), r.bottom());
        back.closeSubpath();
        p.setPen(QPen(FolderEdge, 1));
        p.setBrush(FolderBack);
        p.drawPath(back);
        return;
    }
    // The front flap leans back a little, so the opening between it and the back shows.
    QPainterPath front;
    front.moveTo(r.left() + 4, r.top() + tabHeight + 6);
    front.lineTo(r.right() + 3, r.top() + tabHeight + 6);
    front.lineTo(r.right(), r.bottom());
    front.lineTo(r.left(), r.bottom());
    front.closeSubpath();
    p.setPen(QPen(FolderEdge, 1));
    p.setBrush(FolderFront);
    p.drawPath(front);
}

// A written sheet of paper, centred on the origin.
void DrawSheet(QPainter& p) {
    const QRectF sheet(-9, -12, 18, 24);
    p.setPen(QPen(QColor(64, 64, 64), 1));
    p.setBrush(Qt::white);
    p.drawRect(sheet);
    p.setPen(QPen(QColor(40, 70, 160), 1));
    for (int line = 0; line < 5; ++line) {
        const qreal y = sheet.top() + 5 + line * 4;
        p.drawLine(QPointF(sheet.left() + 3, y), QPointF(sheet.right() - (line % 2 ? 6 : 3), y));
    }
}

}  // namespace

CopyFilesAnimation::CopyFilesAnimation(QWidget* parent) : QWidget(parent) {
    timer_.setInterval(FramePeriodMs);
    connect(&timer_, &QTimer::timeout, this, &CopyFilesAnimation::Advance);
}

void CopyFilesAnimation::SetActive(bool active) {
    if (active == timer_.isActive()) {
        return;
    }
    if (active) {
        timer_.start();
    } else {
        timer_.stop();
        frame_ = 0;
        update();
    }
}

void CopyFilesAnimation::Advance() {
    frame_ = (frame_ + 1) % FrameCount;
    update();
}

void CopyFilesAnimation::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate((width() - ClipWidth) / 2, (height() - ClipHeight) / 2);

    const QRectF source(24, 22, 52, 36);
    const QRectF target(ClipWidth - 24 - 52, 22, 52, 36);
    DrawFolder(p, source, false);
    DrawFolder(p, target, false);

    // The sheet rises out of the source folder, flies over in an arc, turning once, and sinks
    // into the target folder.
    const qreal t = static_cast<qreal>(frame_) / (FrameCount - 1);
    const QPointF from(source.center().x(), source.top() + 14);
    const QPointF to(target.center().x(), target.top() + 14);
    const qreal x = from.x() + (to.x() - from.x()) * t;
    const qreal y = from.y() - std::sin(t * std::numbers::pi) * 28;
    p.save();
    p.translate(x, y);
    p.rotate(t * 360.0);
    DrawSheet(p);
    p.restore();

    DrawFolder(p, source, true);
    DrawFolder(p, target, true);
}
