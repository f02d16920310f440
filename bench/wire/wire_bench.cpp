// Throughput of the session's frame path and of chat cleaning, each measured
// beside a plain memcpy of the same bytes in the same run, so that the figures
// read as a ratio to what the machine can do at best.
//
//   FrameRoundTrip: EncodeFrame, then the session's FrameReader, of one
//     payload through an in-memory stream, inside an io_context (what a
//     session does, minus the socket). Bytes counted: the payload.
//   MemcpyPeer: one memcpy of the whole frame (header and payload).
//   ChatText / ChatTextCopyPeer: a 1,000-character German text with line
//     breaks, tabs and a few characters that are removed.
#include "wire/chat.h"
#include "wire/memstream.h"
#include "wire/wire.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Payload(std::size_t n) {
  std::vector<uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 131 + 7);
  return p;
}

void FrameRoundTrip(benchmark::State& state) {
  const auto payload = Payload(std::size_t(state.range(0)));
  asio::io_context ctx;
  wire::MemStream s(ctx.get_executor());
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        wire::FrameReader frames(s);
        for (auto _ : state) {
          s.feed(wire::EncodeFrame(wire::kUDPFromCar, payload));
          auto f = co_await frames.Next(std::chrono::seconds(5));
          if (f.err || f.value.size() != payload.size() + 1) {
            state.SkipWithError("frame did not come back whole");
            break;
          }
          benchmark::DoNotOptimize(f.value.data());
        }
      },
      asio::detached);
  ctx.run();
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(FrameRoundTrip)->Arg(64 << 10)->Arg((1 << 20) - 1)->Arg(1 << 10);

void MemcpyPeer(benchmark::State& state) {
  const auto frame = wire::EncodeFrame(wire::kUDPFromCar, Payload(std::size_t(state.range(0))));
  std::vector<uint8_t> dst(frame.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(MemcpyPeer)->Arg(64 << 10)->Arg((1 << 20) - 1)->Arg(1 << 10);

// Exactly 1,000 characters (code points), repeating one line.
std::string ChatSample() {
  const std::string line = "Grüß Gott, der Wagen steht in der Garage.\r\n\tBitte Zündung an – danke! \u202E";
  std::string s;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 1000; i = (i + 1) % line.size()) {
    if ((uint8_t(line[i]) & 0xC0) != 0x80) ++chars;  // a character starts here
    s += line[i];
    while ((uint8_t(line[(i + 1) % line.size()]) & 0xC0) == 0x80) s += line[++i];
  }
  return s;
}

void ChatText(benchmark::State& state) {
  const std::string in = ChatSample();
  for (auto _ : state) {
    std::string out = wire::ChatText(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["in_bytes"] = double(in.size());
}
BENCHMARK(ChatText);

void ChatTextCopyPeer(benchmark::State& state) {
  const std::string in = ChatSample();
  for (auto _ : state) {
    std::string out(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(ChatTextCopyPeer);

}  // namespace

BENCHMARK_MAIN();
