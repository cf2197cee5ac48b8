/*
 * Runs every posted input event on one input thread and hands each text to a separate typing
 * thread. `post` wraps the event in a closure and files it in a lane under the shared mutex.
 * `run_input` picks jobs through `next_job`; while `typing_` is set, only pointer jobs ahead of
 * the first barrier may run. `release` and `flush` enqueue uncounted jobs that are never refused.
 */
#include "input/input_queue.h"

#include <cstdio>
#include <future>
#include <variant>

namespace zvr::input {

InputQueue::InputQueue(std::shared_ptr<InputSimulator> simulator) : simulator_(std::move(simulator)) {
  input_thread_ = std::thread([this] { run_input(); });
  typing_thread_ = std::thread([this] { run_typing(); });
}

// The input thread stops first. It returns only when the queue is empty and no text is typing, so
// the typing thread must stay alive until after that join.
InputQueue::~InputQueue() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  input_cv_.notify_all();
  input_thread_.join();
  {
    std::lock_guard g(mutex_);
    typing_stop_ = true;
  }
  typing_cv_.notify_all();
  typing_thread_.join();
}

std::shared_ptr<InputQueue> InputQueue::shared() {
  // Never destroyed, like the simulator: its threads may be mid-event when the process exits.
  static auto* instance = new std::shared_ptr<InputQueue>(std::make_shared<InputQueue>(InputSimulator::shared()));
  return *instance;
}

bool InputQueue::post(InputEvent event, InputOwner owner, Done done) {
  Job job;
  if (auto* text = std::get_if<event::TextInput>(&event.kind)) {
    job.text = true;
    job.lane = Lane::Keyboard;
    // Counted against kMaxQueuedTextBytes, so a few huge texts hit the limit long before the event
    // count does.
    job.text_bytes = text->text.size();
    job.run = [sim = simulator_, typed = std::move(text->text), done = std::move(done)] {
      sim->type_text(typed);
      if (done) done({});
    };
  } else {
    const bool key = std::holds_alternative<event::KeyDown>(event.kind) || std::holds_alternative<event::KeyUp>(event.kind);
    // KeyDown and KeyUp go to the keyboard lane. Clicks and resets fall to the barrier lane.
    job.lane = event.is_transient() ? Lane::Pointer : key ? Lane::Keyboard : Lane::Barrier;
    job.run = [sim = simulator_, event = std::move(event), owner, done = std::move(done)] {
      auto r = sim->simulate(event, owner);
      if (done) done(std::move(r));
    };
  }
  {
    std::lock_guard g(mutex_);
    // Example: with 1,000,000 text bytes queued, a 100,000-byte text makes 1,100,000 > 1,048,576
    // and is refused.
    if (queued_events_ >= kMaxQueuedEvents || queued_text_ + job.text_bytes > kMaxQueuedTextBytes) return false;
    queued_events_ += 1;
    queued_text_ += job.text_bytes;
    jobs_.push_back(std::move(job));
  }
  input_cv_.notify_all();
  return true;
}

void InputQueue::release(InputOwner owner) {
  Job job;
  // Never refused, and never decrements queued_events_ when taken.
  job.counted = false;
  job.run = [sim = simulator_, owner] { sim->release_owner(owner); };
  push(std::move(job));
}

void InputQueue::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Job job;
  job.counted = false;
  job.run = [done] { done->set_value(); };
  push(std::move(job));
  // The sentinel keeps the default Barrier lane, so nothing passes it, including a text being
  // typed.
  finished.wait();
}

void InputQueue::push(Job job) {
  {
    std::lock_guard g(mutex_);
    jobs_.push_back(std::move(job));
  }
  input_cv_.notify_all();
}

std::deque<InputQueue::Job>::iterator InputQueue::next_job() {
  // With no text being typed, the queue is plain FIFO.
  if (!typing_) return jobs_.begin();
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->lane == Lane::Pointer) return it;
    // Keyboard jobs are skipped over. For example, with [Key, Pointer, Barrier, Pointer] queued
    // during typing, the first Pointer runs and the second waits.
    if (it->lane == Lane::Barrier) break;
  }
  return jobs_.end();
}

void InputQueue::run_input() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = jobs_.end();
    input_cv_.wait(lock, [&] {
      next = next_job();
      return next != jobs_.end() || (stopping_ && jobs_.empty() && !typing_);
    });
    if (next == jobs_.end()) return;  // stopping, and everything was applied
    Job job = std::move(*next);
    jobs_.erase(next);
    if (job.counted) queued_events_ -= 1;
    queued_text_ -= job.text_bytes;
    if (job.text) {
      // Set under the lock before the handover, so the very next `next_job` call already holds
      // keys and barriers back.
      typing_ = true;
      text_job_ = std::move(job);
      typing_cv_.notify_all();
      continue;
    }
    // The job runs without the lock, so `post` never waits while an event is applied.
    lock.unlock();
    job.run();
    lock.lock();
  }
}

void InputQueue::run_typing() {
  std::unique_lock lock(mutex_);
  for (;;) {
    typing_cv_.wait(lock, [&] { return text_job_.has_value() || typing_stop_; });
    if (!text_job_) return;
    Job job = std::move(*text_job_);
    text_job_.reset();
    lock.unlock();
    job.run();
    lock.lock();
    // Wakes the input thread so the jobs held behind the text can run.
    typing_ = false;
    input_cv_.notify_all();
  }
}

}  // namespace zvr::input
