// A private PulseAudio server for one test program: a null sink (so its monitor carries whatever
// is played) and a native socket in a temporary folder, exported as PULSE_SERVER.
#pragma once

#include <atomic>
#include <string>
#include <vector>
#include <thread>

namespace zvr::test {

class PulseServer {
 public:
  // Throws when the server does not come up.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& server() const { return server_; }  // "unix:<socket>"
  // Runs pactl against this server; returns its exit code. With `out`, its output (in the C
  // locale) is kept there.
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;

 private:
  int pid_ = -1;
  std::string dir_;
  std::string server_;
};

// Plays a sine tone into the server's default sink until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& server, double frequency_hz, float amplitude = 0.5f);
  ~TonePlayer();
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  std::thread thread_;
};

}  // namespace zvr::test
