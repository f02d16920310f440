// An in-memory Asio byte stream for tests, fuzz targets and benchmarks: what
// is written is appended to one buffer, and reads take bytes from its front.
// A read takes at most `chunk` bytes, so callers can be driven through short
// reads; a read with nothing left ends with end of stream (there is no
// waiting for a writer). Completions are posted to the executor, as those of
// a socket are.
//
// Thread rules: like a socket, one reader and one writer at a time, on the
// stream's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace wire {

class MemStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit MemStream(executor_type ex, std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), chunk_(chunk == 0 ? 1 : chunk) {}

  executor_type get_executor() const { return ex_; }

  // Bytes waiting to be read.
  void feed(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  std::span<const uint8_t> unread() const { return std::span<const uint8_t>(buf_).subspan(rpos_); }
  // Bytes taken by reads so far.
  std::size_t consumed() const { return consumed_; }
  // Number of write calls the stream has seen.
  std::size_t writes() const { return writes_; }

  // Takes what is there at once; end of stream when nothing is left.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& bufs, std::error_code& ec) {
    ec.clear();
    if (asio::buffer_size(bufs) == 0) return 0;
    if (rpos_ == buf_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t n = asio::buffer_copy(bufs, asio::buffer(buf_.data() + rpos_, std::min(chunk_, buf_.size() - rpos_)));
    take(n);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          std::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(bufs) > 0) {
            if (rpos_ == buf_.size()) {
              ec = asio::error::eof;
            } else {
              n = asio::buffer_copy(bufs, asio::buffer(buf_.data() + rpos_, std::min(chunk_, buf_.size() - rpos_)));
              take(n);
            }
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b(*it);
            auto p = static_cast<const uint8_t*>(b.data());
            buf_.insert(buf_.end(), p, p + b.size());
            n += b.size();
          }
          ++writes_;
          asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code(), n); });
        },
        token, bufs);
  }

 private:
  void take(std::size_t n) {
    rpos_ += n;
    consumed_ += n;
    if (rpos_ == buf_.size()) {  // all read: start over, keep the capacity
      buf_.clear();
      rpos_ = 0;
    }
  }

  executor_type ex_;
  std::size_t chunk_;
  std::vector<uint8_t> buf_;
  std::size_t rpos_ = 0;
  std::size_t consumed_ = 0;
  std::size_t writes_ = 0;
};

}  // namespace wire
