#ifndef WAIT_UNTIL_H
#define WAIT_UNTIL_H

#include <functional>

// Dispatches this thread's events until condition holds or timeoutMs have passed;
// true when the condition held. The limit is an upper bound for a slow (sanitizer)
// build, never a measure of speed.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

#endif
