// Child processes on Windows: CreateProcessW with a command line quoted for
// the child's C runtime, an environment block of our own, and exactly the
// child's three standard handles passed on.
#include "platform/win32.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace vesh::platform {

using namespace win;

namespace {

// The exit code TerminateProcess gives a child that kill_process ends; the
// number SIGKILL has elsewhere, so that logs read alike.
constexpr UINT kKilledExitCode = 9;

// A child started by spawn_process, until wait_process reaps it.
struct Child {
  HANDLE process = nullptr;
  bool killed = false;  // ended by kill_process, not by itself
};

std::mutex& children_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::uint32_t, Child>& children() {
  static std::map<std::uint32_t, Child> table;
  return table;
}

// Under Wine, CreateProcessW fails with this when the new process ended
// before its start-up was done, so before any of its program ran: the server
// has no exit status for it and the caller gets "Internal error". It happens
// where Wine's loader runs with the address space randomised (about one start
// in 3,600 here, more under load): the kernel may start the loader's heap
// where Wine must map the shared user data page, and the new process leaves
// with no message (cmake/wine.sh, which the tests run Wine through, turns the
// randomisation off). Nothing of the child has run, so under Wine alone it is
// started again, a bounded number of times; on Windows, and for any other
// failure, the error is reported as it is.
constexpr DWORD kStartedNothing = ERROR_INTERNAL_ERROR;
constexpr int kStartAttempts = 3;

// Held while handles are made inheritable and a child is created, so that
// no child inherits the pipe ends meant for another (a pipe whose writing
// end lives on in the wrong child never reports its end).
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

// Appends one argument as CommandLineToArgvW and the C runtime read it back.
// The program (the first argument) is read up to the closing quote with no
// escapes; every other argument is quoted when it is empty or holds blanks or
// quotes, and backslashes are doubled only before a quote.
void append_argument(std::wstring& line, std::wstring_view arg, bool program) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  if (program) {
    line.append(arg);  // a file name holds no quote
    line.push_back(L'"');
    return;
  }
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const std::vector<std::string>& args) {
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) append_argument(line, to_wide(args[i]), i == 0);
  return line;
}

// The name part of an environment entry "NAME=value"; a leading '=' belongs
// to the name (the system's per-drive entries "=C:=C:\dir").
std::wstring_view entry_name(std::wstring_view entry) {
  std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// Names compare as the system compares them: ordinally, ignoring case.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

// The child's environment block: ours, read under the environment lock, with
// the overrides applied, sorted by name as the system keeps it.
std::wstring environment_block(const ProcessSpec& spec) {
  std::vector<std::wstring> vars;
  with_env_lock([&] {
    if (LPWCH block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) vars.emplace_back(e);
      ::FreeEnvironmentStringsW(block);
    }
  });
  for (const auto& [name, value] : spec.env) {
    std::wstring wide = to_wide(name);
    std::erase_if(vars, [&](const std::wstring& v) { return compare_names(entry_name(v), wide) == 0; });
    if (value) vars.push_back(wide + L"=" + to_wide(*value));
  }
  std::stable_sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_names(entry_name(a), entry_name(b)) < 0;
  });
  std::wstring block;
  for (const std::wstring& v : vars) {
    block += v;
    block.push_back(L'\0');
  }
  if (vars.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The handles a child starts with; each is ours to close afterwards.
struct ChildHandles {
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE, err = INVALID_HANDLE_VALUE;
  ~ChildHandles() {
    for (HANDLE h : {in, out, err}) {
      if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
  }
};

// A copy of one of our standard handles for a child to inherit; invalid when
// we have none.
HANDLE copy_std_handle(DWORD which) {
  HANDLE h = ::GetStdHandle(which), copy = INVALID_HANDLE_VALUE;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Creates the child with `handles` as its standard handles and no other
// handle of ours. `application` is the program's path, or empty to have the
// system look the first word of `line` up (in PATH among other places);
// `environment` a block, or empty to pass on ours.
IoResult<Started> create_child(const std::wstring& application, const std::wstring& line,
                               const std::wstring& environment, const ChildHandles& handles) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {handles.in, handles.out, handles.err}) {
    if (h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles.in;
  si.StartupInfo.hStdOutput = handles.out;
  si.StartupInfo.hStdError = handles.err;
  // The list of the handles to pass on, where the system takes one.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool listed = !inherit.empty() && size > 0 &&
                ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  if (listed && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                             inherit.data(), inherit.size() * sizeof(HANDLE),
                                             nullptr, nullptr)) {
    ::DeleteProcThreadAttributeList(attrs);
    listed = false;
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (listed) {
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    si.StartupInfo.cb = sizeof si.StartupInfo;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    std::lock_guard spawning(spawn_mutex());
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    auto create = [&] {
      for (int attempt = 1;; ++attempt) {
        std::wstring writable = line;  // the system may write into the command line
        ok = ::CreateProcessW(application.empty() ? nullptr : application.c_str(),
                              writable.data(), nullptr, nullptr, TRUE, flags,
                              environment.empty() ? nullptr
                                                  : const_cast<wchar_t*>(environment.data()),
                              nullptr, &si.StartupInfo, &pi);
        error = ok ? ERROR_SUCCESS : ::GetLastError();
        if (error != kStartedNothing || attempt == kStartAttempts || !win::under_wine()) return;
      }
    };
    // Without a block of its own the child copies ours while it is created:
    // no other thread may change it meanwhile.
    if (environment.empty()) {
      with_env_lock(create);
    } else {
      create();
    }
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  if (listed) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return unexpected(error_from(error));
  ::CloseHandle(pi.hThread);
  return Started{pi.hProcess, pi.dwProcessId};
}

}  // namespace

IoResult<std::uint32_t> spawn_process(const fs::path& program,
                                      const std::vector<std::string>& args,
                                      const fs::path& stdout_file) {
  std::vector<std::string> all;
  all.push_back(path_to_utf8(program));
  all.insert(all.end(), args.begin(), args.end());
  ChildHandles handles;
  handles.out = ::CreateFileW(stdout_file.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handles.out == INVALID_HANDLE_VALUE) return unexpected(last_error());
  handles.in = copy_std_handle(STD_INPUT_HANDLE);
  handles.err = copy_std_handle(STD_ERROR_HANDLE);
  IoResult<Started> started = create_child(program.native(), command_line(all), {}, handles);
  if (!started) return unexpected(started.error());
  std::lock_guard lock(children_mutex());
  children()[started->pid] = Child{started->process, false};
  return static_cast<std::uint32_t>(started->pid);
}

std::error_code kill_process(std::uint32_t pid) {
  std::lock_guard lock(children_mutex());
  auto it = children().find(pid);
  if (it == children().end()) {
    // Not one of ours: end it all the same, as kill() would.
    Handle other(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!other.valid()) return std::make_error_code(std::errc::no_such_process);
    if (!::TerminateProcess(other.get(), kKilledExitCode)) return last_error();
    return {};
  }
  if (::TerminateProcess(it->second.process, kKilledExitCode)) {
    it->second.killed = true;
    return {};
  }
  DWORD error = ::GetLastError();
  // A child that has ended by itself and is not yet reaped: no error, as for
  // a zombie elsewhere, and its own exit stands.
  if (::WaitForSingleObject(it->second.process, 0) == WAIT_OBJECT_0) return {};
  return error_from(error);
}

IoResult<ProcessExit> wait_process(std::uint32_t pid) {
  Child child;
  {
    std::lock_guard lock(children_mutex());
    auto it = children().find(pid);
    if (it == children().end()) return unexpected(std::make_error_code(std::errc::no_child_process));
    child = it->second;
    children().erase(it);
  }
  Handle process(child.process);
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return unexpected(last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return unexpected(last_error());
  if (child.killed) return ProcessExit{false, static_cast<int>(code)};
  // A status of the error severity (an access violation, say) is the system
  // ending the process, not the process's own exit.
  if ((code & 0xC0000000u) == 0xC0000000u) return ProcessExit{false, static_cast<int>(code)};
  return ProcessExit{true, static_cast<int>(code)};
}

namespace {

// Reads `pipe` to its end into `sink`.
void drain_pipe(HANDLE pipe, std::string& sink) {
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return;
    sink.append(buf, n);
  }
}

// A pipe whose ends are not inheritable; create_child passes one on.
bool make_pipe(HANDLE& read_end, HANDLE& write_end) {
  return ::CreatePipe(&read_end, &write_end, nullptr, 0) != 0;
}

}  // namespace

IoResult<ProcessResult> run_process(const ProcessSpec& spec) {
  if (spec.args.empty()) return unexpected(std::make_error_code(std::errc::invalid_argument));
  ChildHandles handles;
  HANDLE out_read = INVALID_HANDLE_VALUE, err_read = INVALID_HANDLE_VALUE;
  if (!make_pipe(err_read, handles.err)) return unexpected(last_error());
  Handle err_reader(err_read);
  handles.in = ::CreateFileW(L"NUL", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handles.in == INVALID_HANDLE_VALUE) return unexpected(last_error());
  if (spec.stdout_mode == ProcessSpec::Stdout::kFile) {
    handles.out = ::CreateFileW(spec.stdout_file.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handles.out == INVALID_HANDLE_VALUE) return unexpected(last_error());
  } else if (!make_pipe(out_read, handles.out)) {
    return unexpected(last_error());
  }
  Handle out_reader(out_read);
  // With its reading end closed, the child's first write fails as a broken pipe.
  if (spec.stdout_mode == ProcessSpec::Stdout::kClosedPipe) out_reader.close();

  // A program named without a directory is looked up by the system.
  const std::string& program = spec.args[0];
  bool bare = program.find_first_of("/\\") == std::string::npos;
  IoResult<Started> started =
      create_child(bare ? std::wstring() : to_wide(program), command_line(spec.args),
                   environment_block(spec), handles);
  if (!started) return unexpected(started.error());
  Handle process(started->process);
  // Our copies of the child's ends go, so that the pipes end with the child.
  ::CloseHandle(handles.out);
  ::CloseHandle(handles.err);
  handles.out = handles.err = INVALID_HANDLE_VALUE;

  // Both pipes are read at once: a child that fills one while we wait on the
  // other would otherwise never finish.
  ProcessResult result;
  std::thread out_thread;
  if (out_reader.valid()) out_thread = std::thread([&] { drain_pipe(out_reader.get(), result.out); });
  drain_pipe(err_reader.get(), result.err);
  if (out_thread.joinable()) out_thread.join();
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return unexpected(last_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return unexpected(last_error());
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace vesh::platform
