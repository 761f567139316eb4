// A frame's file is written where nobody can take it for an output, and takes its final name
// only once it is complete: a name like a001.tif only ever holds a whole file, from this run or
// from before it, whatever happens to the run while the system runs.
#pragma once

namespace output {

// A file being written for `final_name` in the current directory. Where the file system allows,
// the file has no name at all until it is committed, so a killed process leaves nothing of it;
// elsewhere, and for a moment while a committed unnamed file replaces an existing name, it has a
// hidden name, ".<final name>.<pid>-<n>.tmp", that no output matches and that only SIGKILL (or
// another end no handler sees) can leave behind. Destroying an uncommitted file removes it.
// Nothing is flushed to the disk: after a system crash or a power cut, a name written shortly
// before it may be empty or short, or still hold its old file.
class atomic_file {
 public:
  atomic_file() = default;
  ~atomic_file();
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;

  // Creates the file (at most 15 characters of final name). With `unnamed` false, always the
  // hidden name. Returns false with errno set.
  [[nodiscard]] bool open(const char* final_name, bool unnamed = true);
  int fd() const { return fd_; }
  // Closes the file and gives it its final name, replacing whatever has that name (a file, a
  // symbolic link, a FIFO: the name, never what it points to). Returns false with errno set when
  // the close or the renaming fails; the file is then removed.
  [[nodiscard]] bool commit();
  // Closes and removes the file; says so on stderr, with the reason, when it cannot be removed.
  void discard();

 private:
  [[nodiscard]] bool take_hidden_name(bool (*create)(int& fd, const char* name));
  // discard() for a failure whose errno the caller reports; returns false.
  bool discard_keeping_errno();
  int fd_ = -1;
  bool named_ = false;  // the file has its hidden name in the directory
  char final_name_[16] = {};
  char hidden_name_[64] = {};
};

}  // namespace output
