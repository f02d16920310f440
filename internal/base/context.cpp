#include "base/context.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <vector>

namespace base {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->parent_ = parent;
  if (parent) {
    std::weak_ptr<Context> weak = c;
    // The parent calls us synchronously from its cancelling thread; Cancel is thread-safe.
    std::lock_guard lk(parent->mu_);
    if (parent->err_) {
      c->err_ = parent->err_;
    } else {
      uint64_t id = parent->nextId_++;
      parent->callbacks_[id] = [weak, p = parent.get()] {
        if (auto self = weak.lock()) self->cancelWith(p->err_ ? p->err_ : kCanceled);
      };
      c->parentReg_ = Registration(parent, id);
    }
  }
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, asio::any_io_executor ex,
                                std::chrono::steady_clock::duration d) {
  ContextPtr c = WithCancel(parent);
  // The timer's handlers and cancels run one at a time on a strand: an
  // executor may run posted work on several threads (the system executor does).
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex), d);
  std::weak_ptr<Context> weak = c;
  // Set before the wait starts: the expiry (on another thread, at once for a
  // short deadline) reads it.
  c->deadline_ = timer;
  timer->async_wait([weak](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->cancelWith(kDeadlineExceeded);
  });
  return c;
}

Context::~Context() {
  parentReg_.reset();
  if (deadline_) {
    // The timer belongs to its strand; cancel it there.
    auto t = std::move(deadline_);
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return err_ != nullptr;
}

std::string Context::Err() const {
  std::lock_guard lk(mu_);
  return err_ ? err_ : "";
}

void Context::cancelWith(const char* err) {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err;
    cbs.swap(callbacks_);
  }
  for (auto& [id, fn] : cbs) fn();
  if (deadline_) {
    auto t = deadline_;
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

Context::Registration Context::OnDone(asio::any_io_executor ex, std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (err_) {
    lk.unlock();
    asio::post(ex, std::move(fn));
    return {};
  }
  uint64_t id = nextId_++;
  callbacks_[id] = [ex, fn = std::move(fn)]() mutable { asio::post(ex, std::move(fn)); };
  return Registration(weak_from_this(), id);
}

void Context::remove(uint64_t id) {
  std::function<void()> victim;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto it = callbacks_.find(id);
  if (it != callbacks_.end()) {
    victim = std::move(it->second);
    callbacks_.erase(it);
  }
}

void Context::Registration::reset() {
  if (auto c = ctx_.lock()) c->remove(id_);
  ctx_.reset();
  id_ = 0;
}

asio::awaitable<void> Context::Wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto reg = OnDone(ex, [timer] { timer->cancel(); });
  if (Done()) co_return;
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace base
