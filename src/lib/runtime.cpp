#include "lib/runtime.h"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace vk {

struct Runtime::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  asio::thread_pool pool;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(8u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() { join(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

void Runtime::join() { impl_->pool.join(); }

}  // namespace vk
