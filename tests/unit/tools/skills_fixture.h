// Shared set-up of the skill tests: a data folder whose `skills` folder is the user
// root and a separate built-in root named by TOLVA_BUNDLED_SKILLS_DIR, with helpers
// that write skills into either.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolva::tools::skills {

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(tmp.path());
    data = root / "data";
    builtin = root / "builtin";
    user = data / "skills";
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(builtin);
    env.set("TOLVA_BUNDLED_SKILLS_DIR", builtin.string());
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) { testing::write_file(path, bytes); }
  static std::string slurp(const std::filesystem::path& path) { return testing::read_file(path); }
  // <base>/<folder>/SKILL.md with a header naming the skill (the folder name when
  // `name` is empty) and describing it.
  static std::filesystem::path add_skill(const std::filesystem::path& base, const std::string& folder,
                                         const std::string& name = "", const std::string& description = "",
                                         const std::string& extra_header = "") {
    std::string header = "---\n";
    if (!name.empty()) header += "name: " + name + "\n";
    if (!description.empty()) header += "description: " + description + "\n";
    write(base / folder / "SKILL.md", header + extra_header + "---\n\n# " + folder + "\n");
    return base / folder;
  }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::filesystem::path root, data, builtin, user;
};

}  // namespace tolva::tools::skills
