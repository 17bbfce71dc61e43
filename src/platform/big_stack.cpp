/*
 * Runs a function to its end on a pthread made with the requested stack size and joins it before
 * returning, which is why the job can live on the caller's stack.
 */
#include "platform/big_stack.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace vk {

namespace {

struct Job {
  std::function<void()> work;
  std::string exception;
};

// An exception leaving a thread's start routine would terminate the process, so both handlers turn
// it into text that the caller reads after the join.
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->work();
  } catch (const std::exception& e) {
    job->exception = e.what();
  } catch (...) {
    job->exception = "excepción desconocida";
  }
  return nullptr;
}

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  Job job{std::move(work), {}};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  if (int joined = pthread_join(thread, nullptr); joined != 0) return fail(std::strerror(joined));
  if (!job.exception.empty()) return fail(fmt::format("excepción: {}", job.exception));
  return {};
}

}  // namespace vk
