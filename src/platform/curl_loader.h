// libcurl loaded on first use. The process does not link libcurl (with the libraries
// it pulls in, about thirty, which cost a start more than everything else); this
// module defines the libcurl entry points the HTTP client calls and forwards each to
// the library, opened with dlopen the first time any of them runs. Without the
// library every entry point fails the way libcurl reports a failure (a null handle or
// CURLE_FAILED_INIT), and the HTTP client turns that into a transport error.
// Threading: safe from any thread; the library is opened once.
#pragma once

#include <string>

namespace tolva::curl_loader {

// Whether libcurl is loaded; `error` (when given) receives dlopen's reason otherwise.
// Loads it when it is not loaded yet.
bool available(std::string* error = nullptr);

// Whether libcurl has been loaded into the process already (never loads it).
bool loaded();

}  // namespace tolva::curl_loader
