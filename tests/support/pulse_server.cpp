#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <system_error>

namespace sonvale::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/sonvale-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "runtime");
  setenv("HOME", (dir_ / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ / "home").c_str(), 1);
  unsetenv("PULSE_SERVER");
  const std::string sink =
      std::string("module-null-sink sink_name=") + kPulseSink +
      " rate=48000 sink_properties=device.description=" + kPulseSinkDescription;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
           "--system=false", "--log-level=error", "-L", "module-native-protocol-unix", "-L",
           sink.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return;
  for (int i = 0; i < 200 && !running_; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it could not start here
      return;
    }
    running_ = std::system("pactl info >/dev/null 2>&1") == 0;
    if (!running_) std::this_thread::sleep_for(50ms);
  }
}

PulseServer::~PulseServer() {
  stop(SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void PulseServer::stop(int signal_number) {
  if (pid_ <= 0) return;
  kill(pid_, signal_number);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

MonitorRecorder::MonitorRecorder() {
  const std::string cmd = std::string("exec parec -d ") + kPulseSink +
                          ".monitor --rate=48000 --channels=2 --format=float32le --raw "
                          "--latency-msec=20 2>/dev/null";
  pipe_ = popen(cmd.c_str(), "r");
  if (pipe_) reader_ = std::thread([this] { run(); });
}

MonitorRecorder::~MonitorRecorder() { stop(); }

void MonitorRecorder::stop() {
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  if (pipe_) {
    pclose(pipe_);
    pipe_ = nullptr;
  }
}

std::vector<float> MonitorRecorder::wait_for_signal(float level, std::size_t frames,
                                                    std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard l(mu_);
      for (std::size_t i = 0; i + 1 < samples_.size(); i += 2) {
        if (std::abs(samples_[i]) <= level) continue;
        const std::size_t start = i + 2 * 4800;  // skip the first 100 ms after the onset
        if (samples_.size() < start + 2 * frames) break;
        std::vector<float> left;
        for (std::size_t k = 0; k < frames; ++k) left.push_back(samples_[start + 2 * k]);
        return left;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

void MonitorRecorder::run() {
  std::vector<float> block(2048);
  while (!stop_.load()) {
    const std::size_t n = fread(block.data(), sizeof(float), block.size(), pipe_);
    if (n == 0) break;
    std::lock_guard l(mu_);
    samples_.insert(samples_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

namespace {

double goertzel_power(const std::vector<float>& x, double f) {
  const double w = 2.0 * std::numbers::pi * f / 48000.0;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace

double dominant_frequency(const std::vector<float>& x) {
  auto best_in = [&](double lo, double hi, double step) {
    double best_f = lo, best_power = -1.0;
    for (double f = lo; f <= hi; f += step) {
      const double p = goertzel_power(x, f);
      if (p > best_power) {
        best_power = p;
        best_f = f;
      }
    }
    return best_f;
  };
  const double coarse = best_in(100.0, 4000.0, 10.0);
  return best_in(coarse - 10.0, coarse + 10.0, 0.5);
}

}  // namespace sonvale::testing
