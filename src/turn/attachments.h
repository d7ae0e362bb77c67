// Attachments of a chat turn: uploading a file into the data directory, checking the
// references a turn request carries, and the texts that list them for the transcript
// and for an external agent. Pure functions over their arguments and the file system;
// safe from any thread (each upload writes only into its own new folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.h"

namespace tolva::turn {

inline constexpr size_t MAX_ATTACHMENTS_PER_MESSAGE = 20;
inline constexpr int64_t MAX_UPLOAD_BYTES = 26214400;  // 25 MiB
inline constexpr const char* ATTACHMENT_LIMIT_ERROR =
    "You can add at most 20 attachments to a message. Please select fewer attachments.";
inline constexpr const char* DEFAULT_ATTACHMENT_MIME_TYPE = "application/octet-stream";
inline constexpr size_t MAX_SAFE_ATTACHMENT_NAME_CHARS = 160;

// Checks the `attachments` value of a turn request (null counts as none) and returns
// [{id, name, path (absolute, resolved), mimeType, size}], id and name trimmed,
// mimeType defaulted, size defaulted to the file's size. Throws
// store::InvalidArgumentError (answered -32602) for a non-array, more than 20
// entries, a non-object entry, a missing id/name/path or a path that is not an
// existing file.
Json normalize_attachment_refs(const Json& attachments);

// The user message as stored in the transcript: the message, then "Attached files:"
// and one "- {name} ({path})" line per attachment (the message itself when none).
std::string message_with_attachment_refs(std::string_view message, const Json& attachments);

// The prompt of an external agent: the message, then the authorised workspace lines
// (when given), then the attachment note with one line per attachment.
std::string provider_prompt_with_workspace_and_attachment_refs(std::string_view message,
                                                               const std::optional<std::string>& workspace,
                                                               const Json& attachments);

// The distinct parent folders of the attachments' resolved paths, in order: exactly
// what an external agent may read for this turn (never the whole uploads folder).
// A non-array gives none.
std::vector<std::string> attachment_read_roots(const Json& attachments);

// A file name safe to store: "/" and "\" become "_", NULs go, each run of characters
// other than ASCII letters, digits, ".", "_", " " and "-" becomes one "_", blanks and
// full stops are stripped from both ends, "attachment" when nothing is left, at most
// 160 characters.
std::string safe_attachment_name(std::string_view name);

// `attachments/upload`: copies the local file `path` or writes the decoded `base64`
// into <data_dir>/uploads/<new 32-hex id>/<safe name> and returns the attachment
// {id, name, mimeType, size, path, createdAt}. Every refusal is
// store::InvalidArgumentError (answered -32602) and leaves nothing behind; the size
// cap also holds while the file is copied.
// `max_bytes` is the cap (smaller only in tests).
Json upload_attachment(const std::filesystem::path& data_dir, const Json& params,
                       int64_t max_bytes = MAX_UPLOAD_BYTES);

}  // namespace tolva::turn
