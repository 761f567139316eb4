// A preload library for the tests: stops the process it is loaded into (SIGSTOP) just before
// the n-th call that names a file (rename, linkat) or the n-th that flushes one (fsync,
// fdatasync, syncfs), so that a test acts on a run at an exact point of its own choosing: it
// waits for the stop, sends its signal or does its harm, then SIGCONT.
//   LD_PRELOAD=libdralvex_stop_at_call.so DRALVEX_TEST_STOP_AT=N
//   LD_PRELOAD=libdralvex_stop_at_call.so DRALVEX_TEST_STOP_AT_FLUSH=N
// With DRALVEX_TEST_STOP_PROGRAM=NAME only a program of that name stops (the batch, not the
// conversions it starts, which inherit the library). With DRALVEX_TEST_NO_LOCKS=1, flock fails
// with ENOLCK, as on a file system that offers no locks. Only the tests set these; the programs
// know nothing of them. With DRALVEX_TEST_FLUSH_FAILS=1, every flush (fsync, fdatasync, syncfs)
// of the chosen program fails with EIO, as on a disk that lost a write. With
// DRALVEX_TEST_FROZEN_TIMES=1, the standard output of the chosen program keeps the modification
// time it had when the program started, however much is written to it, as on a file system that
// never moves a file's modification time after it is made (FAT through fusefat).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct stop_point {
  const char* setting;
  std::atomic<long> calls{0};
};
stop_point naming{"DRALVEX_TEST_STOP_AT"}, flushing{"DRALVEX_TEST_STOP_AT_FLUSH"};

bool this_program() {
  const char* only = std::getenv("DRALVEX_TEST_STOP_PROGRAM");
  return !only || std::strcmp(only, program_invocation_short_name) == 0;
}

// Whether the flushes of this program are to fail.
bool flush_fails() {
  const char* fails = std::getenv("DRALVEX_TEST_FLUSH_FAILS");
  return fails && std::strcmp(fails, "1") == 0 && this_program();
}

// Stops before the chosen call; the call itself then runs as it would have.
void stop_if_chosen(stop_point& point) {
  const char* at = std::getenv(point.setting);
  const long chosen = at ? std::atol(at) : 0L;
  if (chosen > 0 && ++point.calls == chosen && this_program()) {
    const int saved = errno;
    ::raise(SIGSTOP);
    errno = saved;
  }
}

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Standard output's times as the program started, when they are to stay.
struct frozen_times {
  bool wanted = false;
  timespec times[2] = {};
  frozen_times() {
    const char* frozen = std::getenv("DRALVEX_TEST_FROZEN_TIMES");
    struct stat info {};
    wanted = frozen && std::strcmp(frozen, "1") == 0 && this_program() && ::fstat(1, &info) == 0;
    times[0] = info.st_atim;
    times[1] = info.st_mtim;
  }
};
const frozen_times frozen;

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = next_definition<int (*)(const char*, const char*)>("rename");
  stop_if_chosen(naming);
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real =
      next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
  stop_if_chosen(naming);
  return real(from_dir, from, to_dir, to, flags);
}

int fflush(std::FILE* stream) {
  static const auto real = next_definition<int (*)(std::FILE*)>("fflush");
  const int result = real(stream);
  if (frozen.wanted && (stream == stdout || stream == nullptr)) ::futimens(1, frozen.times);
  return result;
}

int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  stop_if_chosen(flushing);
  if (flush_fails()) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fdatasync");
  stop_if_chosen(flushing);
  if (flush_fails()) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

// The C library's function of this name; fcntl.h's struct flock is another thing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int fd, int operation) {
  static const auto real = next_definition<int (*)(int, int)>("flock");
  const char* none = std::getenv("DRALVEX_TEST_NO_LOCKS");
  if (none && std::strcmp(none, "1") == 0) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, operation);
}
#pragma GCC diagnostic pop

int syncfs(int fd) {
  static const auto real = next_definition<int (*)(int)>("syncfs");
  stop_if_chosen(flushing);
  if (flush_fails()) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

}  // extern "C"
