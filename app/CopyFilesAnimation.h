#pragma once

#include <QTimer>
#include <QWidget>

// The activity animation of the panel: a sheet flies from one folder to the other, in a loop,
// while the image goes to the box. Stopped, it shows its first frame and stands still.
//
// The clip is drawn at its own size in the middle of the control, neither stretched nor moved
// when the control is larger.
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

private:
    void Advance();

    QTimer timer_;
    int frame_ = 0;
};
