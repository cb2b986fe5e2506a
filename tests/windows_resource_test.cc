// tamrel.exe carries its version and its manifest as resources: read back as
// Explorer's Properties and inventory tools read them.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/app_version.h"

namespace tamrel {
namespace {

// The built tamrel.exe as Windows names it (under Wine the build's Unix path
// is on drive Z:).
std::string TamrelExe() {
  std::string path = TAMREL_BINARY;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

class WindowsResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeA(TamrelExe().c_str(), &ignored);
    ASSERT_NE(size, 0u) << TamrelExe() << " has no version resource";
    info_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoA(TamrelExe().c_str(), 0, size, info_.data()));
  }

  // A value of the string table, or "(none)".
  std::string Text(const std::string& name) {
    std::string key = "\\StringFileInfo\\040904B0\\" + name;
    char* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueA(info_.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr || length == 0) {
      return "(none)";
    }
    return std::string(value);
  }

  std::vector<char> info_;
};

TEST_F(WindowsResourceTest, VersionReadsBackAsTheProgramPrintsIt) {
  EXPECT_EQ(Text("FileVersion"), kAppVersion);
  EXPECT_EQ(Text("ProductVersion"), kAppVersion);
  EXPECT_EQ(Text("ProductName"), "Tamrel");
  EXPECT_EQ(Text("OriginalFilename"), "tamrel.exe");
  EXPECT_NE(Text("FileDescription").find("Nalk"), std::string::npos) << Text("FileDescription");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueA(info_.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 1.1.130628: the build number's year and month-day in the last two parts.
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 1u);
  EXPECT_EQ(fixed->dwFileVersionLS, (13u << 16) | 628u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(WindowsManifestTest, RunsAsInvokerOnTheListedWindowsVersions) {
  HMODULE exe = ::LoadLibraryExA(TamrelExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr) << TamrelExe();
  HRSRC found = ::FindResourceA(exe, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
  std::string manifest;
  if (found != nullptr) {
    HGLOBAL loaded = ::LoadResource(exe, found);
    const char* bytes =
        loaded != nullptr ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (bytes != nullptr) manifest.assign(bytes, ::SizeofResource(exe, found));
  }
  ::FreeLibrary(exe);
  ASSERT_FALSE(manifest.empty()) << "tamrel.exe has no manifest";
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  // Windows 10 and 11, the newest entry of the supported list.
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
}

}  // namespace
}  // namespace tamrel
#endif  // _WIN32
