#pragma once

#include <QColor>
#include <QWidget>

// A rounded rectangle filled solid, its pen drawn inside the control's frame.
class RoundRectShape : public QWidget {
    Q_OBJECT
public:
    RoundRectShape(QColor pen, QColor fill, QWidget* parent = nullptr);

    QColor PenColor() const { return pen_; }
    QColor FillColor() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor pen_;
    QColor fill_;
};
