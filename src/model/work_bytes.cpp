/*
 * Keeps one watch pointer per thread; WatchWorkHere swaps it in and restores the previous one, so
 * scopes can nest.
 */
#include "model/work_bytes.hpp"

namespace torvaline {
namespace {
thread_local WorkBytesWatch* currentWatch = nullptr;
}  // namespace

WorkBytesWatch* workBytesWatch() noexcept { return currentWatch; }

WatchWorkHere::WatchWorkHere(WorkBytesWatch& watch) noexcept : previous_(currentWatch) { currentWatch = &watch; }

WatchWorkHere::~WatchWorkHere() { currentWatch = previous_; }

}  // namespace torvaline
