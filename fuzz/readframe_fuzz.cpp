// ReadFrame over an in-memory stream, frame after frame until it fails. The
// first input byte sets the largest read (short reads must not matter). Every
// frame read is written back with WriteFrame and must give the very bytes that
// were consumed for it. Allocation is bounded by the length field; the runner
// sets -malloc_limit_mb to catch anything bigger.
#include "check.h"
#include "wire/memstream.h"
#include "wire/wire.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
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
        for (;;) {
          const std::size_t before = s.consumed();
          auto r = co_await wire::ReadFrame(s);
          if (r.err) {
            // Either the stream ended, or the length field was refused and
            // nothing after it was read.
            if (!s.unread().empty()) {
              FUZZ_CHECK(s.consumed() - before == 4);
              const uint8_t* h = in.data() + before;
              const uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
              FUZZ_CHECK(n == 0 || n > wire::kMaxFrame);
              FUZZ_CHECK(r.err.message() == "ungültige Rahmenlänge " + std::to_string(n));
            }
            break;
          }
          FUZZ_CHECK(!r.value.buf.empty() && r.value.buf.size() <= wire::kMaxFrame);
          FUZZ_CHECK(s.consumed() - before == 4 + r.value.buf.size());
          wire::MemStream echo(ctx.get_executor());
          auto werr = co_await wire::WriteFrame(echo, r.value.type(), r.value.payload());
          FUZZ_CHECK(!werr);
          const auto out = echo.unread();
          FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin() + std::ptrdiff_t(before), in.begin() + std::ptrdiff_t(s.consumed())));
        }
        done = true;
      },
      asio::detached);
  ctx.run();
  FUZZ_CHECK(done);
  return 0;
}
