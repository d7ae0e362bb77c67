// Which saved sessions belong to the folder the client works in, for --continue and
// the --resume list, and the line that names the workspace. Pure functions, safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json_text.h"

namespace tolva::chat {

// Both name one folder: equal once normalised, or the same folder on disk.
bool same_folder(const std::string& a, const std::string& b);

// The sessions of session/list whose workspace is `workspace` (a managed one when
// nullopt: session/list shows those as null), most recently updated first.
std::vector<Json> sessions_of_workspace(const Json& listed, const std::optional<std::string>& workspace);

// "  1. Title  (4 messages, id 1234abcd)" per session, for picking by number.
std::vector<std::string> session_choices(const std::vector<Json>& sessions);
// A number from 1 to `count`; nullopt for anything else.
std::optional<size_t> picked_number(const std::string& typed, size_t count);

// "Workspace: DIR", saying when the backend manages the folder.
std::string workspace_line(const std::optional<std::string>& chosen, const Json& session);

}  // namespace tolva::chat
