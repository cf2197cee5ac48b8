// The host's input thread. Every input event is applied there, in the order it was posted, so
// the data-channel handlers and the page command only enqueue and never block a runtime worker.
//
// Text is typed on a second thread, since typing a long text takes seconds (keyboard remaps must
// settle in every client). Meanwhile pointer motion, wheel and pen samples go ahead of the keys
// and texts that wait behind the text, so the pointer never waits for typing; keys and texts keep
// their order, and a click or a release waits for everything before it (a drag must start where
// it was pressed).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core_error.h"
#include "input/input_event.h"
#include "input/input_simulator.h"

namespace zvr::input {

// What may wait in the queue: beyond this an event is dropped (a peer sending faster than the
// host can type must not grow the host's memory without end). Releases are never dropped.
inline constexpr size_t kMaxQueuedEvents = 4096;
inline constexpr size_t kMaxQueuedTextBytes = 1 << 20;

class InputQueue {
 public:
  // Called on the input thread (or the typing thread, for text) once the event was applied.
  using Done = std::function<void(Result<void>)>;

  explicit InputQueue(std::shared_ptr<InputSimulator> simulator);
  // Applies what was posted, then stops both threads.
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // The process-wide queue on InputSimulator::shared().
  static std::shared_ptr<InputQueue> shared();

  // Never blocks. False when the queue is full: the event is dropped and `done` is not called.
  bool post(InputEvent event, InputOwner owner, Done done = {});
  // Releases what `owner` still holds, after the events already posted.
  void release(InputOwner owner);
  // Blocks until everything posted before has been applied. Never call it on the input thread.
  void flush();

  InputSimulator& simulator() { return *simulator_; }

 private:
  enum class Lane {
    Pointer,   // motion, wheel, pen: may pass keys and texts waiting behind a text being typed
    Keyboard,  // keys and texts: in order among themselves
    Barrier,   // clicks, resets, releases: nothing passes them
  };
  struct Job {
    std::function<void()> run;
    Lane lane = Lane::Barrier;
    bool text = false;     // goes to the typing thread
    size_t text_bytes = 0;
    bool counted = true;   // counts against kMaxQueuedEvents
  };

  void push(Job job);
  // The next job to run, or jobs_.end() while everything waits for the text being typed.
  std::deque<Job>::iterator next_job();
  void run_input();
  void run_typing();

  std::shared_ptr<InputSimulator> simulator_;
  std::mutex mutex_;
  std::condition_variable input_cv_;
  std::condition_variable typing_cv_;
  std::deque<Job> jobs_;
  size_t queued_events_ = 0;
  size_t queued_text_ = 0;
  bool typing_ = false;              // a text is with the typing thread
  std::optional<Job> text_job_;      // handed to the typing thread, not yet taken
  bool stopping_ = false;
  bool typing_stop_ = false;
  std::thread input_thread_;
  std::thread typing_thread_;
};

}  // namespace zvr::input
