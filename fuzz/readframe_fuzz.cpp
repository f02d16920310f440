// The session's FrameReader over an in-memory stream, frame after frame until
// it fails. The first input byte sets the largest read (short reads must not
// matter). Every frame read must be the very bytes of the input at its place,
// and encoding it again must give them back; when reading fails, the stream
// either ended inside a frame or the length field at that place is refused.
// The reader's buffer is bounded by the length field; the runner sets
// -malloc_limit_mb to catch anything bigger.
#include "check.h"
#include "support/memstream.h"
#include "wire/wire.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  static const std::size_t chunks[] = {1, 2, 3, 5, 64, 4096, 65536, SIZE_MAX};
  static asio::io_context ctx;  // one for the whole run: cheaper than one per input
  ctx.restart();
  wire::MemStream s(ctx.get_executor(), chunks[data[0] % 8]);
  s.feed(in);
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        wire::FrameReader frames(s);
        std::size_t pos = 0;  // where the next frame starts in the input
        for (;;) {
          auto r = co_await frames.Next(std::chrono::seconds(5));
          const std::size_t left = in.size() - pos;
          if (r.err) {
            if (left >= 4) {
              const uint8_t* h = in.data() + pos;
              const uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
              if (n == 0 || n > wire::kMaxFrame) {
                FUZZ_CHECK(r.err.message() == "ungültige Rahmenlänge " + std::to_string(n));
              } else {
                FUZZ_CHECK(left < 4 + std::size_t{n});  // the frame was cut short by the end
              }
            }
            break;
          }
          const auto f = r.value;
          FUZZ_CHECK(!f.empty() && f.size() <= wire::kMaxFrame);
          FUZZ_CHECK(left >= 4 + f.size());
          FUZZ_CHECK(std::equal(f.begin(), f.end(), in.begin() + std::ptrdiff_t(pos + 4)));
          const auto again = wire::EncodeFrame(f[0], f.subspan(1));
          FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin() + std::ptrdiff_t(pos)));
          pos += 4 + f.size();
        }
        done = true;
      },
      asio::detached);
  ctx.run();
  FUZZ_CHECK(done);
  return 0;
}
