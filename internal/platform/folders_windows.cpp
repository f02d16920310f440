// Folders on Windows: %LocalAppData%, the program's path from
// GetModuleFileNameW, and folders and files that only the current user may
// open (a protected DACL with one entry: the user's SID, full control).
#include "platform/folders.h"
#include "base/text_windows.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>

#include <ctime>
#include <vector>

namespace platform {
namespace {

using base::Narrow;
using base::Widen;

std::string lastError(const std::string& what, DWORD code = GetLastError()) {
  std::string text = base::SystemErrorText(code);
  return what + ": " + (text.empty() ? "Fehler " + std::to_string(code) : text);
}

// The current user's SID as text ("S-1-5-21-…"), empty when unknown.
std::wstring userSid() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return {};
  DWORD size = 0;
  GetTokenInformation(tok, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  std::wstring sid;
  if (GetTokenInformation(tok, TokenUser, buf.data(), size, &size)) {
    wchar_t* s = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &s)) {
      sid = s;
      LocalFree(s);
    }
  }
  CloseHandle(tok);
  return sid;
}

// Security attributes that let only the current user in; folders pass the
// entry on to what is created inside them.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder) {
    std::wstring sid = userSid();
    if (sid.empty()) return;
    std::wstring sddl = L"D:P(A;" + std::wstring(folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      sd_ = nullptr;
      return;
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (sd_) LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  bool ok() const { return sd_ != nullptr; }
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

base::Result<std::string> UserCacheDir() {
  if (const wchar_t* v = _wgetenv(L"LocalAppData"); v && *v) return Narrow(v);
  wchar_t* p = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &p) == S_OK) {
    std::string s = Narrow(p);
    CoTaskMemFree(p);
    if (!s.empty()) return s;
  } else if (p) {
    CoTaskMemFree(p);
  }
  return base::Error("%LocalAppData% is not defined");
}

base::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int i = 0; i < 6; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 4);  // long paths: up to 32,767 characters
  }
  return base::Error("Programmpfad unbekannt");
}

base::Error MkdirAll(const std::string& path) {
  if (path.empty()) return base::Error("mkdir: leerer Pfad");
  std::wstring w = Widen(path);
  if (w.empty()) return base::Error("mkdir " + path + ": ungültiger Pfad");
  OwnerOnly sa(true);
  // Each prefix that ends before a separator, skipping a drive ("C:") and
  // the "\\server\share" head of a network path, which cannot be created.
  size_t start = 0;
  if (w.size() >= 2 && w[1] == L':') start = 2;
  if (w.size() >= 2 && isSep(w[0]) && isSep(w[1])) {
    size_t seps = 0;
    for (start = 2; start < w.size() && seps < 2; ++start)
      if (isSep(w[start])) ++seps;
  }
  for (size_t i = start + 1; i <= w.size(); ++i) {
    if (i != w.size() && !isSep(w[i])) continue;
    if (isSep(w[i - 1])) continue;
    std::wstring prefix = w.substr(0, i);
    if (!CreateDirectoryW(prefix.c_str(), sa.ok() ? sa.get() : nullptr)) {
      DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return base::Error(lastError("mkdir " + Narrow(prefix), e));
    }
  }
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
    return base::Error("mkdir " + path + ": kein Ordner");
  return {};
}

std::FILE* CreateOwnerOnly(const std::string& path, bool keep) {
  std::wstring w = Widen(path);
  if (w.empty()) return nullptr;
  OwnerOnly sa(false);
  // Others may read the log while the program writes it (an editor, a
  // support tool run by the same user).
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, sa.ok() ? sa.get() : nullptr,
                         keep ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) {
    _close(fd);
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  if (keep) _fseeki64(f, 0, SEEK_END);
  return f;
}

std::string LocalClock(std::chrono::system_clock::time_point t, bool seconds) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &tt);
  char buf[16];
  if (seconds)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

FileLock::FileLock(std::FILE* f) : f_(f) { _lock_file(f_); }
FileLock::~FileLock() { _unlock_file(f_); }

long long FilePosition(std::FILE* f) { return _ftelli64(f); }

bool EmptyFile(std::FILE* f) { return _chsize_s(_fileno(f), 0) == 0; }

}  // namespace platform
