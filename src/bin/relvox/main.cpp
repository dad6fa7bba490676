// relvox: a ZeDidi audio-casting receiver driven by JSON lines on standard input, reporting JSON
// events on standard output.

#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_loop.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/event_output.h"
#include "core/event_sink.h"
#include "core/net.h"
#include "core/text.h"
#include "receiver.h"
#include "receiver_config.h"
#include "receiver_events.h"

namespace sonvale {
namespace {

// The value after the first occurrence of `name`, unless it is missing or blank.
std::optional<std::string> arg(const std::vector<std::string>& args, std::string_view name) {
  const auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  if (is_blank(*(it + 1))) return std::nullopt;
  return *(it + 1);
}

// Every control connection holds descriptors: take all that the hard limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#endif
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Every cast starts and ends its own threads. glibc gives threads up to eight allocator arenas per
// core and keeps what each arena once held: cast after cast, the process grows by the memory that
// short-lived threads left behind in arenas nobody reuses, although what is in use stays level.
// Two arenas are plenty for a few thousand allocations a second, and keep the process level. An
// arena limit set in the environment is left as it is.
void limit_allocator_arenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr &&
      std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos) {
    return;
  }
  (void)::mallopt(M_ARENA_MAX, 2);
#endif
}

Ipv4 choose_address(const std::optional<std::string>& expected) {
  if (expected) {
    if (auto ip = Ipv4::parse(*expected)) return *ip;
  }
  if (auto list = list_interface_addresses()) {
    for (const auto& entry : *list) {
      if (!entry.is_ipv6 && !entry.v4.is_loopback()) return entry.v4;
    }
  }
  return Ipv4::loopback();
}

std::string random_uuid_shaped() {
  return random_hex(8) + "-" + random_hex(4) + "-" + random_hex(4) + "-" + random_hex(4) + "-" +
         random_hex(12);
}

std::string to_upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

ReceiverConfig config_from_args(const std::vector<std::string>& args) {
  std::string name = arg(args, "--name").value_or("SonVale");
  const Ipv4 address = choose_address(arg(args, "--expected-ip"));
  std::string interface = arg(args, "--interface-name").value_or("");
  ReceiverIdentity identity;
  auto idm = arg(args, "--idm-instance-id");
  identity.idm_instance_id = idm ? *idm : random_uuid_shaped();
  auto lyra = arg(args, "--lyra-instance-id");
  identity.lyra_instance_id = lyra ? *lyra : to_upper_ascii(random_hex(8));
  auto media = arg(args, "--media-device-id");
  identity.media_device_id = media ? *media : random_uuid_shaped();

  ReceiverConfig config =
      ReceiverConfig::make(std::move(name), std::move(identity), address, std::move(interface));
  if (auto port = arg(args, "--pcm-port")) {
    const std::string host = arg(args, "--pcm-host").value_or("127.0.0.1");
    return ReceiverConfig::with_pcm_stream(std::move(config), host, *port);
  }
  return ReceiverConfig::with_output_device(std::move(config), arg(args, "--output-device"));
}

// From the moment a stop is read: how long commands read before it may take to reach the
// phones, how long the control connections may take to write what they hold, and when the process
// exits, whatever its standard output does (lines not written by then are lost).
constexpr std::chrono::milliseconds kCommandsDrain{250};
constexpr std::chrono::milliseconds kConnectionsDrain{500};
constexpr std::chrono::milliseconds kExitDeadline{900};

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  limit_allocator_arenas();
  const std::vector<std::string> args(argv, argv + argc);
  ReceiverConfig config = config_from_args(args);
  const Ipv4 address = config.address;
  const std::string name = config.name;

  const Clock& clock = *system_clock();
  const EventOutput output(stdout_line_output(), EventBacklog::Limits{});
  const EventSink sink = output.sink();
  auto receiver = ZeDidiReceiver::start(std::move(config), sink);
  if (!receiver) {
    sink(start_failed_event(receiver.error()));
    (void)output.flush_until(clock.now() + kExitDeadline);
    return 1;
  }
  const ReceiverController controller = (*receiver)->controller();
  sink(bridge_ready_event(address.to_string(), name));
  {
    HostCommandQueue commands(controller, sink);
    InputLines input(STDIN_FILENO);
    run_command_loop(input, commands);
    // "stop", "shutdown" or the end of input. The waits for the phone's confirmation end now;
    // the commands read before the stop still go to the phone, then the receiver stops.
    const auto stopped_at = clock.now();
    controller.stop_waiting();
    commands.finish(stopped_at + kCommandsDrain);
    controller.stop();
    // Standard input is left unread from here on; the receiver's release withdraws its records.
    receiver->reset();
    // The control connections write what they hold (the commands above among it), then close.
    (void)controller.wait_connections_closed(stopped_at + kConnectionsDrain);
    (void)output.flush_until(stopped_at + kExitDeadline);
  }
  return 0;
}

}  // namespace
}  // namespace sonvale

int main(int argc, char** argv) {
  const int status = sonvale::run(argc, argv);
  std::fflush(stdout);
  // Detached receiver threads may still be running: leave without static destructors.
  std::_Exit(status);
}
