#pragma once

#include "bridge/board/boardlink.h"

#include <condition_variable>
#include <memory>
#include <mutex>

// Keeps the board link inside one job until released, as a long transfer would.
class LinkBlocker {
  public:
    // Posts the blocking job to `link`; it holds the link's thread until release().
    explicit LinkBlocker(BoardLink& link) : state_(std::make_shared<State>()) {
        // The link's thread holds its own reference: it may wake up only after this blocker has
        // gone out of scope.
        link.post(nullptr,
                  [state = state_](ZorviStreamer&) {
                      std::unique_lock lock(state->m);
                      state->cv.wait(lock, [&] { return state->released; });
                  },
                  {}, {});
    }
    ~LinkBlocker() { release(); }
    LinkBlocker(const LinkBlocker&) = delete;
    LinkBlocker& operator=(const LinkBlocker&) = delete;

    // Lets the blocked job end; calling it again does nothing more.
    void release() {
        {
            std::lock_guard lock(state_->m);
            state_->released = true;
        }
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};
