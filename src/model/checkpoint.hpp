#pragma once
// The thread that keeps the write-ahead logs short (checkpoint.cpp).
// Internal to the model.

#include <string>

namespace torvaline::detail {

// A commit left `frames` in the log of the file at `path`, past
// copyLogFrames: the thread looks at that log soon.
void logGrew(const std::string& path, int frames) noexcept;

// Ends the thread once its current look is done; the next commit past the
// bound starts it anew.
void stopCheckpoints() noexcept;

}  // namespace torvaline::detail
