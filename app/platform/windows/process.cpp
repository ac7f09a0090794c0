#include "platform/windows/process.h"

#include <algorithm>
#include <vector>

#include "platform/windows/wide.h"

namespace kestrova::win {
namespace {

// Room for one attribute: the list of handles the child inherits.
class attributeList {
 public:
  attributeList() = default;
  attributeList(const attributeList&) = delete;
  attributeList& operator=(const attributeList&) = delete;
  ~attributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  error init(std::vector<HANDLE>& inherited) {
    SIZE_T size = 0;
    // This first call has no buffer to fill and fails by design; only the size it reports counts,
    // so its result is ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return lastWindowsError();
    buffer_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) return lastWindowsError();
    // Set before the update, so the destructor also releases the list when the update fails.
    ready_ = true;
    // The list keeps a pointer to the handles, not a copy: `inherited` must outlive it and not
    // grow after this.
    if (!UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return lastWindowsError();
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<unsigned char> buffer_;
  bool ready_ = false;
};

}  // namespace

result<startedProcess> startProcess(const processStart& start) {
  // Each handle once: the list must not name one twice.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {start.input, start.output, start.errors}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  attributeList attributes;
  if (error e = attributes.init(inherited)) return {{}, e};

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = start.input;
  startup.StartupInfo.hStdOutput = start.output;
  startup.StartupInfo.hStdError = start.errors;
  startup.lpAttributeList = attributes.get();

  std::wstring commandLine = start.commandLine;  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  if (!start.create(start.executable.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                    EXTENDED_STARTUPINFO_PRESENT | start.flags, nullptr, start.folder.c_str(), &startup.StartupInfo,
                    &info)) {
    const DWORD code = GetLastError();
    return {{}, withFilePath(windowsError(code), narrow(start.executable))};
  }
  return {{scopedHandle(info.hProcess), scopedHandle(info.hThread)}, {}};
}

}  // namespace kestrova::win
