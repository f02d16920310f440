// ReadLine over an in-memory stream. The first input byte sets how many bytes
// each read may return (short reads must not matter); the rest is the stream.
#include "check.h"
#include "support/memstream.h"
#include "wire/wire.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  static asio::io_context ctx;  // one for the whole run: cheaper than one per input
  ctx.restart();
  wire::MemStream s(ctx.get_executor(), data[0] % 8 + 1);
  s.feed(in);
  std::optional<base::Result<std::string>> r;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { r = co_await wire::ReadLine(s); }, asio::detached);
  ctx.run();
  FUZZ_CHECK(r.has_value());

  // Never past the first LF, never more than 256 bytes.
  const auto lf = std::find(in.begin(), in.end(), uint8_t('\n'));
  const std::size_t upToLF = std::size_t(lf - in.begin()) + (lf == in.end() ? 0 : 1);
  FUZZ_CHECK(s.consumed() == std::min<std::size_t>(upToLF, wire::kMaxLine + 1));

  if (r->err) {
    FUZZ_CHECK(lf == in.end() || std::size_t(lf - in.begin()) > wire::kMaxLine);
    return 0;
  }
  FUZZ_CHECK(lf != in.end() && std::size_t(lf - in.begin()) <= wire::kMaxLine);
  const std::string_view raw(reinterpret_cast<const char*>(in.data()), std::size_t(lf - in.begin()));
  FUZZ_CHECK(r->value == wire::TrimCR(raw));
  FUZZ_CHECK(r->value.empty() || r->value.back() != '\r');
  return 0;
}
