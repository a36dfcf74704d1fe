#include "records/Deliverer.h"

#include "records/Schema.h"

namespace records {

Deliverer::Deliverer(std::string conninfo, std::filesystem::path recordFile,
                     std::function<void()> changed, std::function<void(const std::string&)> report)
    : conninfo_(std::move(conninfo)),
      outbox_(std::move(recordFile), std::move(report)),
      changed_(std::move(changed)),
      next_(Clock::now()) {
    thread_ = std::thread([this] { Loop(); });
}

Deliverer::~Deliverer() {
    Stop();
}

void Deliverer::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Deliverer::Poke() {
    {
        const std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

Deliverer::State Deliverer::Now() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

Deliverer::State Deliverer::Flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // The try must begin after this call: one already going may have read the file too early.
    const long long wanted = tries_ + (trying_ ? 2 : 1);
    urgent_ = true;
    wake_.notify_all();
    tried_.wait_for(lock, within, [&] { return tries_ >= wanted || stop_; });
    return state_;
}

void Deliverer::Set(int waiting, std::string problem) {
    bool changed = false;
    {
        const std::lock_guard lock(mutex_);
        changed = !state_.tried || state_.waiting != waiting || state_.problem != problem;
        state_.waiting = waiting;
        state_.problem = std::move(problem);
        state_.tried = true;
    }
    // The look every few seconds that finds nothing new tells nobody.
    if (changed && changed_) {
        changed_();
    }
}

void Deliverer::Try() {
    std::string problem;
    if (!connection_ || !connection_->Usable()) {
        connection_.reset();
        schemaReady_ = false;
        connection_ = Connection::Open(conninfo_, problem);
    }
    if (connection_ && !schemaReady_) {
        schemaReady_ = PrepareSchema(*connection_, problem);
    }
    if (!connection_ || !schemaReady_) {
        Set(outbox_.Waiting(), problem);
        return;
    }
    // Another program delivering the same file (copies side by side that share it) is waited
    // for: it sends this program's lines too, or leaves them for this try.
    const Delivery delivery = outbox_.Deliver(
        *connection_, std::chrono::duration_cast<std::chrono::milliseconds>(StatementTimeout));
    if (!delivery.complete && !connection_->Usable()) {
        connection_.reset();
    }
    Set(delivery.complete ? 0 : delivery.waiting, delivery.complete ? "" : delivery.problem);
}

void Deliverer::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_until(lock, next_, [this] { return stop_ || urgent_ || poked_; });
        if (stop_) {
            return;
        }
        // A new line goes at once, unless the last try failed and its pause is not over.
        const bool due = urgent_ || Clock::now() >= next_ || (poked_ && state_.problem.empty());
        if (!due) {
            // Told of a line during the pause after a failed try: counted, not yet sent.
            poked_ = false;
            lock.unlock();
            const int waiting = outbox_.Waiting();
            const std::string problem = Now().problem;
            Set(waiting, problem);
            lock.lock();
            continue;
        }
        urgent_ = false;
        poked_ = false;
        trying_ = true;
        lock.unlock();
        Try();
        lock.lock();
        trying_ = false;
        ++tries_;
        if (state_.problem.empty()) {
            backOff_ = FirstBackOff;
            next_ = Clock::now() + LookAgain;
        } else {
            next_ = Clock::now() + backOff_;
            backOff_ = std::min<Clock::duration>(backOff_ * 2, BackOffLimit);
        }
        tried_.notify_all();
    }
}

}  // namespace records
