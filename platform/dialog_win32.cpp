// The file-open dialog on Windows: the shell's item dialog, or the older common dialog where
// that cannot be created or set up. Visual style and DPI awareness are set for its time only.
#include <windows.h>
// windows.h first: the shell and dialog headers build on its types.
#include <commdlg.h>
#include <shobjidl.h>

#include <charconv>
#include <vector>

#include "platform/platform.h"
#include "platform/text_win32.h"

namespace veldmark {
namespace {

constexpr wchar_t kTitle[] = L"Select one or more image files";
constexpr wchar_t kFilterName[] = L"Images";
constexpr wchar_t kFilterPatterns[] = L"*.tif;*.tiff;*.jpg;*.jpeg;*.png";

// GetProcAddress hands back a generic function pointer; this gives it its real type.
template <class F>
F procAddress(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring systemDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring();
}

// A DLL loaded from the system directory by its full path, so that no file of the same
// name beside the program or in the current directory is loaded instead. Freed on every way out.
class SystemLibrary {
 public:
  explicit SystemLibrary(const wchar_t* name) {
    std::wstring dir = systemDirectory();
    if (!dir.empty()) module_ = LoadLibraryW((dir + L"\\" + name).c_str());
  }
  ~SystemLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_ = nullptr;
};

// The system's visual style for the dialog's controls. The executable carries no manifest,
// so version 6 of the common controls is asked for through the manifest that shell32.dll
// holds as resource 124, in an activation context made here. It is active before the
// dialog first loads the common controls, and taken down when the dialog has closed.
class VisualStyleScope {
 public:
  VisualStyleScope() {
    std::wstring dir = systemDirectory();
    if (dir.empty()) return;
    std::wstring source = dir + L"\\shell32.dll";
    ACTCTXW ctx = {};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID;
    ctx.lpSource = source.c_str();
    ctx.lpAssemblyDirectory = dir.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEW(124);
    context_ = CreateActCtxW(&ctx);
    if (context_ == INVALID_HANDLE_VALUE) return;
    if (!ActivateActCtx(context_, &cookie_)) {
      ReleaseActCtx(context_);
      context_ = INVALID_HANDLE_VALUE;
    }
  }
  ~VisualStyleScope() {
    if (context_ == INVALID_HANDLE_VALUE) return;
    DeactivateActCtx(0, cookie_);
    ReleaseActCtx(context_);
  }
  VisualStyleScope(const VisualStyleScope&) = delete;
  VisualStyleScope& operator=(const VisualStyleScope&) = delete;

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
};

// Per-monitor DPI awareness for the dialog's thread: version 2 where the system offers it,
// else version 1, else system-wide; the thread's earlier awareness comes back afterwards.
// Systems older than Windows 10 1607 have no per-thread awareness and are left as they are.
class DpiScope {
 public:
  DpiScope() {
    using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    if (user32_.get() == nullptr) return;
    set_ = procAddress<SetContext>(user32_.get(), "SetThreadDpiAwarenessContext");
    if (set_ == nullptr) return;
    const DPI_AWARENESS_CONTEXT wanted[] = {DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2,
                                            DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE,
                                            DPI_AWARENESS_CONTEXT_SYSTEM_AWARE};
    for (DPI_AWARENESS_CONTEXT context : wanted) {
      previous_ = set_(context);
      if (previous_ != nullptr) break;
    }
  }
  ~DpiScope() {
    if (previous_ != nullptr) set_(previous_);
  }
  DpiScope(const DpiScope&) = delete;
  DpiScope& operator=(const DpiScope&) = delete;

 private:
  SystemLibrary user32_{L"user32.dll"};
  DPI_AWARENESS_CONTEXT(WINAPI* set_)(DPI_AWARENESS_CONTEXT) = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

// COM for the dialog's thread, released again when the dialog is done.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread that already has COM in another mode can still use the dialog.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

// Holds one COM interface and releases it on every way out.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() { return &p_; }
  void** putVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Creates the item dialog and gives it the title, the filter and the options. False when
// any step fails, so that the older dialog is shown instead.
bool setUpItemDialog(ComPtr<IFileOpenDialog>* dialog) {
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, dialog->putVoid())))
    return false;
  const COMDLG_FILTERSPEC filter = {kFilterName, kFilterPatterns};
  FILEOPENDIALOGOPTIONS options = 0;
  return SUCCEEDED((*dialog)->SetTitle(kTitle)) &&
         SUCCEEDED((*dialog)->SetFileTypes(1, &filter)) &&
         SUCCEEDED((*dialog)->GetOptions(&options)) &&
         SUCCEEDED((*dialog)->SetOptions(options | FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST |
                                         FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM |
                                         FOS_NOCHANGEDIR));
}

DialogOutcome showItemDialog(IFileOpenDialog* dialog, std::vector<std::string>* chosen,
                             std::string* err) {
  HRESULT hr = dialog->Show(nullptr);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return DialogOutcome::Cancelled;
  ComPtr<IShellItemArray> items;
  DWORD count = 0;
  if (SUCCEEDED(hr)) hr = dialog->GetResults(items.put());
  if (SUCCEEDED(hr)) hr = items->GetCount(&count);
  std::vector<std::string> paths;
  for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
    ComPtr<IShellItem> item;
    PWSTR path = nullptr;
    hr = items->GetItemAt(i, item.put());
    if (SUCCEEDED(hr)) hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
    if (SUCCEEDED(hr)) paths.push_back(toUtf8(path, wcslen(path)));
    CoTaskMemFree(path);
  }
  if (FAILED(hr)) {
    *err = systemMessage(static_cast<unsigned long>(hr));
    return DialogOutcome::Failed;
  }
  *chosen = std::move(paths);
  return DialogOutcome::Chosen;
}

// The older common dialog, with the same title, filter and options.
DialogOutcome showCommonDialog(std::vector<std::string>* chosen, std::string* err) {
  SystemLibrary comdlg(L"comdlg32.dll");
  using GetOpenFileNameFn = BOOL(WINAPI*)(OPENFILENAMEW*);
  using ExtendedErrorFn = DWORD(WINAPI*)();
  auto getOpenFileName =
      comdlg.get() ? procAddress<GetOpenFileNameFn>(comdlg.get(), "GetOpenFileNameW") : nullptr;
  auto extendedError =
      comdlg.get() ? procAddress<ExtendedErrorFn>(comdlg.get(), "CommDlgExtendedError") : nullptr;
  if (getOpenFileName == nullptr || extendedError == nullptr) {
    *err = systemMessage(GetLastError());
    return DialogOutcome::Failed;
  }

  // The filter is pairs of NUL-terminated texts and ends in an empty one.
  std::wstring filter = std::wstring(kFilterName) + L'\0' + kFilterPatterns + L'\0';
  // Room for many chosen names at once; two NULs past the end that the dialog never writes
  // keep the list terminated whatever it does.
  std::vector<wchar_t> names(size_t{1} << 20, L'\0');
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = names.data();
  ofn.nMaxFile = static_cast<DWORD>(names.size() - 2);
  ofn.lpstrTitle = kTitle;
  ofn.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
              OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!getOpenFileName(&ofn)) {
    DWORD code = extendedError();
    if (code == 0) return DialogOutcome::Cancelled;
    char hex[16];
    auto end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
    *err = "common dialog error: " + std::string(hex, end);
    return DialogOutcome::Failed;
  }

  // One file: its full path. Several: the folder, then each name, each ended by a NUL.
  std::vector<std::string> paths;
  const wchar_t* p = names.data();
  std::wstring first(p);
  if (ofn.nFileOffset == 0 || names[ofn.nFileOffset - 1] != L'\0') {
    paths.push_back(toUtf8(first));
  } else {
    if (!first.empty() && first.back() != L'\\') first.push_back(L'\\');
    for (p += wcslen(p) + 1; *p != L'\0'; p += wcslen(p) + 1) paths.push_back(toUtf8(first + p));
  }
  *chosen = std::move(paths);
  return DialogOutcome::Chosen;
}

}  // namespace

DialogOutcome showImageDialog(std::vector<std::string>* chosen, std::string* err) {
  // Constructed in this order and taken down in the reverse one: the visual style before
  // anything can load the common controls, COM released before the style goes.
  VisualStyleScope style;
  DpiScope dpi;
  ComScope com;
  if (com.usable()) {
    ComPtr<IFileOpenDialog> dialog;
    if (setUpItemDialog(&dialog)) return showItemDialog(dialog.get(), chosen, err);
  }
  return showCommonDialog(chosen, err);
}

}  // namespace veldmark
