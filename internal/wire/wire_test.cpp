#include "wire/wire.h"

#include "support/memstream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace wire {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;
using Socket = asio::local::stream_protocol::socket;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes LengthField(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// A connected pair of stream sockets: the agent's end is read by the code
// under test, the workshop's end writes what the test sends and then closes
// its sending half, so the agent sees the end of stream after it.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { asio::local::connect_pair(agent_, workshop_); }

  // Sends bytes (in one write call) concurrently with whatever run() runs.
  void Send(Bytes bytes) {
    asio::co_spawn(
        ctx_,
        [this, bytes = std::move(bytes)]() -> asio::awaitable<void> {
          std::error_code ec;
          co_await asio::async_write(workshop_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
          workshop_.shutdown(Socket::shutdown_send, ec);
        },
        asio::detached);
  }

  template <class T>
  T Run(asio::awaitable<T> op) {
    auto fut = asio::co_spawn(ctx_, std::move(op), asio::use_future);
    ctx_.restart();
    // Until op is done: a reader's deadline timer may stay pending after it.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (ctx_.run_one() == 0) ctx_.restart();
    return fut.get();
  }

  // What the code under test left unread on the agent's end.
  Bytes Rest() {
    Bytes rest;
    std::error_code ec;
    asio::read(agent_, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return rest;
  }

  asio::io_context ctx_;
  Socket agent_{ctx_}, workshop_{ctx_};
};

// ---- greeting line ----

struct LineCase {
  std::string name;
  std::string input;                 // everything the workshop side sends
  std::optional<std::string> line;   // expected line, or none for an error
  std::size_t consumed;              // bytes ReadLine may take off the stream
};
// A case prints as its name, in test lists and failures alike.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReadLineTest : public SocketPair, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLineTest, ReadsUpToTheLFAndNoFurther) {
  const auto& c = GetParam();
  Send(B(c.input));
  auto r = Run(ReadLine(agent_));
  if (c.line) {
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, *c.line);
  } else {
    EXPECT_TRUE(r.err);
  }
  EXPECT_EQ(Rest(), B(c.input.substr(c.consumed)));
}

const std::string k255(255, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(
        LineCase{"Plain", "QZR1 CTRL 123456\n", "QZR1 CTRL 123456", 17},
        LineCase{"CRLF", "QZR1 CTRL 123456\r\n", "QZR1 CTRL 123456", 18},
        LineCase{"CRRun", "QZR1\r\r\r\n", "QZR1", 8},
        LineCase{"InnerCRStays", "a\rb\r\n", "a\rb", 5},
        LineCase{"OnlyCRs", "\r\r\n", "", 3},
        LineCase{"Empty", "\n", "", 1},
        LineCase{"BytesAsTheyAre", std::string("\x00\xFF\t \n", 5), std::string("\x00\xFF\t ", 4), 5},
        LineCase{"StopsAtFirstLF", "QZR1 TCP 169.254.1.2:13400\nrest\n", "QZR1 TCP 169.254.1.2:13400", 27},
        LineCase{"Longest", k255 + "\nnext", k255, 256},
        LineCase{"LongestWithCRs", std::string(253, 'a') + "\r\r\n", std::string(253, 'a'), 256},
        LineCase{"TooLong", k255 + "a\n", std::nullopt, 256},
        LineCase{"TooLongNoLF", std::string(300, 'a'), std::nullopt, 256},
        LineCase{"EndOfStream", "QZR1 CTRL", std::nullopt, 9},
        LineCase{"NothingAtAll", "", std::nullopt, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(SocketPair, TooLongLineIsTheFixedError) {
  Send(Bytes(300, 'x'));
  auto r = Run(ReadLine(agent_));
  EXPECT_TRUE(r.err.Is(ErrZeileZuLang()));
  EXPECT_EQ(r.err.message(), "Zeile zu lang");
}

TEST_F(SocketPair, FrameBehindTheGreetingInTheSameWriteIsReadIntact) {
  const Bytes ping = B("ping-1");
  Send(Concat({B("QZR1 CTRL 123456\r\n"), EncodeFrame(kPing, ping), EncodeFrame(kChat, B("Hallo"))}));
  auto line = Run(ReadLine(agent_));
  ASSERT_FALSE(line.err);
  EXPECT_EQ(line.value, "QZR1 CTRL 123456");
  agent_.non_blocking(true);
  FrameReader frames(agent_);
  auto f1 = Run(frames.Next(5s));
  ASSERT_FALSE(f1.err) << f1.err.message();
  EXPECT_EQ(Bytes(f1.value.begin(), f1.value.end()), Concat({B("p"), ping}));
  auto f2 = Run(frames.Next(5s));
  ASSERT_FALSE(f2.err) << f2.err.message();
  EXPECT_EQ(Bytes(f2.value.begin(), f2.value.end()), B("CHallo"));
}

// ---- frames ----

TEST(EncodeFrame, LengthCountsTypeAndPayload) {
  EXPECT_EQ(EncodeFrame(kPong, {}), (Bytes{0, 0, 0, 1, 'P'}));
  EXPECT_EQ(EncodeFrame(kChat, B("ab")), (Bytes{0, 0, 0, 3, 'C', 'a', 'b'}));
}

struct FrameCase {
  std::string name;
  Bytes input;
  std::optional<std::size_t> payloadLen;  // none: an error
  std::string error;                      // expected text when it is one of ours
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

class FrameReaderTest : public SocketPair, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameReaderTest, ReadsOneFrameOrFails) {
  const auto& c = GetParam();
  Send(c.input);
  agent_.non_blocking(true);
  FrameReader frames(agent_);
  auto r = Run(frames.Next(5s));
  if (c.payloadLen) {
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value[0], c.input[4]);
    ASSERT_EQ(r.value.size(), 1 + *c.payloadLen);
    EXPECT_TRUE(std::equal(r.value.begin() + 1, r.value.end(), c.input.begin() + 5));
  } else {
    ASSERT_TRUE(r.err);
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.message(), c.error);
    }
  }
}

const Bytes kAfter = B("next frame");

INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameReaderTest,
    ::testing::Values(
        FrameCase{"Zero", Concat({LengthField(0), kAfter}), std::nullopt, "ungültige Rahmenlänge 0"},
        FrameCase{"One", Concat({LengthField(1), B("p"), kAfter}), 0, ""},
        FrameCase{"Largest", Concat({LengthField(kMaxFrame), B("u"), Pattern(kMaxFrame - 1), kAfter}),
                  kMaxFrame - 1, ""},
        FrameCase{"OneOverLargest", Concat({LengthField(kMaxFrame + 1), Pattern(64)}), std::nullopt,
                  "ungültige Rahmenlänge 1048577"},
        FrameCase{"Huge", Concat({LengthField(0xFFFFFFFF), Pattern(64)}), std::nullopt,
                  "ungültige Rahmenlänge 4294967295"},
        FrameCase{"HeaderCutShort", Bytes{0, 0}, std::nullopt, ""},
        FrameCase{"PayloadCutShort", Concat({LengthField(10), B("Cabc")}), std::nullopt, ""},
        FrameCase{"NothingAtAll", Bytes{}, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(SocketPair, FramesLargerThanTheSocketBufferReadBackWhole) {
  const Bytes big = Pattern(kMaxFrame - 1);
  std::error_code werr;
  // The socket buffer is far smaller than the frame, so the writer runs as a
  // task beside the reader.
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        auto both = Concat({EncodeFrame(kUDPToCar, big), EncodeFrame(kPong, {})});
        co_await asio::async_write(workshop_, asio::buffer(both), asio::redirect_error(asio::use_awaitable, werr));
      },
      asio::detached);
  agent_.non_blocking(true);
  FrameReader frames(agent_);
  auto f1 = Run(frames.Next(5s));
  ASSERT_FALSE(f1.err) << f1.err.message();
  EXPECT_EQ(f1.value[0], kUDPToCar);
  EXPECT_TRUE(std::ranges::equal(f1.value.subspan(1), big));
  auto f2 = Run(frames.Next(5s));
  ASSERT_FALSE(werr) << werr.message();
  ASSERT_FALSE(f2.err) << f2.err.message();
  EXPECT_EQ(Bytes(f2.value.begin(), f2.value.end()), B("P"));
}

TEST_F(SocketPair, AFrameThatDoesNotComeInTimeIsAnIOTimeout) {
  Bytes part = Concat({LengthField(100), B("C")});
  asio::async_write(workshop_, asio::buffer(part), [](std::error_code, std::size_t) {});
  agent_.non_blocking(true);
  FrameReader frames(agent_);
  auto r = Run(frames.Next(200ms));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "i/o timeout");
}

// One limit for the whole frame: a length that comes in time does not give
// the body a fresh limit of its own. The writer's steps run on the reader's
// thread, so their order against the limit is fixed however busy the
// machine is.
TEST_F(SocketPair, TheLimitCoversTheLengthAndTheBodyTogether) {
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx_);
        t.expires_after(300ms);
        co_await t.async_wait(asio::use_awaitable);
        Bytes head = LengthField(2);
        co_await asio::async_write(workshop_, asio::buffer(head), asio::use_awaitable);
        t.expires_after(500ms);  // 800 ms after the start: past the limit, but not past a fresh one
        co_await t.async_wait(asio::use_awaitable);
        Bytes body = B("Cx");
        co_await asio::async_write(workshop_, asio::buffer(body), asio::use_awaitable);
      },
      asio::detached);
  agent_.non_blocking(true);
  FrameReader frames(agent_);
  auto r = Run(frames.Next(600ms));
  ASSERT_TRUE(r.err) << "the frame came whole after its limit";
  EXPECT_EQ(r.err.message(), "i/o timeout");
}

// Frames after frames through short reads of every size: each comes out
// whole and in order, whatever the cut.
// Frames of one type taken while they are buffered whole: the same frames
// in the same order as Next alone gives, the views of earlier ones still
// intact, a frame of another type or a partial one left for Next.
TEST(FrameReader, BufferedFramesOfOneTypeInOrder) {
  const Bytes stream = Concat({EncodeFrame(kUDPToCar, B("eins")), EncodeFrame(kUDPToCar, Pattern(3000)),
                               EncodeFrame(kPing, B("p")), EncodeFrame(kUDPToCar, B("drei")),
                               EncodeFrame(kUDPToCar, B("vier"))});
  const std::vector<Bytes> want = {Concat({B("u"), B("eins")}), Concat({B("u"), Pattern(3000)}), B("pp"),
                                   Concat({B("u"), B("drei")}), Concat({B("u"), B("vier")})};
  for (std::size_t chunk : {1, 5, 70000}) {
    SCOPED_TRACE(chunk);
    asio::io_context ctx;
    MemStream s(ctx.get_executor(), chunk);
    s.feed(stream);
    std::vector<Bytes> got;
    std::size_t batched = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          FrameReader frames(s);
          for (;;) {
            auto r = co_await frames.Next(std::chrono::seconds(5));
            if (r.err) break;
            std::vector<std::span<const uint8_t>> views = {r.value};
            while (auto b = frames.NextBuffered(kUDPToCar)) views.push_back(*b);
            batched += views.size() - 1;
            for (auto v : views) got.emplace_back(v.begin(), v.end());
          }
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(got, want);
    if (chunk == 70000) {
      EXPECT_EQ(batched, 3u) << "all was read at once: every 'u' frame that follows one taken by Next";
    }
    if (chunk == 1) {
      EXPECT_EQ(batched, 0u) << "nothing is buffered whole beyond the frame just read";
    }
  }
}

TEST(FrameReader, ShortReadsAddUp) {
  const Bytes payload = Pattern(1000);
  const Bytes stream = Concat({EncodeFrame(kStatus, payload), EncodeFrame(kPing, {}), EncodeFrame(kChat, B("x"))});
  for (std::size_t chunk : {1, 3, 4, 5, 999, 70000}) {
    SCOPED_TRACE(chunk);
    asio::io_context ctx;
    MemStream s(ctx.get_executor(), chunk);
    s.feed(stream);
    std::vector<Bytes> got;
    base::Error end;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          FrameReader frames(s);
          for (;;) {
            auto r = co_await frames.Next(std::chrono::seconds(5));
            if (r.err) {
              end = r.err;
              break;
            }
            got.emplace_back(r.value.begin(), r.value.end());
          }
        },
        asio::detached);
    ctx.run();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Concat({B("S"), payload}));
    EXPECT_EQ(got[1], B("p"));
    EXPECT_EQ(got[2], B("Cx"));
    EXPECT_EQ(end.message(), asio::error::make_error_code(asio::error::eof).message());
  }
}

// ---- UDP records ----

TEST(ParseUDPToCar, Fields) {
  const Bytes b{0x34, 0x58, 0x01, 0xA9, 0xFE, 0x01, 0x02, 0x0D, 0xA8, 0xAA, 0xBB};
  auto r = ParseUDPToCar(b);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.SrcPort, 13400);
  EXPECT_TRUE(r.value.Broadcast);
  EXPECT_EQ(r.value.DstIP, asio::ip::make_address_v4("169.254.1.2"));
  EXPECT_EQ(r.value.DstPort, 3496);
  // The payload is a view into the frame, not a copy.
  EXPECT_EQ(r.value.Payload.data(), b.data() + 9);
  EXPECT_EQ(r.value.Payload.size(), 2u);
}

TEST(ParseUDPToCar, LengthAndFlag) {
  struct Case {
    Bytes b;
    bool ok;
    bool broadcast;
  } cases[] = {
      {Bytes(8, 0), false, false},
      {Bytes{}, false, false},
      {Bytes{0, 1, 1, 0, 0, 0, 0, 0, 1}, true, true},
      {Bytes{0, 1, 2, 0, 0, 0, 0, 0, 1}, true, false},
      {Bytes{0, 1, 0xFF, 0, 0, 0, 0, 0, 1}, true, false},
      {Bytes{0, 1, 0, 0, 0, 0, 0, 0, 1}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.b));
    auto r = ParseUDPToCar(c.b);
    if (!c.ok) {
      EXPECT_EQ(r.err.message(), "UDPToCar zu kurz");
      continue;
    }
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.Broadcast, c.broadcast);
    EXPECT_TRUE(r.value.Payload.empty());
  }
}

TEST(UDPFromCar, Marshal) {
  const Bytes payload{1, 2, 3};
  struct Case {
    std::string name;
    UDPFromCar rec;
    Bytes want;
  } cases[] = {
      {"MainSocket", {asio::ip::make_address("169.254.1.2"), 13400, 13400, true, payload},
       {0xA9, 0xFE, 0x01, 0x02, 0x34, 0x58, 0x34, 0x58, 0x01, 0x01, 0x02, 0x03}},
      {"MappedIPv6", {asio::ip::make_address("::ffff:169.254.1.2"), 13400, 13400, true, payload},
       {0xA9, 0xFE, 0x01, 0x02, 0x34, 0x58, 0x34, 0x58, 0x01, 0x01, 0x02, 0x03}},
      {"PerPortSocket", {asio::ip::make_address("169.254.200.7"), 13400, 50000, false, {}},
       {0xA9, 0xFE, 0xC8, 0x07, 0x34, 0x58, 0xC3, 0x50, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rec.Marshal(), c.want);
    EXPECT_EQ(c.rec.Frame(), EncodeFrame(kUDPFromCar, c.want)) << "the 'U' frame built in one buffer";
  }
  // Appended frames follow each other unchanged.
  std::vector<uint8_t> all = {0xAA}, want = {0xAA};
  for (const auto& c : cases) {
    c.rec.AppendFrame(all);
    auto f = EncodeFrame(kUDPFromCar, c.want);
    want.insert(want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace wire
