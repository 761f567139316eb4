// The Windows programs' resources, read from the built files as Windows reads them: a manifest
// that declares long paths (Wine does not enforce the 260-character limit, so a long path that
// converts there proves nothing) and the version and name that Explorer's Properties show.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::wstring version_string(const std::vector<unsigned char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || !value) return {};
  return static_cast<const wchar_t*>(value);
}

TEST(WindowsResources, BothProgramsDeclareLongPathsAndTheirVersion) {
  const std::pair<std::string, const wchar_t*> programs[] = {
      {test_support::dralvex_binary(), L"dralvex.exe"},
      {test_support::batch_binary(), L"dralvex-batch.exe"}};
  for (const auto& [program, file_name] : programs) {
    SCOPED_TRACE(program);
    const std::wstring path = wide(program);
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // The manifest Windows reads when it starts a program: RT_MANIFEST, id 1.
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const auto* text = static_cast<const char*>(LockResource(LoadResource(module, found)));
    const std::string manifest(text, SizeofResource(module, found));
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << manifest;
    FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    EXPECT_EQ(version_string(info, L"ProductVersion"), wide(DRALVEX_VERSION));
    EXPECT_EQ(version_string(info, L"FileVersion"), wide(DRALVEX_VERSION));
    EXPECT_EQ(version_string(info, L"OriginalFilename"), file_name);
    EXPECT_EQ(version_string(info, L"ProductName"), L"dralvex");
  }
}

}  // namespace
