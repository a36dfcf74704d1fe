#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <array>

// The activity animation of the panel: a sheet flies from one folder to the other, in a loop,
// while the image goes to the box. Stopped, it shows its first frame and stands still.
//
// The clip is drawn at its own size in the middle of the control, neither stretched nor moved
// when the control is larger.
//
// The animation plays during the transfer, where every bit of the program's time counts: each
// frame is drawn once, into a picture kept for the loops that follow, and a new frame repaints
// only where the sheet was and where it now is, since the folders stand still.
class CopyFilesAnimation : public QWidget {
    Q_OBJECT
public:
    static constexpr int FrameCount = 30;
    static constexpr int FramePeriodMs = 50;
    static constexpr int ClipWidth = 272;
    static constexpr int ClipHeight = 60;

    explicit CopyFilesAnimation(QWidget* parent = nullptr);

    void SetActive(bool active);
    bool IsActive() const { return timer_.isActive(); }
    int Frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Advance();
    // Where the clip's top left corner sits in the control.
    QPoint ClipOrigin() const;
    // The part of the control that the sheet covers in a frame.
    QRect SheetRect(int frame) const;
    // The frame's picture: all that the frame draws, on the window's face.
    const QPixmap& FramePicture(int frame);

    QTimer timer_;
    int frame_ = 0;
    std::array<QPixmap, FrameCount> frames_;
};
