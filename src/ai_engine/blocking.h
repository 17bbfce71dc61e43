// Jobs that block a thread for seconds or minutes (model loads, token
// generation) run here, off the caller's pool. The caller waits for the
// result; a job that ends by an exception is reported as aborted, apart from
// the job's own error texts.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "lib/result.h"

namespace vk {

// The outer error is the abort: "La tarea bloqueante falló: {cause}".
template <class T>
Result<T> run_blocking(std::function<T()> job) {
  try {
    T value = std::async(std::launch::async, std::move(job)).get();
    // In place: T is itself a Result, whose error is the job's, not an abort.
    return Result<T>(std::in_place, std::move(value));
  } catch (const std::exception& e) {
    return fail(std::string("La tarea bloqueante falló: ") + e.what());
  } catch (...) {
    return fail("La tarea bloqueante falló: excepción desconocida");
  }
}

}  // namespace vk
