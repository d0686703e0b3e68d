#include "monitor/proc/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

namespace quorvel::proc {

namespace {

std::string proc_path(Pid pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// A small /proc file whole, up to `limit` bytes; empty when not readable.
std::string read_file(const std::string& path, std::size_t limit) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::array<char, 4096> buffer;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) out.resize(limit);
  return out;
}

constexpr std::size_t kArgumentsLimit = 64 * 1024;

}  // namespace

std::string executable(Pid pid) {
  if (pid == 0) return {};
  std::array<char, 4096> buffer;
  const std::string link = proc_path(pid, "exe");
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

Pid parent(Pid pid) {
  if (pid == 0) return 0;
  const std::string stat = read_file(proc_path(pid, "stat"), 1024);
  // The command name in parentheses may hold anything, ')' included: the
  // fields go on after the last ')'. Then " <state> <ppid>".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  const char* begin = stat.data() + close + 4;
  const char* end = stat.data() + stat.size();
  Pid ppid = 0;
  if (std::from_chars(begin, end, ppid).ec != std::errc()) return 0;
  return ppid;
}

std::vector<std::string> arguments(Pid pid) {
  std::vector<std::string> out;
  if (pid == 0) return out;
  const std::string text = read_file(proc_path(pid, "cmdline"), kArgumentsLimit);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

Pid main_process(Pid pid) {
  const std::string exe = executable(pid);
  if (exe.empty()) return pid;
  Pid current = pid;
  // A bound, though a cycle cannot happen: pids only point to older parents.
  for (int depth = 0; depth < 64; ++depth) {
    const Pid up = parent(current);
    if (up <= 1 || executable(up) != exe) break;
    current = up;
  }
  return current;
}

std::string_view base_name(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string electron_app(const std::vector<std::string>& args) {
  // argv[0] is the runtime; the app path is the first argument that is not
  // a switch. Chromium's switches take their values after '='.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view path = args[i];
    if (path.empty() || path.front() == '-') continue;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (base_name(path) == "app.asar" || base_name(path) == "app") {
      path = path.substr(0, path.size() - base_name(path).size());
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      if (base_name(path) == "resources") {
        path = path.substr(0, path.size() - base_name(path).size());
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      }
    }
    return std::string(base_name(path));
  }
  return {};
}

std::string snap_of(std::string_view path) {
  constexpr std::string_view kSnap = "/snap/";
  if (!path.starts_with(kSnap)) return {};
  path.remove_prefix(kSnap.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

Identity identify(std::string_view claimed_binary, std::initializer_list<Pid> claimed_pids) {
  Identity identity;
  if (claimed_binary.empty()) return identity;
  for (Pid pid : claimed_pids) {
    if (pid == 0) continue;
    std::string exe = executable(pid);
    if (exe.empty() || base_name(exe) != claimed_binary) continue;
    identity.pid = main_process(pid);
    if (identity.pid != pid) exe = executable(identity.pid);
    identity.snap = snap_of(exe);
    identity.executable = std::move(exe);
    // Only the main process names the app: helpers carry switches alone.
    identity.electron_app = electron_app(arguments(identity.pid));
    break;
  }
  return identity;
}

}  // namespace quorvel::proc
