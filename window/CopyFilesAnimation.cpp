#include "window/CopyFilesAnimation.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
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

// Where the sheet is in a frame, in the clip: it rises out of the source folder, flies over in an
// arc, turning once, and sinks into the target folder.
struct SheetPlace {
    QPointF centre;
    qreal degrees;
};

const QRectF SourceFolder(24, 22, 52, 36);
const QRectF TargetFolder(CopyFilesAnimation::ClipWidth - 24 - 52, 22, 52, 36);

SheetPlace PlaceOfSheet(int frame) {
    const qreal t = static_cast<qreal>(frame) / (CopyFilesAnimation::FrameCount - 1);
    const QPointF from(SourceFolder.center().x(), SourceFolder.top() + 14);
    const QPointF to(TargetFolder.center().x(), TargetFolder.top() + 14);
    const qreal x = from.x() + (to.x() - from.x()) * t;
    const qreal y = from.y() - std::sin(t * std::numbers::pi) * 28;
    return {{x, y}, t * 360.0};
}

// The part of the clip that the sheet covers in a frame: its outline with its pen, and a pixel
// more for the antialiased edge.
QRect SheetRectInClip(int frame) {
    const SheetPlace place = PlaceOfSheet(frame);
    QTransform toClip;
    toClip.translate(place.centre.x(), place.centre.y());
    toClip.rotate(place.degrees);
    return toClip.mapRect(QRectF(-11, -14, 22, 28)).toAlignedRect().adjusted(-1, -1, 1, 1);
}

// Everything a frame draws, in the clip: the sheet rises above the clip's top edge. A frame's
// picture covers all of it, as the antialiased edges of a shape that crosses the edge of the
// picture would come out differently from those the window draws.
const QRect& DrawnRectInClip() {
    static const QRect drawn = [] {
        QRect all(0, 0, CopyFilesAnimation::ClipWidth, CopyFilesAnimation::ClipHeight);
        for (int frame = 0; frame < CopyFilesAnimation::FrameCount; ++frame) {
            all |= SheetRectInClip(frame);
        }
        return all;
    }();
    return drawn;
}

void DrawFrame(QPainter& p, int frame) {
    p.setRenderHint(QPainter::Antialiasing);
    DrawFolder(p, SourceFolder, false);
    DrawFolder(p, TargetFolder, false);

    const SheetPlace place = PlaceOfSheet(frame);
    p.save();
    p.translate(place.centre);
    p.rotate(place.degrees);
    DrawSheet(p);
    p.restore();

    DrawFolder(p, SourceFolder, true);
    DrawFolder(p, TargetFolder, true);
}

}  // namespace

CopyFilesAnimation::CopyFilesAnimation(QWidget* parent) : QWidget(parent) {
    // Each paint covers what it repaints with the window's face and the frame's picture, so
    // nothing beneath the control needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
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
        update(SheetRect(frame_) | SheetRect(0));
        frame_ = 0;
    }
}

void CopyFilesAnimation::Advance() {
    const int last = frame_;
    frame_ = (frame_ + 1) % FrameCount;
    update(SheetRect(last) | SheetRect(frame_));
}

QPoint CopyFilesAnimation::ClipOrigin() const {
    return {(width() - ClipWidth) / 2, (height() - ClipHeight) / 2};
}

QRect CopyFilesAnimation::SheetRect(int frame) const {
    return SheetRectInClip(frame).translated(ClipOrigin());
}

const QPixmap& CopyFilesAnimation::FramePicture(int frame) {
    QPixmap& picture = frames_[static_cast<std::size_t>(frame)];
    const qreal ratio = devicePixelRatioF();
    // Drawn again on a screen of another pixel ratio.
    if (picture.isNull() || picture.devicePixelRatio() != ratio) {
        const QRect& drawn = DrawnRectInClip();
        picture = QPixmap(drawn.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(palette().color(QPalette::Window));
        QPainter p(&picture);
        p.translate(-drawn.topLeft());
        DrawFrame(p, frame);
    }
    return picture;
}

void CopyFilesAnimation::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QRect pictured = DrawnRectInClip().translated(ClipOrigin());
    const QRect shown = pictured & rect();
    // Around the clip, the control shows the window's face, as the window paints it.
    if (!shown.contains(event->rect())) {
        p.fillRect(event->rect(), palette().window());
    }
    if (shown.intersects(event->rect())) {
        const QPixmap& picture = FramePicture(frame_);
        const qreal ratio = picture.devicePixelRatio();
        const QRectF source(QPointF(shown.topLeft() - pictured.topLeft()) * ratio,
                            QSizeF(shown.size()) * ratio);
        p.drawPixmap(QRectF(shown), picture, source);
    }
}

void CopyFilesAnimation::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        frames_ = {};
    }
    QWidget::changeEvent(event);
}
