// A Windows helper for the tests: holds FILE open as a viewer does, without leave to delete or
// rename it, says "held" on standard output, and lets go once FILE.release exists.
//   hold_open FILE
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_open FILE\n");
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  // The test's own wait has the deadline; this one only gives up after it.
  const std::wstring release = std::wstring(argv[1]) + L".release";
  for (int waited = 0; GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++waited) {
    if (waited > 60000) break;
    Sleep(10);
  }
  CloseHandle(h);
  return 0;
}
