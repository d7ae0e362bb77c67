#include "tools/fs/file_kinds.h"

#include <array>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tolva::tools {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 28> BINARY_EXTS{
    ".a",   ".o",   ".7z",   ".gz",  ".so",  ".app",  ".bin",   ".bmp", ".dmg", ".exe",
    ".gif", ".ico", ".jar",  ".jpg", ".mov", ".mp3",  ".mp4",   ".pdf", ".png", ".pyc",
    ".tar", ".zip", ".jpeg", ".tiff", ".webp", ".class", ".doc", ".docx",
};

constexpr std::array<std::string_view, 24> MEDIA_EXTS{
    ".aac", ".avi", ".bmp",  ".gif",  ".ico",  ".jpg",  ".m4a", ".m4v",  ".mkv",  ".mov",  ".mp3",  ".mp4",
    ".ogg", ".png", ".svg",  ".tif",  ".wav",  ".flac", ".heic", ".jpeg", ".opus", ".tiff", ".webm", ".webp",
};

constexpr std::array<std::string_view, 9> JUNK_EXTS{
    ".log", ".pyc", ".pyo", ".swp", ".tmp", ".lock", ".part", ".temp", ".crdownload",
};
constexpr std::array<std::string_view, 3> JUNK_NAMES{".DS_Store", "Thumbs.db", "desktop.ini"};
constexpr std::array<std::string_view, 9> JUNK_DIRS{
    ".git", ".venv", ".tolva", ".mypy_cache", ".pytest_cache", ".ipynb_checkpoints", "venv", "__pycache__", "node_modules",
};

// The extension as Python's PurePath.suffix has it, in ASCII lower case.
std::string lower_suffix(const stdfs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

bool junk_name(const stdfs::path& path) {
  std::string name = path.filename().string();
  if (contains(JUNK_NAMES, name) || (!name.empty() && name.front() == '.')) return true;
  return contains(JUNK_EXTS, lower_suffix(path));
}

bool junk_folder_on_the_way(const stdfs::path& folders) {
  for (const auto& part : folders) {
    if (contains(JUNK_DIRS, part.string())) return true;
  }
  return false;
}

}  // namespace

bool is_binary_path(const stdfs::path& path) { return contains(BINARY_EXTS, lower_suffix(path)); }

bool is_word_document(const stdfs::path& path) {
  std::string ext = lower_suffix(path);
  return ext == ".doc" || ext == ".docx";
}

bool is_media(const stdfs::path& path) { return contains(MEDIA_EXTS, lower_suffix(path)); }

bool is_junk(const stdfs::path& path) { return junk_name(path) || junk_folder_on_the_way(path.parent_path()); }

bool is_junk_rel(const stdfs::path& root, const stdfs::path& path) {
  if (!fs::is_under_lexically(path, root)) return is_junk(path);
  return junk_name(path) || junk_folder_on_the_way(path.lexically_relative(root).parent_path());
}

}  // namespace tolva::tools
