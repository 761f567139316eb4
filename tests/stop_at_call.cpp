// A preload library for the end-to-end tests: stops the process it is loaded into (SIGSTOP) just
// before the n-th call that names a file (rename, linkat), so that a test acts on a run at an
// exact point of its own choosing: it waits for the stop, sends its signal, then SIGCONT.
//   LD_PRELOAD=libdralvex_stop_at_call.so DRALVEX_TEST_STOP_AT=N
// Only the tests set these; the command knows nothing of them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> calls{0};

// Stops before the chosen naming call; the call itself then runs as it would have.
void stop_if_chosen() {
  static const long chosen = [] {
    const char* at = std::getenv("DRALVEX_TEST_STOP_AT");
    return at ? std::atol(at) : 0L;
  }();
  if (chosen > 0 && ++calls == chosen) {
    const int saved = errno;
    ::raise(SIGSTOP);
    errno = saved;
  }
}

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
  stop_if_chosen();
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real =
      next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
  stop_if_chosen();
  return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
