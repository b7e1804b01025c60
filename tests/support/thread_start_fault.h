#pragma once

// Makes the operating system refuse new threads, as it does when a process is at its limit
// of threads: the next `count` pthread_create calls made by Vornel's code in this test
// program fail with EAGAIN. Only programs linked with -Wl,--wrap=pthread_create (and this
// file's .cpp) have it; threads started through the C++ library are never refused. Any
// thread.
namespace threadfault {

void refuseNextThreads(int count);
// How many refusals are still to come.
int refusalsLeft();
// pthread_create calls that were refused since the program started.
int refused();

}  // namespace threadfault
