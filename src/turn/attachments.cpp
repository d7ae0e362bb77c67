#include "turn/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "store/errors.h"

namespace tolva::turn {

namespace stdfs = std::filesystem;

namespace {

constexpr int MAX_ID_ATTEMPTS = 8;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> param_text(const Json& params, std::string_view key) {
  return text::optional_string(json_text::find(params, key));
}

std::string mime_type_of(const Json& obj) {
  return param_text(obj, "mimeType").value_or(DEFAULT_ATTACHMENT_MIME_TYPE);
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// A declared `size` (null or missing means none) must be a JSON number equal to the
// actual size; a fractional one matches nothing.
void check_declared_size(const Json& params, int64_t actual, const char* mismatch) {
  const Json* v = json_text::find(params, "size");
  if (!v || v->is_null()) return;
  if (!v->is_number()) throw store::InvalidArgumentError("attachment size must be a number");
  bool equal = v->is_number_float()     ? v->get<double>() == static_cast<double>(actual)
               : v->is_number_unsigned() ? actual >= 0 && v->get<uint64_t>() == static_cast<uint64_t>(actual)
                                         : v->get<int64_t>() == actual;
  if (!equal) throw store::InvalidArgumentError(mismatch);
}

std::string limit_error(int64_t max_bytes) {
  return "attachment exceeds " + std::to_string(max_bytes) + " byte limit";
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The decoded length of strictly valid base64 (standard alphabet, whole 4-character
// groups, at most two '=' and only at the end, no white space); nullopt otherwise.
std::optional<int64_t> strict_base64_length(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < s.size() - pad; ++i)
    if (!is_b64_char(s[i])) return std::nullopt;
  return static_cast<int64_t>(s.size() / 4 * 3 - pad);
}

// A new upload folder under <data_dir>/uploads, created exclusively so that nothing
// already there (a planted symlink included) can receive the write.
struct UploadFolder {
  std::string id;
  stdfs::path dir;
};

UploadFolder create_upload_folder(const stdfs::path& data_dir) {
  stdfs::path uploads = data_dir / "uploads";
  std::string error;
  if (!fs::ensure_dir(uploads.string(), 0755, &error))
    throw std::runtime_error("could not create the uploads folder: " + error);
  for (int attempt = 0; attempt < MAX_ID_ATTEMPTS; ++attempt) {
    std::string id = ids::hex32();
    stdfs::path dir = uploads / id;
    if (::mkdir(dir.c_str(), 0700) == 0) return {id, dir};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "could not create " + dir.string());
  }
  throw std::runtime_error("could not choose a new upload id");
}

// Removes the upload folder and what it holds unless the upload was kept.
class UploadCleanup {
 public:
  explicit UploadCleanup(stdfs::path dir) : dir_(std::move(dir)) {}
  ~UploadCleanup() {
    if (keep_) return;
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  UploadCleanup(const UploadCleanup&) = delete;
  UploadCleanup& operator=(const UploadCleanup&) = delete;
  void keep() { keep_ = true; }

 private:
  stdfs::path dir_;
  bool keep_ = false;
};

// Opens the stored file inside the new folder, never through a symlink.
int create_stored_file(const stdfs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not create " + file.string());
  return fd;
}

void write_all(int fd, const char* data, size_t n, const stdfs::path& file) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "could not write " + file.string());
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Copies `source` to `target` and returns the bytes copied. The cap is checked on
// what is actually read, so a file that grows after the size check still cannot
// push more than `max_bytes` into the data directory.
int64_t copy_capped(int source, const stdfs::path& target, int64_t max_bytes) {
  Fd out(create_stored_file(target));
  std::string buf(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t r = ::read(source, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "could not read the attachment");
    }
    if (r == 0) break;
    total += r;
    if (total > max_bytes) throw store::InvalidArgumentError(limit_error(max_bytes));
    write_all(out.get(), buf.data(), static_cast<size_t>(r), target);
  }
  if (::fsync(out.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "could not write " + target.string());
  return total;
}

Json attachment_result(const std::string& id, const std::string& name, const Json& params, int64_t size,
                       const stdfs::path& stored) {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["mimeType"] = mime_type_of(params);
  out["size"] = size;
  out["path"] = stored.string();
  out["createdAt"] = clock::now_epoch();
  return out;
}

Json upload_from_path(const stdfs::path& data_dir, const std::string& name, const std::string& source_text,
                      const Json& params, int64_t max_bytes) {
  auto resolved = fs::resolve(fs::expand_user(source_text));
  // Non-blocking so that a FIFO named here cannot hang the open; fstat then refuses it.
  Fd source(resolved ? ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
  struct stat st {};
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw store::InvalidArgumentError("attachment path does not exist");
  if (st.st_size > max_bytes) throw store::InvalidArgumentError(limit_error(max_bytes));
  check_declared_size(params, st.st_size, "attachment size does not match file");
  ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) & ~O_NONBLOCK);

  UploadFolder folder = create_upload_folder(data_dir);
  UploadCleanup cleanup(folder.dir);
  stdfs::path stored = folder.dir / safe_attachment_name(name);
  int64_t copied = copy_capped(source.get(), stored, max_bytes);
  // The file changed between the check and the copy: the declared size no longer
  // describes what was stored.
  check_declared_size(params, copied, "attachment size does not match file");
  cleanup.keep();
  return attachment_result(folder.id, name, params, copied, stored);
}

Json upload_from_base64(const stdfs::path& data_dir, const std::string& name, const Json& params,
                        int64_t max_bytes) {
  const Json* payload = json_text::find(params, "base64");
  if (!payload || !payload->is_string() || payload->get_ref<const std::string&>().empty())
    throw store::InvalidArgumentError("attachment base64 payload is required");
  const std::string& encoded = payload->get_ref<const std::string&>();
  auto length = strict_base64_length(encoded);
  if (!length) throw store::InvalidArgumentError("attachment base64 payload is invalid");
  // Refused before decoding, so an oversized payload is never held twice.
  if (*length > max_bytes) throw store::InvalidArgumentError(limit_error(max_bytes));
  check_declared_size(params, *length, "attachment size does not match payload");
  auto bytes = encoding::base64_decode(encoded);
  if (!bytes) throw store::InvalidArgumentError("attachment base64 payload is invalid");

  UploadFolder folder = create_upload_folder(data_dir);
  UploadCleanup cleanup(folder.dir);
  stdfs::path stored = folder.dir / safe_attachment_name(name);
  // The folder is new and ours, so nothing there can redirect the write.
  std::string error;
  if (!fs::write_file_nofollow(stored.string(), *bytes, 0644, &error)) throw std::runtime_error(error);
  cleanup.keep();
  return attachment_result(folder.id, name, params, static_cast<int64_t>(bytes->size()), stored);
}

}  // namespace

Json normalize_attachment_refs(const Json& attachments) {
  if (attachments.is_null()) return Json::array();
  if (!attachments.is_array()) throw store::InvalidArgumentError("attachments must be an array");
  if (attachments.size() > MAX_ATTACHMENTS_PER_MESSAGE) throw store::InvalidArgumentError(ATTACHMENT_LIMIT_ERROR);
  Json out = Json::array();
  for (const Json& ref : attachments) {
    if (!ref.is_object()) throw store::InvalidArgumentError("attachment reference must be an object");
    auto id = param_text(ref, "id");
    auto name = param_text(ref, "name");
    auto path = param_text(ref, "path");
    if (!id || !name || !path) throw store::InvalidArgumentError("attachment id, name, and path are required");
    auto resolved = fs::resolve(fs::expand_user(*path));
    if (!resolved || !is_regular_file(*resolved)) throw store::InvalidArgumentError("attachment file is missing");
    Json size = nullptr;
    if (const Json* given = json_text::find(ref, "size"); given && given->is_number()) size = *given;
    if (size.is_null()) {
      std::error_code ec;
      auto bytes = stdfs::file_size(*resolved, ec);
      if (ec) throw store::InvalidArgumentError("attachment file is missing");
      size = static_cast<int64_t>(bytes);
    }
    Json checked = Json::object();
    checked["id"] = *id;
    checked["name"] = *name;
    checked["path"] = *resolved;
    checked["mimeType"] = mime_type_of(ref);
    checked["size"] = size;
    out.push_back(std::move(checked));
  }
  return out;
}

std::string message_with_attachment_refs(std::string_view message, const Json& attachments) {
  if (!attachments.is_array() || attachments.empty()) return std::string(message);
  std::vector<std::string> lines;
  if (!message.empty()) {
    lines.emplace_back(message);
    lines.emplace_back("");
  }
  lines.emplace_back("Attached files:");
  for (const Json& a : attachments)
    lines.push_back("- " + json_text::get_string(a, "name") + " (" + json_text::get_string(a, "path") + ")");
  return text::join(lines, "\n");
}

std::string provider_prompt_with_workspace_and_attachment_refs(std::string_view message,
                                                               const std::optional<std::string>& workspace,
                                                               const Json& attachments) {
  std::vector<std::string> lines;
  if (!message.empty()) lines.emplace_back(message);
  if (workspace) {
    if (!lines.empty()) lines.emplace_back("");
    lines.emplace_back("Authorized workspace:");
    lines.push_back("- path: " + *workspace);
    lines.emplace_back("Use this as the working directory for workspace-scoped file and shell operations.");
  }
  if (attachments.is_array() && !attachments.empty()) {
    if (!lines.empty()) lines.emplace_back("");
    lines.emplace_back("Attached files are available on disk. Do not infer their contents without reading them via tools.");
    for (const Json& a : attachments) {
      const Json* size = json_text::find(a, "size");
      lines.push_back("- name: " + json_text::get_string(a, "name") + "; path: " + json_text::get_string(a, "path") +
                      "; mimeType: " + json_text::get_string(a, "mimeType") +
                      "; size: " + (size ? text::py_str(*size) : std::string("None")) + " bytes");
    }
  }
  return text::join(lines, "\n");
}

std::vector<std::string> attachment_read_roots(const Json& attachments) {
  std::vector<std::string> roots;
  if (!attachments.is_array()) return roots;
  for (const Json& a : attachments) {
    auto path = json_text::get_opt_string(a, "path");
    if (!path || path->empty()) continue;
    auto real = fs::resolve(*path);
    if (!real) continue;
    std::string parent = stdfs::path(*real).parent_path().string();
    if (std::find(roots.begin(), roots.end(), parent) == roots.end()) roots.push_back(parent);
  }
  return roots;
}

std::string safe_attachment_name(std::string_view name) {
  // Every byte of a non-ASCII character falls outside the kept set, so one run of
  // such characters becomes one "_" whether counted in bytes or in characters.
  auto kept = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ' ' || c == '-';
  };
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '/' || c == '\\') c = '_';
    if (kept(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of(" .");
  if (begin == std::string::npos) return "attachment";
  size_t end = out.find_last_not_of(" .");
  out = out.substr(begin, end - begin + 1);
  if (out.size() > MAX_SAFE_ATTACHMENT_NAME_CHARS) out.resize(MAX_SAFE_ATTACHMENT_NAME_CHARS);
  return out;
}

Json upload_attachment(const stdfs::path& data_dir, const Json& params, int64_t max_bytes) {
  static const Json no_params = Json::object();
  const Json& p = params.is_object() ? params : no_params;
  auto name = param_text(p, "name");
  if (!name) throw store::InvalidArgumentError("attachment name is required");
  if (auto path = param_text(p, "path")) return upload_from_path(data_dir, *name, *path, p, max_bytes);
  return upload_from_base64(data_dir, *name, p, max_bytes);
}

}  // namespace tolva::turn
