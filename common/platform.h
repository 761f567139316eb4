// Operating-system specifics of a conversion behind plain names: files and their identity,
// temporary files and their naming, vectored writes, signals and the cleanup they trigger,
// standard streams, memory advice. platform_posix.cpp implements them for POSIX systems: Linux
// gets huge-page advice, block preallocation and unnamed temporary files; every other system (and
// a Linux build configured with DRALVEX_PLATFORM_FALLBACKS) gets the portable fallback of each,
// which does nothing or the plain POSIX equivalent; platform_windows.cpp for Windows. What the
// batch needs besides is in processes.h, locks_and_flushes.h and names.h. Of the programs, only
// these files of common/ include an operating system's headers (bench/io_floor.cpp,
// bench/copy_probe.cpp and fuzz/fuzz_run.cpp, which are no programs of the project's, do too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Offers the whole 2 MiB pages of [p, p + bytes) to the kernel as huge pages. Only advice: the
// buffer works the same without it. `p` must be 2 MiB aligned.
void advise_huge_pages(void* p, std::size_t bytes);

// Has the file system allocate `bytes` of blocks for `fd` without changing the file's size, so
// the writes that follow are cheaper. Only advice: failures are ignored.
void preallocate(int fd, std::uint64_t bytes);

// The size in bytes of the regular file open as `fd` (or as `file`), or -1 when it is no regular
// file or its size cannot be had.
std::int64_t regular_file_size(int fd);
std::int64_t regular_file_size(std::FILE* file);
// The offset of `file` in bytes, -1 when it has none (a pipe); and setting it.
std::int64_t file_offset(std::FILE* file);
void set_file_offset(std::FILE* file, std::int64_t offset);

// A new file without a name in directory `dir`, open for writing, with the permissions a newly
// created file gets (0666 less the umask); it vanishes with its descriptor unless it is given a
// name. Returns -1 with errno set where the system or the file system has no such files
// (EOPNOTSUPP in the fallback build): the caller then uses a named temporary file.
int open_unnamed_file(const char* dir);

// Gives the unnamed file open as `fd` the name `name`, which must not exist yet (EEXIST).
// Returns false with errno set on failure.
[[nodiscard]] bool name_unnamed_file(int fd, const char* name);

// A run of bytes to write.
struct byte_run {
  const void* data;
  std::size_t size;
};

// Writes all of parts[0] to parts[count - 1] to `fd`, in order, in as few calls as the system
// allows, going on after partial writes and interruptions. Returns false with errno set (ENOSPC
// when a write makes no progress).
[[nodiscard]] bool write_all(int fd, const byte_run* parts, int count);

// What makes two names the same file (device and inode on POSIX systems).
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const file_identity&) const = default;
  // As markers store it: "DEVICE:INODE".
  std::string text() const { return std::to_string(device) + ":" + std::to_string(inode); }
};

enum class file_kind { regular, directory, symbolic_link, other };

// What `path` names, through a symbolic link when `follow` (else the link itself). Returns false
// with errno set when it cannot be looked at (ENOENT: nothing has the name).
[[nodiscard]] bool look_at(const char* path, bool follow, file_kind& kind, file_identity& id);

// Whether the user may write the existing file `path`, as opening it for writing would decide;
// false with errno set when not.
[[nodiscard]] bool may_write(const char* path);

// A new file `name` in the current directory, created for writing only if nothing has that name
// (EEXIST otherwise), with the permissions a new file gets. Returns its descriptor, or -1 with
// errno set.
int create_new_file(const char* name);
// Closes `fd`; false with errno set when the close reports a failure (a write that failed late).
[[nodiscard]] bool close_file(int fd);
// Gives the file `from` the name `to`, replacing whatever has it (a file, a symbolic link, a FIFO:
// the name, never what it points to). False with errno set: name_held_elsewhere when another
// program holds `to` open and refuses the move for as long as it does (Windows only).
[[nodiscard]] bool rename_file(const char* from, const char* to);
// The errno of a rename refused because another program holds the name; no system gives it.
inline constexpr int name_held_elsewhere = 0x7A11;
// Waits a moment without spinning.
void pause_milliseconds(int milliseconds);
// Removes the name `name`; true also when nothing has it. False with errno set.
[[nodiscard]] bool remove_file(const char* name);
// This process's id, as temporary names carry it.
long process_id();

// Has SIGINT, SIGTERM and SIGHUP (those not ignored at start) remove the armed file (see
// arm_cleanup), then end the process as the signal would have (exit status 128 + signal in a
// shell). Ignores SIGXFSZ and SIGPIPE, so that a file size limit makes a write fail with EFBIG
// and a closed pipe on standard output fails that write: both are then reported.
void install_interrupt_cleanup();
// Names the file the signal handlers remove: call only once the file exists and is this
// process's own, with interruptions held, and disarm before the name is given up.
void arm_cleanup(const char* name);
void disarm_cleanup();
// Holds off the signals whose handler removes the armed file, while it lives.
class interruptions_held {
 public:
  interruptions_held();
  ~interruptions_held();
  interruptions_held(const interruptions_held&) = delete;
  interruptions_held& operator=(const interruptions_held&) = delete;

 private:
  alignas(16) unsigned char saved_[256];  // the signal mask before, as the system stores it
};

// Gives every closed standard stream (input, output, error) /dev/null, so that no file of the
// run takes their number, and puts standard output and error in byte mode (Windows), so that the
// lines end in "\n" on every system and a log compares equal across them. Returns EBADF when
// standard output was closed (lines meant for it reach nobody), else 0.
int repair_standard_streams();

// `bytes` of memory aligned to `alignment` (a power of two, of which `bytes` is a multiple), or
// null; released by release_aligned.
void* allocate_aligned(std::size_t alignment, std::size_t bytes);
void release_aligned(void* p) noexcept;

// Opens `path` (UTF-8) for reading in byte mode, as std::fopen(path, "rb") does. A character
// device (a terminal, a serial port, /dev/null; on Windows also the device names NUL, CON, AUX,
// COM1...) is refused before it is opened, with errno ENODEV: reading one would block or give
// what no camera wrote. Pipes and FIFOs are opened.
std::FILE* open_for_reading(const char* path);

// The command line as UTF-8 strings: on systems whose own arguments are in another encoding
// (Windows), argv is replaced by a converted copy that lives until the process ends.
void command_line_in_utf8(int& argc, char**& argv);

}  // namespace platform
