// The edge of a thread: nothing a body throws (a library exception, a
// failed allocation of a peer-sized buffer, a thread that could not be
// made) may reach std::terminate. Each becomes the error of that step.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace orvxia {

// Runs `body`; whatever it throws is returned as an error.
template <class F>
Error Guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return {};
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

// Starts a thread running `body`; a thread the system cannot make is an
// error, not an exception.
template <class F>
Result<std::thread> StartThread(F&& body) noexcept {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return Errorf("start thread failed: %v", std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return Error("start thread failed: out of memory");
  }
}

}  // namespace orvxia
