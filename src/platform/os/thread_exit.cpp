// Built on a threads-library key rather than on thread_local storage: the
// key's value is our own heap block, so no other thread-end cleanup (of the
// emulated thread-local storage, of other keys) can free it under us. Both
// builds have the POSIX threads library (MinGW's posix thread model).
#include "platform/os/thread_exit.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace vk::os {

namespace {

using Calls = std::vector<std::pair<void (*)(void*), void*>>;

void RunCalls(void* value) {
  auto* calls = static_cast<Calls*>(value);
  for (auto it = calls->rbegin(); it != calls->rend(); ++it) it->first(it->second);
  delete calls;
}

pthread_key_t Key() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, RunCalls);
    return k;
  }();
  return key;
}

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  const pthread_key_t key = Key();
  auto* calls = static_cast<Calls*>(pthread_getspecific(key));
  if (!calls) {
    calls = new Calls;
    pthread_setspecific(key, calls);
  }
  calls->emplace_back(fn, arg);
}

}  // namespace vk::os
