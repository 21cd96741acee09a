#pragma once
// Failures that no caller can be told of go to standard error; nothing may unwind past here.
#include <cstdio>
#include <exception>
#include <string_view>

namespace quillmere {

inline void reportOnStderr(std::string_view where, std::string_view what) noexcept {
  std::fprintf(stderr, "quillmere: %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

// Runs `body`; an exception it throws is reported and stops here. True when the body finished.
template <typename Body>
bool runGuarded(std::string_view where, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    reportOnStderr(where, e.what());
  } catch (...) {
    reportOnStderr(where, "unknown exception");
  }
  return false;
}

}  // namespace quillmere
