#pragma once

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "station/Station.h"

class QGridLayout;

namespace station {

// A port's tile: the port and its adapter, the stage, the box's model and versions, the two bars,
// the outcome in words and colour with the time it took, and the last lines of the log. A click
// shows the whole log of the port's box.
class PortTile final : public QFrame {
    Q_OBJECT

public:
    explicit PortTile(const PortRunner& port, QWidget* parent = nullptr);

    void Refresh();
    // The outcome's colour, and the tile's colour while a box is in progress or the port is gone.
    static QColor OutcomeColour(RunOutcome outcome);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    const PortRunner& port_;
    QLabel* title_;
    QLabel* stage_;
    QLabel* box_;
    QProgressBar* download_;
    QProgressBar* flash_;
    QLabel* outcome_;
    QLabel* log_;
    QLabel* tally_;
};

// The station's window: the package (or the library and how many packages it holds) and the
// counters at the head, with a warning while other running stations carry this one's name, and a
// tile per port beneath; up to sixteen tiles fit a 1366 x 768 screen. On a smaller screen the
// window opens no larger than the screen, fewer tiles share a row so that each stays readable, and
// the rows scroll.
class StationWindow final : public QWidget {
    Q_OBJECT

public:
    explicit StationWindow(Station& station, QWidget* parent = nullptr);

    const std::vector<PortTile*>& Tiles() const { return tiles_; }

    // How many other running stations carry this station's name, as the live view last told: the
    // head warns while there are any, and the warning goes once there are none.
    void ShowNamesakes(int others);

    // Lines of a box's log that a tile shows.
    static constexpr int TileLogLines = 3;

    // The size the window opens at on a screen with room for it.
    static constexpr QSize PreferredSize{1366, 740};
    // The narrowest a tile gets before fewer tiles share a row.
    static constexpr int ReadableTileWidth = 300;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void AddTile(PortRunner* port);
    // Puts the tiles in as many columns as the width has room for.
    void LayOutTiles();
    void Refresh();

    Station& station_;
    QLabel* package_;
    QLabel* namesakes_;
    QLabel* totals_;
    QScrollArea* scroll_;
    QGridLayout* grid_;
    int columns_ = 0;
    std::vector<PortTile*> tiles_;
    // Many events a second come from a bench of ports: the window redraws at most this often.
    QTimer refresh_;
};

}  // namespace station
