#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/Database.h"
#include "records/Outbox.h"

// Delivers a record file's runs to the database on a thread of its own, so that neither a box's
// run nor a station's event loop ever waits for the database: name lookups and connects block in
// libpq, and a server may be slow, down or refusing. What waits is delivered as the thread
// starts (an earlier session's runs among them), then whenever it is told of a new line, and
// every few seconds for the lines other programs append to the same file. A delivery that fails
// is tried again after a pause that doubles up to BackOffLimit.
namespace records {

class Deliverer {
public:
    struct State {
        // Runs in the file that have not reached the database yet.
        int waiting = 0;
        // Why they wait (the last try's reason); empty when the last try delivered everything.
        std::string problem;
        // Whether a try has been made since the thread started.
        bool tried = false;
    };

    // `changed` is called on the deliverer's thread whenever State changes; `report` for each
    // line of the file left out of the database.
    Deliverer(std::string conninfo, std::filesystem::path recordFile,
              std::function<void()> changed = {},
              std::function<void(const std::string&)> report = {});
    ~Deliverer();

    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    // A line has been appended to the file: it is counted at once, and delivered as soon as the
    // pause after a failed try allows.
    void Poke();
    State Now() const;
    // Tries at once, pause or not, and waits up to `within` for that try to end: the state after
    // it (or as it stands when the time has passed).
    State Flush(std::chrono::milliseconds within);
    // Ends the thread once its try in progress (bounded by the connection's timeouts) has ended.
    void Stop();

    static constexpr auto FirstBackOff = std::chrono::seconds(1);
    static constexpr auto BackOffLimit = std::chrono::seconds(30);
    // How often a file that nothing was told of is looked at again.
    static constexpr auto LookAgain = std::chrono::seconds(5);

private:
    using Clock = std::chrono::steady_clock;

    void Loop();
    // One try: connect if need be, prepare the tables once, deliver.
    void Try();
    void Set(int waiting, std::string problem);

    const std::string conninfo_;
    Outbox outbox_;
    std::function<void()> changed_;
    std::unique_ptr<Connection> connection_;
    bool schemaReady_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable tried_;
    State state_;
    bool stop_ = false;
    bool poked_ = false;
    bool urgent_ = false;
    bool trying_ = false;
    long long tries_ = 0;
    Clock::time_point next_;
    Clock::duration backOff_ = FirstBackOff;
    std::thread thread_;
};

}  // namespace records
