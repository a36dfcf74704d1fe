#include "window/RoundRectShape.h"

#include <QPainter>
#include <algorithm>

RoundRectShape::RoundRectShape(QColor pen, QColor fill, QWidget* parent)
    : QWidget(parent), pen_(pen), fill_(fill) {}

void RoundRectShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(pen_, 1));
    p.setBrush(fill_);
    // Corners a quarter of the shorter side across; the half-pixel inset keeps the pen inside.
    const qreal radius = std::min(width(), height()) / 8.0;
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}
