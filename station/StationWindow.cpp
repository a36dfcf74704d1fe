/*
 * Builds the station's window: a head with the package or library, a namesake warning and the
 * totals, above a scrolling grid that holds one PortTile per port. Station::Changed only starts a
 * single-shot timer, and when it fires the head and every tile are refreshed from the station's
 * and each port's current view. PortAdded adds a tile. The column count is worked out again on
 * each resize, and every tile is placed anew when it changes. A close before the station is over
 * only interrupts the station.
 */
#include "station/StationWindow.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFont>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <csignal>

namespace station {

namespace {

// With one redraw per 100 ms, a bench's events make at most ten redraws a second.
constexpr int RefreshMs = 100;
// The most columns the grid ever uses, however wide the window.
constexpr int TileColumns = 4;
constexpr int TileSpacing = 4;
// What the window system adds around the window (a title bar, borders), which the window's own
// size leaves room for.
constexpr QSize FrameAllowance{8, 28};

// Plain text only, so a port name or log line is shown as it stands and is never read as rich
// text.
QLabel* MakeLabel(QWidget* parent, int pointSize, bool bold, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    // A long text (a port's problem, a log line) is cut at the tile's edge: it never widens the
    // tile beyond the screen.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(0);
    return label;
}

// The bar's text fills %p with the percentage, so a value of 42 within 0 to 100 reads "download
// 42%".
QProgressBar* MakeBar(QWidget* parent, const QString& name, const QString& format) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 100);
    bar->setFormat(format);
    bar->setMaximumHeight(16);
    return bar;
}

// An empty object, before the box is known, gives an empty line; a missing field shows as "?".
QString BoxText(const QJsonObject& box) {
    if (box.isEmpty()) {
        return QString();
    }
    return QString("%1   hw %2   sw %3")
        .arg(box.value("model").toString("?"), box.value("hardware").toString("?"),
             box.value("software").toString("?"));
}

}  // namespace

// Failed, StartUpError and Closed share one red; Interrupted, and any outcome the switch does not
// name, falls through to the purple after it.
QColor PortTile::OutcomeColour(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::Upgraded:
            return QColor(0x2e, 0x7d, 0x32);
        case RunOutcome::AlreadyCurrent:
            return QColor(0x15, 0x65, 0xc0);
        case RunOutcome::Refused:
            return QColor(0xe6, 0x51, 0x00);
        case RunOutcome::Failed:
        case RunOutcome::StartUpError:
        case RunOutcome::Closed:
            return QColor(0xc6, 0x28, 0x28);
        case RunOutcome::Interrupted:
            break;
    }
    return QColor(0x6a, 0x1b, 0x9a);
}

// The tile keeps a reference to the port runner, which must outlive it; each Refresh reads the
// port's current view.
PortTile::PortTile(const PortRunner& port, QWidget* parent) : QFrame(parent), port_(port) {
    setObjectName("PortTile");
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip(tr("Click for the whole log of this port's box"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    title_ = MakeLabel(this, 10, true, "PortName");
    stage_ = MakeLabel(this, 9, false, "Stage");
    box_ = MakeLabel(this, 10, false, "Box");
    download_ = MakeBar(this, "DownloadBar", tr("download %p%"));
    flash_ = MakeBar(this, "FlashBar", tr("flash %p%"));
    outcome_ = MakeLabel(this, 15, true, "Outcome");
    log_ = MakeLabel(this, 8, false, "LogTail");
    log_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    tally_ = MakeLabel(this, 8, false, "PortTally");
    for (QWidget* widget : std::initializer_list<QWidget*>{title_, stage_, box_, download_, flash_,
                                                           outcome_, log_, tally_}) {
        layout->addWidget(widget);
    }
    // The log label takes the tile's spare height, so the other rows keep their natural size.
    layout->setStretchFactor(log_, 1);
    Refresh();
}

void PortTile::Refresh() {
    const PortView& view = port_.View();
    title_->setText(view.adapter.isEmpty() ? view.port
                                           : QString("%1   [%2]").arg(view.port, view.adapter));
    // The first case that holds wins: a gone adapter, then a problem, then "starting" before any
    // stage is known.
    QString stage = !view.present             ? tr("adapter gone")
                    : !view.problem.isEmpty() ? view.problem
                    : view.stage.isEmpty()    ? tr("starting")
                                              : view.stage;
    stage_->setText(stage);
    // With a library, the box is shown with the package chosen for it.
    const QString package =
        !port_.InLibrary() || view.package.isEmpty()
            ? QString()
            : "   " +
                  tr("package %1").arg(QString(view.package).replace('\\', '/').section('/', -1));
    // The package shows as the last part of its path, with backslashes counted as slashes, so
    // "C:\pkgs\v2" gives "package v2".
    box_->setText(BoxText(view.box) + package);
    download_->setValue(view.download);
    flash_->setValue(view.flash);

    QPalette palette = this->palette();
    QColor background = palette.color(QPalette::Window);
    if (view.outcome) {
        // The outcome is shown in capitals with whole seconds: 42.6 s shows as 43 s.
        outcome_->setText(QString("%1   %2 s")
                              .arg(tr(StationWords(*view.outcome)).toUpper())
                              .arg(view.seconds, 0, 'f', 0));
        QPalette outcomePalette = outcome_->palette();
        outcomePalette.setColor(QPalette::WindowText, OutcomeColour(*view.outcome));
        outcome_->setPalette(outcomePalette);
        background = OutcomeColour(*view.outcome).lighter(185);
    } else {
        outcome_->setText(view.boxInProgress ? tr("in progress") : QString());
        // With no outcome the label goes back to the default palette, dropping the last outcome's
        // colour.
        outcome_->setPalette(QPalette());
    }
    // Grey overrides the outcome's tint when the adapter is gone, or when a problem stands with no
    // box in progress and no outcome.
    if (!view.present || (!view.problem.isEmpty() && !view.boxInProgress && !view.outcome)) {
        background = QColor(0xd0, 0xd0, 0xd0);
    }
    palette.setColor(QPalette::Window, background);
    setPalette(palette);

    // Takes the last TileLogLines lines: a log of 10 lines starts at index 7, and a log of 2
    // starts at 0.
    const qsizetype from = std::max<qsizetype>(0, view.log.size() - StationWindow::TileLogLines);
    log_->setText(view.log.mid(from).join('\n'));
    const Tally& tally = view.tally;
    tally_->setText(tr("upgraded %1   current %2   refused %3   failed %4   interrupted %5")
                        .arg(tally.Count(RunOutcome::Upgraded))
                        .arg(tally.Count(RunOutcome::AlreadyCurrent))
                        .arg(tally.Count(RunOutcome::Refused))
                        .arg(tally.Count(RunOutcome::Failed))
                        .arg(tally.Count(RunOutcome::Interrupted)));
}

// Each release opens a new dialog, owned by the tile and deleted on close. Its text is the log at
// the moment of the click and does not take in later lines.
void PortTile::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    auto* dialog = new QDialog(this);
    dialog->setObjectName("PortLog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Log of %1").arg(port_.View().port));
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QPlainTextEdit(dialog);
    text->setReadOnly(true);
    text->setPlainText(port_.View().log.join('\n'));
    layout->addWidget(text);
    dialog->resize(700, 500);
    dialog->show();
}

StationWindow::StationWindow(Station& station, QWidget* parent)
    : QWidget(parent), station_(station) {
    setObjectName("StationWindow");
    setWindowTitle(tr("STB Serial DownLoader: station"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    package_ = MakeLabel(this, 12, true, "Package");
    namesakes_ = MakeLabel(this, 12, true, "Namesakes");
    QPalette warning = namesakes_->palette();
    warning.setColor(QPalette::WindowText, PortTile::OutcomeColour(RunOutcome::Failed));
    namesakes_->setPalette(warning);
    namesakes_->hide();
    totals_ = MakeLabel(this, 12, false, "Totals");
    layout->addWidget(package_);
    layout->addWidget(namesakes_);
    layout->addWidget(totals_);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("Tiles");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* tiles = new QWidget(scroll_);
    grid_ = new QGridLayout(tiles);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(TileSpacing);
    scroll_->setWidget(tiles);
    layout->addWidget(scroll_, 1);
    // The screen the window opens on, less what the window system puts around it.
    const QScreen* opensOn = screen();
    // An available area of 1280 x 720 gives 1272 x 692 after the frame allowance, which bounds the
    // preferred 1366 x 740 on both sides.
    resize(opensOn == nullptr
               ? PreferredSize
               : PreferredSize.boundedTo(opensOn->availableGeometry().size() - FrameAllowance));

    // Changed starts this single-shot timer only when it is idle, so any number of changes within
    // 100 ms end in one Refresh.
    refresh_.setSingleShot(true);
    connect(&refresh_, &QTimer::timeout, this, &StationWindow::Refresh);
    connect(&station_, &Station::Changed, this, [this] {
        if (!refresh_.isActive()) {
            refresh_.start(RefreshMs);
        }
    });
    connect(&station_, &Station::PortAdded, this, &StationWindow::AddTile);
    // Ports that exist before the window get their tiles here; later ones come through PortAdded.
    for (PortRunner* port : station_.Ports()) {
        AddTile(port);
    }
    Refresh();
}

void StationWindow::AddTile(PortRunner* port) {
    auto* tile = new PortTile(*port, this);
    const int index = static_cast<int>(tiles_.size());
    tiles_.push_back(tile);
    // Before the first layout columns_ is 0, so the first tile makes LayOutTiles place every tile.
    // After that a new tile goes at index / columns: the sixth tile, index 5, in 4 columns goes to
    // row 1, column 1.
    if (columns_ == 0) {
        LayOutTiles();
    } else {
        grid_->addWidget(tile, index / columns_, index % columns_);
    }
}

void StationWindow::LayOutTiles() {
    // The room beside a vertical scroll bar, so that the bar's coming does not cut a column.
    const int room = scroll_->width() - scroll_->verticalScrollBar()->sizeHint().width();
    // A scroll area 1000 wide with a 16-wide bar leaves 984, and (984 + 4) / 304 gives 3 columns;
    // the result is kept between 1 and 4.
    const int columns =
        std::clamp((room + TileSpacing) / (ReadableTileWidth + TileSpacing), 1, TileColumns);
    // An unchanged count leaves the grid alone, so most resizes move nothing.
    if (columns == columns_) {
        return;
    }
    columns_ = columns;
    // Every tile comes out before any goes back, because a tile's new cell may still hold another
    // tile.
    for (PortTile* tile : tiles_) {
        grid_->removeWidget(tile);
    }
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const int index = static_cast<int>(i);
        grid_->addWidget(tiles_[i], index / columns_, index % columns_);
    }
    // Columns beyond the count lose their stretch, so a drop from 4 to 3 columns leaves no empty
    // fourth column taking width.
    for (int column = 0; column < TileColumns; ++column) {
        grid_->setColumnStretch(column, column < columns_ ? 1 : 0);
    }
}

void StationWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOutTiles();
}

void StationWindow::Refresh() {
    const QJsonObject package = station_.Package();
    const QString library = station_.LibraryText();
    package_->setText(!library.isEmpty() ? library
                      : package.isEmpty()
                          ? tr("Package: not read yet")
                          : tr("Package: %1   hardware %2   software %3   image %4 bytes   (%5)")
                                .arg(package.value("model").toString(),
                                     package.value("hardware").toString(),
                                     package.value("software").toString())
                                .arg(package.value("imageSize").toInt())
                                .arg(package.value("folder").toString()));
    QString totals =
        tr("All ports: %1 boxes: %2").arg(station_.Total().Total()).arg(station_.Total().Text());
    // The record counter is shown only when the station has records, and the tooltip gives the
    // delivery problem only while records wait.
    if (const auto records = station_.Records()) {
        totals += tr("   records waiting for the database: %1").arg(records->waiting);
        if (records->waiting > 0 && !records->problem.empty()) {
            totals_->setToolTip(QString::fromStdString(records->problem));
        } else {
            totals_->setToolTip({});
        }
    }
    totals_->setText(totals);
    for (PortTile* tile : tiles_) {
        tile->Refresh();
    }
}

void StationWindow::ShowNamesakes(int others) {
    const QString name = EscapedText(station_.Name());
    if (others <= 0) {
        namesakes_->clear();
        namesakes_->hide();
        return;
    }
    // One other station gets the singular line; two or more get their count in the line.
    namesakes_->setText(
        others == 1
            ? tr("Another running station is also named %1: give each its own --station-name")
                  .arg(name)
            : tr("%1 other running stations are also named %2: give each its own "
                 "--station-name")
                  .arg(others)
                  .arg(name));
    namesakes_->show();
}

void StationWindow::closeEvent(QCloseEvent* event) {
    // Once the station is over the close goes through; before that the window stays up.
    if (station_.Over()) {
        event->accept();
        return;
    }
    // Closing the window ends the station as SIGTERM would: boxes in progress are interrupted,
    // and the window closes once every run has ended.
    station_.Interrupt(SIGTERM);
    event->ignore();
}

}  // namespace station
