// Skills over the real binary, with the built-in skills in a folder of the test's own:
// the Configure-screen methods, imports that carry links, shadowing and enablement as
// the agent sees them, the four skill tools inside turns, the catalogue in a new
// session's system prompt and the /skill command.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/text.h"
#include "support/files.h"
#include "support/local_vendor.h"
#include "support/rpc_client.h"
#include "support/temp_dir.h"
#include "support/tool_turns.h"

namespace tolva {
namespace {

namespace stdfs = std::filesystem;
using testing::BackendProcess;
using testing::LocalVendor;
using testing::read_file;
using testing::ToolCall;
using testing::write_file;

void add_skill(const stdfs::path& base, const std::string& folder, const std::string& header) {
  write_file(base / folder / "SKILL.md", "---\n" + header + "\n---\n\n# " + folder + "\n");
}

// Made before the backend starts, so the backend sees it from boot.
struct BuiltinSkills {
  BuiltinSkills() {
    root = stdfs::canonical(tmp.path());
    add_skill(root, "pdf", "name: pdf\ndescription: Shipped PDF skill\ntags: [pdf, forms]");
    add_skill(root, "docx", "name: docx\ndescription: Word documents");
    for (int i = 0; i < 20; ++i) add_skill(root, "bulk-" + std::to_string(i), "name: bulk-" + std::to_string(i));
  }
  testing::TempDir tmp;
  stdfs::path root;
};

class Skills : public ::testing::Test {
 protected:
  Skills() : b(options(builtin)) {}
  static BackendProcess::Options options(const BuiltinSkills& skills) {
    BackendProcess::Options out;
    out.env = {{"TOLVA_BUNDLED_SKILLS_DIR", skills.root.string()}};
    return out;
  }
  void SetUp() override {
    outside = stdfs::canonical(tmp.path());
    ws = outside / "ws";
    stdfs::create_directories(ws);
    user = b.data_dir() / "skills";
  }

  std::string new_session() {
    return b.call("session/new", {{"workspacePath", ws.string()}})["session"]["id"].get<std::string>();
  }
  Json turn(const std::string& sid, const std::vector<std::vector<ToolCall>>& steps) {
    return testing::run_tool_turn(b, vendor, sid, steps);
  }
  Json output(const std::string& call_id) {
    auto out = testing::tool_output(vendor, call_id);
    EXPECT_TRUE(out.has_value()) << "no output for " << call_id;
    return out.value_or(Json());
  }
  // The error member of a refused request.
  Json error_of(const std::string& method, const Json& params) {
    Json frame = b.request(method, params);
    EXPECT_TRUE(frame.contains("error")) << frame.dump();
    return frame.value("error", Json::object());
  }
  Json config_item(const std::string& id) {
    Json listed = b.call("skills/list-config");
    for (const auto& item : listed["skills"]) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }
  static std::vector<std::string> names_of(const Json& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s["name"]);
    return out;
  }

  BuiltinSkills builtin;
  testing::TempDir tmp;
  stdfs::path outside, ws, user;  // `outside`: neither a workspace nor a skill root
  LocalVendor vendor;
  BackendProcess b;
};

TEST_F(Skills, CreateUpdateRestoreAndDeleteFromTheConfigureScreen) {
  Json created = b.call("skills/create-config", {{"name", "My Skill!"}, {"description", "  Does \"things\" é  "}});
  EXPECT_EQ(read_file(user / "My-Skill" / "SKILL.md"),
            "---\nname: \"My-Skill\"\ndescription: \"Does \\\"things\\\" é\"\n---\n\n# My-Skill\n\n"
            "Describe when and how Tolva should use this skill.");
  EXPECT_EQ(created["id"], "user:My-Skill");
  EXPECT_EQ(created["source"], "user");
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["overridden"], false);
  EXPECT_EQ(json_text::parse(read_file(user / "My-Skill" / ".tolva-skill.json")).value()["createdBy"], "user");

  Json again = error_of("skills/create-config", {{"name", "my-skill"}});
  EXPECT_EQ(again, (Json{{"code", -32602}, {"message", "Skill already exists: my-skill"}}));
  EXPECT_EQ(error_of("skills/create-config", {{"name", "PDF"}})["message"], "Skill already exists: PDF");
  EXPECT_EQ(error_of("skills/create-config", {{"name", "  "}}),
            (Json{{"code", -32602}, {"message", "Skill name is required"}}));
  EXPECT_EQ(error_of("skills/restore-default", {{"id", "user:My-Skill"}}),
            (Json{{"code", -32602}, {"message", "Default skill not found: user:My-Skill"}}));
  EXPECT_EQ(error_of("skills/update-config", {{"id", " user:nope "}, {"enabled", false}}),
            (Json{{"code", -32602}, {"message", "Skill not found: user:nope"}}));
  EXPECT_EQ(error_of("skills/delete-config", {{"id", "  "}}),
            (Json{{"code", -32602}, {"message", "skill id is required"}}));

  // A built-in skill's text goes to its override; the shipped file stays.
  std::string shipped = read_file(builtin.root / "pdf" / "SKILL.md");
  Json edited = b.call("skills/update-config", {{"id", "bundled:pdf"}, {"content", "edited text"}});
  stdfs::path override_md = b.data_dir() / "skill_overrides" / "pdf" / "SKILL.md";
  EXPECT_EQ(read_file(override_md), "edited text");
  EXPECT_EQ(read_file(builtin.root / "pdf" / "SKILL.md"), shipped);
  EXPECT_EQ(edited["source"], "default");
  EXPECT_EQ(edited["overridden"], true);
  EXPECT_EQ(edited["content"], "edited text");
  EXPECT_EQ(edited["description"], "Shipped PDF skill");
  EXPECT_EQ(edited["updatedAt"].get<double>(), *fs::modified_seconds(override_md.string()));
  Json restored = b.call("skills/restore-default", {{"id", "bundled:pdf"}});
  EXPECT_FALSE(stdfs::exists(override_md));
  EXPECT_EQ(restored["overridden"], false);
  EXPECT_EQ(restored["content"], shipped);

  EXPECT_EQ(error_of("skills/delete-config", {{"id", "bundled:pdf"}}),
            (Json{{"code", -32602}, {"message", "Default skills cannot be removed"}}));
  b.call("skills/update-config", {{"id", "user:My-Skill"}, {"enabled", false}});
  b.call("skills/update-config", {{"id", "bundled:docx"}, {"enabled", false}});
  EXPECT_EQ(b.call("skills/delete-config", {{"id", "user:My-Skill"}}),
            (Json{{"deleted", true}, {"id", "user:My-Skill"}}));
  EXPECT_FALSE(stdfs::exists(user / "My-Skill"));
  EXPECT_EQ(read_file(b.data_dir() / "skills_config.json"),
            "{\n  \"enabled\": {\n    \"bundled:docx\": false\n  }\n}");
  EXPECT_TRUE(config_item("user:My-Skill").is_null());
}

TEST_F(Skills, ImportRefusesWhatIsNoSkillAndCarriesLinksAsLinks) {
  stdfs::path download = outside / "download";
  write_file(download / "notes.txt", "x");
  write_file(download / "empty" / "README.md", "x");
  EXPECT_EQ(error_of("skills/import-config", {{"path", (download / "notes.txt").string()}}),
            (Json{{"code", -32602}, {"message", "Choose a skill folder or SKILL.md file"}}));
  EXPECT_EQ(error_of("skills/import-config", {{"path", (download / "empty").string()}}),
            (Json{{"code", -32602}, {"message", "Selected folder does not contain SKILL.md"}}));
  EXPECT_EQ(error_of("skills/import-config", {{"path", ""}})["message"], "Skill path is required");

  stdfs::path source = download / "chart-kit";
  add_skill(download, "chart-kit", "name: chart kit\ndescription: Charts");
  write_file(source / "scripts" / "plot.py", "print(1)\n");
  write_file(source / ".git" / "config", "x");
  write_file(source / "scripts" / "__pycache__" / "plot.cpython-311.pyc", "x");
  write_file(source / ".DS_Store", "x");
  write_file(outside / "private" / "id_rsa", "PRIVATE KEY");
  stdfs::create_symlink(outside / "private" / "id_rsa", source / "key");

  Json imported = b.call("skills/import-config", {{"path", source.string()}});
  EXPECT_EQ(imported["id"], "user:chart kit");
  stdfs::path copy = user / "chart-kit";
  EXPECT_TRUE(stdfs::exists(copy / "scripts" / "plot.py"));
  for (const char* junk : {".git", "scripts/__pycache__", ".DS_Store"}) EXPECT_FALSE(stdfs::exists(copy / junk)) << junk;
  ASSERT_TRUE(stdfs::is_symlink(copy / "key"));
  EXPECT_EQ(error_of("skills/import-config", {{"path", (source / "SKILL.md").string()}})["message"],
            "Skill already exists: chart-kit");

  // The skill's own files are readable; the link that leads out of the skills is not.
  std::string sid = new_session();
  turn(sid, {{{"script", "read_file", {{"path", (copy / "scripts" / "plot.py").string()}}},
              {"key", "read_file", {{"path", (copy / "key").string()}}}}});
  EXPECT_EQ(output("script")["content"], "1|print(1)");
  Json refused = output("key");
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused.dump().find("PRIVATE KEY"), std::string::npos) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("outside"), std::string::npos) << refused.dump();
}

TEST_F(Skills, ShadowingAndEnablementAsTheAgentSeesThem) {
  add_skill(user, "my-pdf", "name: pdf\ndescription: My own PDF skill");
  Json listed = b.call("skills/list-config")["skills"];
  EXPECT_EQ(listed.size(), 23u);
  EXPECT_EQ(listed[0]["id"], "user:pdf");
  EXPECT_FALSE(config_item("bundled:pdf").is_null()) << "the shadowed built-in skill stays on the screen";

  std::string sid = new_session();
  turn(sid, {{{"all", "skills_list", Json::object()},
              {"use", "skill_use", {{"name", "PDF"}}},
              {"search", "skills_list", {{"query", "pdf"}}}}});
  Json all = output("all")["skills"];
  EXPECT_EQ(all.size(), 22u);
  EXPECT_EQ(all[0]["name"], "pdf");
  EXPECT_EQ(all[0]["source"], "user");
  EXPECT_EQ(output("use")["source"], "user");
  EXPECT_EQ(output("use")["directory"], (user / "my-pdf").string());
  EXPECT_EQ(names_of(output("search")["skills"]), std::vector<std::string>{"pdf"});

  // The new session's frozen system prompt carries the catalogue of what the agent sees.
  Json system = vendor.turn_requests().at(0)["messages"][0];
  EXPECT_EQ(system["role"], "system");
  std::string prompt = system["content"];
  EXPECT_NE(prompt.find("\n\nAvailable skills (domain playbooks). When a task matches one, call skill_use with its "
                        "name to load the full instructions and any bundled scripts:\n- pdf: My own PDF skill\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("Shipped PDF skill"), std::string::npos);

  b.call("skills/update-config", {{"id", "bundled:docx"}, {"enabled", false}});
  b.call("skills/update-config", {{"id", "user:pdf"}, {"enabled", false}});
  turn(sid, {{{"after", "skills_list", Json::object()}, {"gone", "skill_use", {{"name", "pdf"}}}}});
  std::vector<std::string> left = names_of(output("after")["skills"]);
  EXPECT_EQ(left.size(), 20u);
  for (const auto& name : left) EXPECT_TRUE(text::starts_with(name, "bulk-")) << name;
  EXPECT_EQ(output("gone")["error"], "Skill not found: pdf. Call skills_list to see available skills.");
  EXPECT_EQ(config_item("bundled:docx")["enabled"], false);
}

TEST_F(Skills, ListHintUseFilesAndViewInATurn) {
  stdfs::path kit = user / "kit";
  add_skill(user, "kit", "name: kit\ndescription: Many files");
  for (int i = 0; i < 55; ++i) write_file(kit / "refs" / ("r" + std::to_string(100 + i) + ".md"), "");
  write_file(kit / "__pycache__" / "a.py", "");
  write_file(kit / "a.pyc", "");

  std::string sid = new_session();
  turn(sid, {{{"miss", "skills_list", {{"query", "don't exist"}}},
              {"miss2", "skills_list", {{"query", "zzz"}}},
              {"kit", "skill_use", {{"name", "kit"}}},
              {"docx", "skill_use", {{"name", "docx"}}},
              {"view", "skill_view", {{"name", "Docx"}}},
              {"none", "skill_view", {{"name", "nope"}}}}});
  EXPECT_EQ(output("miss")["hint"],
            "No skills matched \"don't exist\". Matching is keyword-based: retry with one or two short keywords (e.g. "
            "'threejs', 'pdf', 'design'), or call skills_list with no query to browse all skills.");
  EXPECT_EQ(output("miss")["skills"], Json::array());
  EXPECT_TRUE(text::starts_with(output("miss2")["hint"].get<std::string>(), "No skills matched 'zzz'. "));

  Json kit_use = output("kit");
  ASSERT_EQ(kit_use["files"].size(), 50u);
  EXPECT_EQ(kit_use["files"][0], (Json{{"name", "refs/r100.md"}, {"path", (kit / "refs" / "r100.md").string()}}));
  EXPECT_EQ(kit_use["note"],
            "Follow these instructions. Run any bundled script by its absolute path (e.g. terminal: python3 <path>) "
            "and read references/templates with read_file.");
  EXPECT_EQ(kit_use["content"], read_file(kit / "SKILL.md"));
  EXPECT_EQ(output("docx")["files"], Json::array());
  EXPECT_EQ(output("docx")["note"], "Follow these instructions.");
  Json view = output("view");
  EXPECT_EQ(view["name"], "docx");
  EXPECT_EQ(view["source"], "bundled");
  EXPECT_EQ(view["path"], (builtin.root / "docx" / "SKILL.md").string());
  EXPECT_EQ(output("none")["error"], "Skill not found: nope");
}

TEST_F(Skills, ManageAsksInPassiveModeAndWritesAnAgentSkill) {
  b.call("execution-auth/set", {{"mode", "passive"}});
  b.on_request("permission/request", [](const Json&) -> std::optional<Json> { return Json{{"approved", true}}; });
  std::string content = "---\nname: x\ndescription: made by the agent\n---\n" + std::string(1200, 'b');

  std::string sid = new_session();
  turn(sid, {{{"create", "skill_manage", {{"action", "create"}, {"name", "x"}, {"content", content}}}},
             {{"missing", "skill_manage", {{"action", "delete"}, {"name", "y z"}}}},
             {{"odd", "skill_manage", {{"action", "rename"}, {"name", "x"}}}},
             {{"used", "skill_use", {{"name", "x"}}}}});

  auto asked = b.backend_requests();
  ASSERT_EQ(asked.size(), 2u);
  Json create_ask = asked[0]["params"];
  EXPECT_EQ(create_ask["toolName"], "skill_manage");
  EXPECT_EQ(create_ask["summary"], "Create skill x");
  EXPECT_EQ(create_ask["detail"], content.substr(0, 1000));
  EXPECT_EQ(create_ask["arguments"], (Json{{"action", "create"}, {"name", "x"}}));
  EXPECT_EQ(asked[1]["params"]["summary"], "Delete skill y-z");
  EXPECT_EQ(asked[1]["params"]["detail"], (user / "y-z" / "SKILL.md").string());

  Json created = output("create");
  EXPECT_EQ(created["path"], (user / "x" / "SKILL.md").string());
  EXPECT_EQ(created["source"], "agent");
  EXPECT_EQ(read_file(user / "x" / "SKILL.md"), content);
  EXPECT_EQ(json_text::parse(read_file(user / "x" / ".tolva-skill.json")).value()["createdBy"], "agent");
  EXPECT_EQ(output("missing")["error"], "User skill not found: y-z");
  EXPECT_EQ(output("odd")["error"], "Unsupported skill action: rename");
  EXPECT_EQ(output("used")["source"], "agent");
  EXPECT_EQ(config_item("agent:x")["source"], "agent");
}

TEST_F(Skills, SlashCommandPicksTheLongestSkillName) {
  add_skill(user, "pdf-tools", "name: pdf tools\ndescription: More PDF");
  std::string sid = new_session();
  vendor.answers({testing::ChatStream().content("Done.").finish("stop").done().response()});
  b.call("chat/prompt", testing::local_prompt(sid, "/skill pdf tools summarise this", vendor));
  Json messages = vendor.turn_requests().at(0)["messages"];
  std::string sent = messages.back()["content"];
  EXPECT_TRUE(text::starts_with(sent, "Use the Tolva skill \"pdf tools\"")) << sent;
  EXPECT_NE(sent.find("<tolva_skill name='pdf tools' source='user'>\n" + read_file(user / "pdf-tools" / "SKILL.md")),
            std::string::npos)
      << sent;
  // The turn's own run notes may follow the request.
  EXPECT_NE(sent.find("\n</tolva_skill>\n\nUser request: summarise this"), std::string::npos) << sent;
  // The transcript keeps what the user typed.
  EXPECT_EQ(b.call("session/load", {{"sessionId", sid}})["messages"][0]["content"], "/skill pdf tools summarise this");
}

TEST_F(Skills, ConcurrentTogglesAllLand) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(b.send("skills/update-config", {{"id", "bundled:bulk-" + std::to_string(i)}, {"enabled", false}}));
  }
  for (int64_t id : ids) {
    auto answer = b.response(id);
    ASSERT_TRUE(answer && answer->contains("result")) << (answer ? answer->dump() : "no answer");
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(config_item("bundled:bulk-" + std::to_string(i))["enabled"], false) << i;
}

}  // namespace
}  // namespace tolva
