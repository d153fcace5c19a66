/*
 * Runs queued closures in order on one worker thread; producers append under the mutex and wake
 * the worker, which drains the deque until destruction asks it to stop.
 */
#include "ui/SerialQueue.hpp"

namespace ovra {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { drain(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Empty after the wait means stopping, so tasks queued before destruction still run.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Called with the mutex released, so a running task can itself call async without
        // deadlock.
        task();
    }
}

}  // namespace ovra
