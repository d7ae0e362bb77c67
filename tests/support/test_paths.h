// Absolute paths the tests need (the binaries under test, the fixture data, the
// source tree), fixed when the build is configured. They come from one generated
// source file rather than compiler definitions, so every other test object compiles
// the same in any checkout folder and a fresh clone hits the compiler cache.
// Threading: constants; safe from any thread.
#pragma once

namespace tolva::testing {

const char* backend_binary();  // tolva-backend
const char* chat_binary();     // tolva-chat
const char* test_data_dir();   // tests/data
const char* source_dir();      // the repository root

}  // namespace tolva::testing
