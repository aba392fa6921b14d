// Work to do when a thread ends.
#pragma once

namespace vk::os {

// Calls fn(arg) when the calling thread ends, before a join of that thread
// returns; several calls run last-registered first. Use this instead of a
// thread_local object with a destructor: with MinGW's emulated thread-local
// storage the object's memory can be freed before its destructor runs, which
// then reads whatever took its place.
void AtThreadExit(void (*fn)(void*), void* arg);

}  // namespace vk::os
