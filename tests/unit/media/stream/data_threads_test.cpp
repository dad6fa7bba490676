/*
 * Tests the thread bodies that serve a media session's data sockets: the audio reader
 * (media_reader_main), the image drain (image_drain_main) and emit_normal_channel_close. Each
 * reader test builds a real loopback TCP pair and hands the receiver end to the reader through
 * MediaReaderInputs. It then ends the connection from the phone side or the session side, joins
 * the thread, and checks what a RecordingSink recorded. The fixture's shared generation counter
 * and session_alive flag are the state a test flips to make the reader stop without reporting.
 * Several tests keep a duplicate descriptor, as the session does, to show that the reader still
 * shuts its connection down so the phone sees it end.
 */
#include "media/stream/data_threads.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "media/media_session.h"
#include "media/session/media_error.h"
#include "support/media_records.h"
#include "support/recording_sink.h"

namespace sonvale::media {
namespace {

using namespace std::chrono_literals;

// A connected TCP pair on loopback: `phone` is the far end of the receiver's `local`.
struct TcpPair {
  Fd local;
  Fd phone;
};

// Listens on loopback port 0 so the system picks a free port, connects, then accepts; the connect
// completes before accept because it waits in the backlog of 1. Failures use EXPECT because the
// function returns a value, so the dereferences that follow still run on failure.
TcpPair tcp_pair() {
  auto listener = tcp_listen({Ipv4::loopback(), 0}, 1, false);
  EXPECT_TRUE(listener);
  auto addr = local_address(listener->get());
  auto local = tcp_connect(*addr);
  auto phone = accept_connection(listener->get());
  EXPECT_TRUE(local && phone);
  return {std::move(*local), std::move(phone->fd)};
}

// SO_LINGER on with a zero time-out makes the close abort the connection with a reset instead of
// an orderly FIN, so the reader's read fails rather than seeing end of stream.
void reset(Fd& fd) {
  linger lg{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.reset();
}

// Waits until the receiver's end of `phone` is closed or shut down.
bool closed_by_receiver(int phone, std::chrono::milliseconds within = 3s) {
  (void)set_recv_timeout(phone, within);
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = read_some(phone, buf);
    // Only a time-out (would-block) means the receiver has not closed within the window; any other
    // read error, such as a reset, counts as closed.
    if (!n) return n.error().io_kind() != IoKind::kWouldBlock;
    // Zero bytes is end of stream: the receiver shut down or closed its end. Any data read is
    // thrown away and the loop reads again.
    if (*n == 0) return true;
  }
}

class MediaReaderThread : public ::testing::Test {
 protected:
  // The session token points at counter_ with generation 3, so the reader's generation stays
  // current until a test stores another value. Leaving keys empty gives a session without stream
  // keys.
  MediaReaderInputs inputs(Fd audio, std::optional<StreamKeys> keys = std::nullopt) {
    MediaReaderInputs in{
        .audio = std::move(audio),
        .session = {.params = {.rtsp_ip = {},.rtsp_port = 0,.keys = std::move(keys),
                               // The PCM stream: without a device text the reader would open the
                               // native output first, and this machine has none. No audio
                               // arrives, so the streamer never connects.
                               .media = testing::media_config("stream:127.0.0.1:9", system_clock()),
                               .token = SessionToken(counter_, 3)},
                    .shared = testing::session_shared(sink_.sink(), system_clock())},
    };
    // Shares the fixture's alive flag so a test can clear it while the reader thread runs.
    in.session.shared.session_alive = alive_;
    return in;
  }

  // Runs the thread body to its end.
  void run(MediaReaderInputs in) {
    // Capturing in by reference is sound only because join runs before run returns; this makes run
    // synchronous.
    std::thread t([&] { media_reader_main(std::move(in)); });
    t.join();
  }

  // Starts at 3 to match the token's generation; any other stored value makes the reader's
  // generation stale.
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  SessionAlive alive_{true};
  testing::RecordingSink sink_;
};

// The phone sends two bytes of a four-byte header and closes normally, so the reader reports
// exactly one media_channel_closed event with bytes_read 2 of bytes_expected 4 and outcome normal,
// not an error.
TEST_F(MediaReaderThread, CloseMidHeaderIsANormalChannelClose) {
  auto [local, phone] = tcp_pair();
  ASSERT_TRUE(write_all(phone.get(), as_bytes(std::string_view("$\x00", 2))));
  phone.reset();
  run(inputs(std::move(local)));
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"event", "media_channel_closed"},
                             {"bytes_expected", 4},
                             {"bytes_read", 2},
                             {"channel", "audio"},
                             {"media_generation", 3},
                             {"outcome", "normal"},
                             {"protocol", "xiaomi_zedidi"}}));
}

// Runs the reset case without and with stream keys: key_fingerprint is null without keys and
// equals the keys' own fingerprint with them. Each iteration swaps in a local sink so it counts
// only its own events. The message must start with the expected prefix and carry the read context,
// and the event has no protocol field.
TEST_F(MediaReaderThread, ResetIsAStreamFailureWithFingerprint) {
  for (const bool with_keys : {false, true}) {
    SCOPED_TRACE(with_keys);
    testing::RecordingSink sink;
    auto [local, phone] = tcp_pair();
    reset(phone);
    std::optional<StreamKeys> keys;
    if (with_keys)
      keys = *StreamKeys::from_strings("A1b2C3d4E5f6G7h8", "0123456789abcdef", "fedcba9876543210");
    auto in = inputs(std::move(local), keys);
    in.session.shared.events = sink.sink();
    run(std::move(in));
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "error");
    EXPECT_EQ(events[0]["code"], "sonvale_audio_stream_failed");
    EXPECT_EQ(events[0]["media_generation"], 3);
    EXPECT_EQ(events[0]["key_fingerprint"], with_keys ? Json(keys->fingerprint()) : Json(nullptr));
    const std::string message = events[0]["message"];
    EXPECT_EQ(message.rfind("小米妙播音频流失败：", 0), 0u) << message;
    EXPECT_NE(message.find("read ZeDidi media stream"), std::string::npos) << message;
    EXPECT_FALSE(events[0].contains("protocol"));
  }
}

// The counter moves to 4 before the reset, so the reader's token (generation 3) is stale and the
// failure is not reported.
TEST_F(MediaReaderThread, ReplacedGenerationReportsNothing) {
  auto [local, phone] = tcp_pair();
  counter_->store(4);
  reset(phone);
  run(inputs(std::move(local)));
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(MediaReaderThread, SessionShutdownEndsTheReaderQuietly) {
  auto [local, phone] = tcp_pair();
  // The duplicate plays the session's handle, used to wake the reader by shutting the socket down.
  auto handle = local.duplicate();
  ASSERT_TRUE(handle);
  std::thread t([&, in = inputs(std::move(local))]() mutable { media_reader_main(std::move(in)); });
  // What the session does at its end, while its generation is still current.
  alive_->store(false);
  // Shutting down both directions wakes the blocked read. The alive flag was cleared first, so the
  // reader takes the failure as the session's end and stays quiet.
  shutdown_both(handle->get());
  t.join();
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_TRUE(closed_by_receiver(phone.get()));
}

// However the reader ends, the phone sees its audio connection end at once, although the session
// still holds a second descriptor of the socket (to wake the reader at the session's end).
struct ReaderEndCase {
  const char* name;
  // The action that makes the reader finish, applied to the phone's socket or to the shared
  // generation counter.
  void (*end)(Fd& phone, std::atomic<std::uint64_t>& counter);
  const char* event;  // what the reader thread reports; null for nothing
};

class MediaReaderEnd : public MediaReaderThread,
                       public ::testing::WithParamInterface<ReaderEndCase> {};

// The session_handle keeps the socket open after the reader drops its descriptor, so the phone
// sees the end within 1s only if the reader shuts the connection down itself.
TEST_P(MediaReaderEnd, ShutsItsConnectionDownWhileTheSessionHoldsIt) {
  auto [local, phone] = tcp_pair();
  auto session_handle = local.duplicate();
  ASSERT_TRUE(session_handle);
  std::thread t([&, in = inputs(std::move(local))]() mutable { media_reader_main(std::move(in)); });
  GetParam().end(phone, *counter_);
  t.join();
  EXPECT_TRUE(closed_by_receiver(phone.get(), 1s));
  const auto events = sink_.events();
  if (GetParam().event == nullptr) {
    EXPECT_TRUE(events.empty());
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], GetParam().event);
  }
}

// Three ways to end: a four-byte header that the reader reports as an error, a half-close two
// bytes into a header that reports media_channel_closed, and a generation bump that reports
// nothing. Each test is named by its case name.
INSTANTIATE_TEST_SUITE_P(
    Ends, MediaReaderEnd,
    ::testing::Values(ReaderEndCase{"ShortRtpFrame",
                                    [](Fd& phone, std::atomic<std::uint64_t>&) {
                                      ASSERT_TRUE(write_all(
                                          phone.get(), as_bytes(std::string_view("$\0\0\x0b", 4))));
                                    },
                                    "error"},
                      ReaderEndCase{"PhoneHalfClosesMidHeader",
                                    [](Fd& phone, std::atomic<std::uint64_t>&) {
                                      // SHUT_WR sends the phone's FIN but keeps its read side
                                      // open, so closed_by_receiver can still observe the reader's
                                      // end.
                                      ASSERT_TRUE(write_all(phone.get(),
                                                            as_bytes(std::string_view("$\0", 2))));
                                      ::shutdown(phone.get(), SHUT_WR);
                                    },
                                    "media_channel_closed"},
                      ReaderEndCase{
                          "GenerationMovesOn",
                          [](Fd&, std::atomic<std::uint64_t>& counter) { counter.fetch_add(1); },
                          nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// 64 writes of 64 KiB make 4 MiB, so write_all finishes only while the drain keeps reading. After
// the phone half-closes, the drain must end and close the connection even though a duplicate
// descriptor stays open.
TEST(ImageDrain, ConsumesEverythingAndClosesWhenThePhoneDoes) {
  auto [local, phone] = tcp_pair();
  auto session_handle = local.duplicate();  // as the session keeps one
  ASSERT_TRUE(session_handle);
  std::thread t([local = std::move(local)]() mutable { image_drain_main(std::move(local)); });
  const std::string chunk(64 * 1024, 'i');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write_all(phone.get(), as_bytes(chunk)));  // 4 MiB
  ::shutdown(phone.get(), SHUT_WR);
  t.join();
  EXPECT_TRUE(closed_by_receiver(phone.get()));
}

// Only an error carrying the remote-channel-closed type emits media_channel_closed and returns
// true; a plain message or an unexpected EOF returns false and emits nothing. The generation
// passed in (12) is what the event reports.
TEST(EmitNormalChannelClose, OnlyForRemoteChannelClosed) {
  testing::RecordingSink sink;
  EXPECT_FALSE(emit_normal_channel_close(sink.sink(), Error::msg("boom"), 1));
  EXPECT_FALSE(emit_normal_channel_close(sink.sink(), Error::unexpected_eof(), 1));
  EXPECT_TRUE(sink.events().empty());
  // Recognised by type beneath context messages.
  Error wrapped = remote_channel_closed({"audio", 1, 9}).context("outer").context("outermost");
  EXPECT_TRUE(emit_normal_channel_close(sink.sink(), wrapped, 12));
  const auto events = sink.named("media_channel_closed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["channel"], "audio");
  EXPECT_EQ(events[0]["bytes_read"], 1);
  EXPECT_EQ(events[0]["bytes_expected"], 9);
  EXPECT_EQ(events[0]["media_generation"], 12);
}

}  // namespace
}  // namespace sonvale::media
