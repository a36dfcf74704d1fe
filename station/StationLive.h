#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <memory>

#include "fleet/LivePublisher.h"
#include "station/Station.h"

// A station's live state for the fleet's view: what its tiles show, handed to a publisher at
// each change. The publisher writes on a thread of its own; here nothing waits for the server.
namespace station {

class StationLive final : public QObject {
    Q_OBJECT

public:
    StationLive(Station& station, const QString& conninfo, const QString& name);
    ~StationLive() override;

    // A port's state as the live table holds it.
    static fleet::LivePort Row(const PortView& view, int failuresInRow);

signals:
    // On the station's thread: the server answers again, or stops answering (with why); other
    // running stations carry this station's name (their number; 0 once none does).
    void Connection(bool connected, const QString& why);
    void Namesakes(int others);

private:
    void Follow(PortRunner* port);
    void PublishPort(const PortRunner& port);
    void Publish();
    void Finished(const FinishedBox& box);

    Station& station_;
    std::unique_ptr<fleet::LivePublisher> publisher_;
    // The boxes that failed one after another on each port, up to the last that did not.
    std::map<QString, int> failuresInRow_;
};

}  // namespace station
