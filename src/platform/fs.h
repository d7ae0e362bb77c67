// Small shared file helpers: whole-file reads, atomic and no-follow writes, path
// resolution and containment, home directory and "~" expansion. Thread-safe
// (no shared state); the usual file-system races between processes remain.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::fs {

// The file's bytes, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// Writes through a temporary file in the same folder, fsyncs it and renames it over
// `path`, so readers see the old or the new content, never a mix. The file gets
// exactly `mode` (the umask does not apply). A symlink at `path` is replaced, not
// followed. Returns false and fills `error` on failure.
bool write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                       std::string* error = nullptr);

// Creates or truncates `path` and writes it; refuses (false) when the last component
// is a symlink. `mode` applies only when the file is created (and the umask applies).
bool write_file_nofollow(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                         std::string* error = nullptr);

// Creates `base / rel_dir` one component at a time, each as a real folder (a symlink
// or a non-folder in the way is refused, never followed; `base` itself is trusted),
// then writes `name` inside it as write_file_nofollow does. Returns false and fills
// `error` on failure.
bool write_file_below(const std::filesystem::path& base, const std::filesystem::path& rel_dir,
                      const std::string& name, std::string_view bytes, mode_t mode = 0644,
                      std::string* error = nullptr);

// The absolute path with symlinks followed as far as it exists and the rest
// normalised lexically (std::filesystem::weakly_canonical). Relative paths start at
// the current directory. A symlink whose target does not exist is followed too, as
// Python's Path.resolve does, so "ws/link -> /elsewhere/missing" resolves to
// "/elsewhere/missing". nullopt when resolution fails (a loop of links included).
std::optional<std::string> resolve(const std::string& path);

// True when `path`, once resolved, is `root` or lies below it, compared component by
// component after both are resolved (so "/ws" does not contain "/ws2", and a symlink
// inside the root that points outside escapes it). False when either cannot be resolved.
bool is_under(const std::string& path, const std::string& root);

// The same comparison on the paths as given (callers pass both already resolved); no
// file-system access. A trailing separator on either side does not count.
bool is_under_lexically(const std::filesystem::path& path, const std::filesystem::path& root);
// With that comparison: what `path` adds below `root` ("" for the root itself, empty
// components left out), or nullopt when it is not under it.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

// $HOME when set and non-empty, else the password database entry, else "/".
std::string home_dir();

// Like Python's os.path.expanduser: "~" and "~/..." use home_dir(), "~name/..." the
// user's entry; anything else, or an unknown user, comes back unchanged.
std::string expand_user(std::string_view path);

// Creates the folder and its missing parents with `mode` (the umask applies). True
// when it exists as a folder afterwards.
bool ensure_dir(const std::string& path, mode_t mode = 0755, std::string* error = nullptr);

// The modification time in seconds since the epoch (as Python's st_mtime), symlinks
// followed; nullopt when the file cannot be examined.
std::optional<double> modified_seconds(const std::string& path);

}  // namespace tolva::fs
