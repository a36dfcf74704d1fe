#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// A station's live state, written to stb_live by a thread of its own on a connection of its
// own. Whoever feeds it hands over the latest state of a port and goes on at once: nothing here
// waits for the database on the caller's thread, so a slow or absent server never holds a box
// up. What could not be written is written once the server answers again; only the latest state
// of each port is kept, so a long outage costs no memory.
//
// A stage, a box or an outcome is written as soon as it changes; progress alone at most once a
// second for each port; the station's heartbeat every few seconds.
namespace fleet {

// What one port's tile shows; every text is plain text (no NUL), box and counts are JSON objects.
struct LivePort {
    std::string stage;
    std::string box = "{}";
    int download = 0;
    int flash = 0;
    std::string outcome;
    std::string detail;
    std::string problem;
    bool present = true;
    int failuresInRow = 0;
    std::string counts = "{}";

    bool operator==(const LivePort&) const = default;
    // Whether `other` differs from this in its percentages alone.
    bool ProgressOnly(const LivePort& other) const;
};

class LivePublisher {
public:
    // How often the station's row is stamped, and how often progress alone is written.
    static constexpr std::chrono::seconds HeartbeatEvery{5};
    static constexpr std::chrono::seconds ProgressEvery{1};
    // The longest wait between two tries to reach the server.
    static constexpr std::chrono::seconds LongestRetry{30};
    // How long the end of a station waits for its last state to be written.
    static constexpr std::chrono::seconds LastWordsWait{3};

    // Starts the thread; `station` is the station's name, `host` the PC's.
    LivePublisher(std::string conninfo, std::string station, std::string host);
    // Writes that the station has stopped, waiting LastWordsWait at most.
    ~LivePublisher();
    LivePublisher(const LivePublisher&) = delete;
    LivePublisher& operator=(const LivePublisher&) = delete;

    // The latest state of a port, and of the session's counts (a JSON object).
    void SetPort(const std::string& port, const LivePort& state);
    void SetCounts(const std::string& counts);

    // This start's id, a random UUID.
    const std::string& Instance() const;

    // Called on the publisher's thread when the server answers after it did not, or stops
    // answering (with libpq's reason), and when other live stations carry the same name (their
    // number, 0 once there are none).
    void OnConnection(std::function<void(bool connected, const std::string& why)> callback);
    void OnNamesakes(std::function<void(int others)> callback);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace fleet
