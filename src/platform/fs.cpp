#include "platform/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

namespace tolva::fs {
namespace {

bool fail(std::string* error, std::string_view what, const std::string& path, int err) {
  if (error) *error = std::string(what) + " " + path + ": " + std::strerror(err);
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> passwd_home(const char* name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = name ? getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

// The most symlinks one resolution follows (the kernel's own limit).
constexpr int MAX_LINK_HOPS = 40;

enum class Walk { plain, dangling, failed };

// Walks the absolute path component by component as the kernel and Python's realpath
// do, following every symlink, including one whose target is missing ("." and ".."
// are applied to what has been walked so far). Only when such a dangling link was met
// does `out` get the path so found; a loop or an unreadable component fails.
Walk walk_links(const std::filesystem::path& abs, std::filesystem::path& out) {
  std::deque<std::filesystem::path> pending(abs.begin(), abs.end());
  std::filesystem::path walked = "/";
  bool dangling = false;
  int hops = 0;
  while (!pending.empty()) {
    std::filesystem::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") {
      walked = walked.parent_path();
      continue;
    }
    std::filesystem::path next = walked / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Walk::failed;
      walked = std::move(next);  // missing: the rest is taken as written
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      walked = std::move(next);
      continue;
    }
    if (++hops > MAX_LINK_HOPS) return Walk::failed;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec) return Walk::failed;
    if (::stat(next.c_str(), &st) != 0) dangling = true;
    if (target.is_absolute()) walked = "/";
    pending.insert(pending.begin(), target.begin(), target.end());
  }
  if (!dangling) return Walk::plain;
  out = std::move(walked);
  return Walk::dangling;
}

// Where `path` goes on below `root`, compared component by component, or nullopt when
// it is not `root` or below it. Empty components (trailing separators) do not count.
std::optional<std::filesystem::path::iterator> below_root(const std::filesystem::path& path,
                                                          const std::filesystem::path& root) {
  auto it = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  return it;
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode,
                       std::string* error) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot create temporary file for", path, errno);
  auto abandon = [&](std::string_view what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(error, what, path, err);
  };
  if (::fchmod(fd, mode) != 0) return abandon("cannot set mode of");
  if (!write_all(fd, bytes)) return abandon("cannot write");
  if (::fsync(fd) != 0) return abandon("cannot sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(error, "cannot write", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(error, "cannot replace", path, err);
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool write_file_nofollow(const std::string& path, std::string_view bytes, mode_t mode,
                         std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(error, "cannot open", path, errno);
  if (!write_all(fd, bytes)) {
    int err = errno;
    ::close(fd);
    return fail(error, "cannot write", path, err);
  }
  if (::close(fd) != 0) return fail(error, "cannot write", path, errno);
  return true;
}

namespace {

// Creates `dir` when missing; refuses a symlink or a non-folder in its place.
bool ensure_real_dir(const std::filesystem::path& dir, std::string* error) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  auto status = stdfs::symlink_status(dir, ec);
  if (ec || !stdfs::exists(status)) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(error, "cannot create folder", dir.string(), errno);
    status = stdfs::symlink_status(dir, ec);
  }
  if (!ec && stdfs::is_directory(status) && !stdfs::is_symlink(status)) return true;
  if (error) *error = "not a real folder: " + dir.string();
  return false;
}

}  // namespace

bool write_file_below(const std::filesystem::path& base, const std::filesystem::path& rel_dir,
                      const std::string& name, std::string_view bytes, mode_t mode, std::string* error) {
  std::filesystem::path dir = base;
  for (const auto& part : rel_dir) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") {
      if (error) *error = "not a folder below " + base.string() + ": " + rel_dir.string();
      return false;
    }
    dir /= part;
    if (!ensure_real_dir(dir, error)) return false;
  }
  return write_file_nofollow((dir / name).string(), bytes, mode, error);
}

std::optional<std::string> resolve(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  // weakly_canonical stops at the first component that does not exist and keeps the
  // rest as written, so a dangling link there would count as a plain new name.
  std::filesystem::path through_links;
  switch (walk_links(abs, through_links)) {
    case Walk::failed:
      return std::nullopt;
    case Walk::dangling:
      abs = std::move(through_links);
      break;
    case Walk::plain:
      break;
  }
  auto resolved = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

bool is_under(const std::string& path, const std::string& root) {
  auto p = resolve(path);
  auto r = resolve(root);
  if (!p || !r) return false;
  return is_under_lexically(*p, *r);
}

bool is_under_lexically(const std::filesystem::path& path, const std::filesystem::path& root) {
  return below_root(path, root).has_value();
}

std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root) {
  auto it = below_root(path, root);
  if (!it) return std::nullopt;
  std::filesystem::path rest;
  for (; *it != path.end(); ++*it) {
    if (!(*it)->empty()) rest /= **it;
  }
  return rest;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return passwd_home(nullptr).value_or("/");
}

std::string expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) slash = path.size();
  std::string home;
  if (slash == 1) {
    home = home_dir();
  } else {
    auto found = passwd_home(std::string(path.substr(1, slash - 1)).c_str());
    if (!found) return std::string(path);
    home = *found;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + std::string(path.substr(slash));
  return out.empty() ? "/" : out;
}

bool ensure_dir(const std::string& path, mode_t mode, std::string* error) {
  if (path.empty()) return fail(error, "cannot create folder", path, ENOENT);
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return fail(error, "cannot create folder", prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(error, "cannot create folder", path, errno);
  if (!S_ISDIR(st.st_mode)) return fail(error, "cannot create folder", path, ENOTDIR);
  return true;
}

std::optional<double> modified_seconds(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace tolva::fs
