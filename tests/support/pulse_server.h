#pragma once

// A PulseAudio server of one test alone, with a 48 kHz null sink, and a recorder of that sink's
// monitor. Real-output tests skip when no server can be started here.

#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace sonvale::testing {

inline constexpr const char* kPulseSink = "sonvale_test";
inline constexpr const char* kPulseSinkDescription = "SonvaleTestSink";

// A child process (ended with the test, even when the test process dies first) with its own
// runtime directory, which the process's environment points at while it runs.
class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Ends the server (SIGKILL: as if it crashed) and reaps it.
  void stop(int signal_number);
  bool running() const { return running_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool running_ = false;
};

// Records the sink's monitor as interleaved stereo float samples on its own thread.
class MonitorRecorder {
 public:
  MonitorRecorder();
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  void stop();
  // Waits until a sample louder than `level` was recorded and `frames` frames followed it;
  // returns those frames' left channel from 100 ms after that sample on, or an empty vector on
  // time-out.
  std::vector<float> wait_for_signal(float level, std::size_t frames, std::chrono::seconds timeout);
  bool started() const { return pipe_ != nullptr; }

 private:
  void run();

  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<float> samples_;
};

// The frequency with the largest DFT magnitude between 100 and 4000 Hz of samples at 48 kHz: a
// 10 Hz grid, then 0.5 Hz steps around its best point.
double dominant_frequency(const std::vector<float>& x);

}  // namespace sonvale::testing
