/*
 * Does the same jobs through the Windows API: host name, release, own path, and a value under the
 * current user's Run key for starting at logon. Installing and uninstalling meet only through the
 * key and value names below, so changing either name strands entries that were written earlier.
 * Text is held as UTF-16 for the calls and narrowed for messages.
 */
#include <windows.h>

#include "system_info.h"
#include "win_text.h"

namespace zda {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"ZandelAgent";

}  // namespace

std::string hostName() {
  wchar_t name[256];
  DWORD size = 256;
  // On input the size is the buffer's capacity in characters; on success it is the name's length
  // without the terminator.
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    return "unknown";
  }
  return narrow(std::wstring_view(name, size));
}

std::string systemName() { return "windows"; }

std::string systemRelease() {
  // GetVersionEx lies to programs without a manifest; RtlGetVersion does not.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // The call requires the structure's size to be filled in beforehand.
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version == nullptr || get_version(&info) != 0) {
    return "Windows";
  }
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

zandel::Result<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return zandel::Error("cannot find the agent's own file");
    }
    // A result as large as the buffer means the path was cut off, so the buffer doubles, from 260
    // to 520 characters and so on, until the path fits with room for its terminator.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

zandel::Result<std::string> installAutostart(const std::filesystem::path& executable) {
  // Quoted so that a path with spaces is read as one program name.
  const std::wstring command = L"\"" + executable.wstring() + L"\"";
  HKEY key = nullptr;
  LONG code = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
  if (code == ERROR_SUCCESS) {
    // The registry counts bytes and wants the terminator included: 10 characters are stored as 22
    // bytes.
    code = RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (code != ERROR_SUCCESS) {
    return zandel::Error("cannot write the Run key (error " + std::to_string(code) + ")");
  }
  return "installed: the agent starts at logon (HKCU\\" + narrow(kRunKey) + "\\" +
         narrow(kRunValue) + ")";
}

zandel::Result<std::string> uninstallAutostart() {
  HKEY key = nullptr;
  LONG code = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  if (code == ERROR_SUCCESS) {
    code = RegDeleteValueW(key, kRunValue);
    RegCloseKey(key);
  }
  // Covers both a missing Run key and a missing value, since the code comes from either call;
  // neither is an error here.
  if (code == ERROR_FILE_NOT_FOUND) {
    return std::string("nothing to remove: the agent was not installed");
  }
  if (code != ERROR_SUCCESS) {
    return zandel::Error("cannot change the Run key (error " + std::to_string(code) + ")");
  }
  return std::string("removed: the agent no longer starts at logon");
}

}  // namespace zda
