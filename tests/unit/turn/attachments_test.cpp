// Attachment uploads, reference checks and the texts that list attachments.
#include "turn/attachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "store/errors.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolva::turn {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

void write(const stdfs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The text of a refused call; fails the test when it succeeds or fails otherwise.
template <typename F>
std::string refusal(F&& call) {
  try {
    call();
  } catch (const store::InvalidArgumentError& e) {
    return e.what();
  }
  ADD_FAILURE() << "call succeeded";
  return "";
}

// Files and folders under <data>/uploads.
size_t upload_entries(const stdfs::path& data) {
  std::error_code ec;
  if (!stdfs::exists(data / "uploads")) return 0;
  size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(data / "uploads", ec); it != stdfs::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

TEST(SafeAttachmentName, MakesAnyNameASingleHarmlessComponent) {
  // Expected values from Python's re.sub over the same rules.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "_.._etc_passwd"},
      {"....", "attachment"},
      {"", "attachment"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r_sum_.pdf"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "_.txt"},
      {"report final.docx", "report final.docx"},
      {"a\\b/c", "a_b_c"},
      {std::string("nul\0l.txt", 9), "null.txt"},
      {std::string("\xC3\xA9\0\xC3\xA9", 5), "_"},
      {"  . hidden .  ", "hidden"},
      {"a:*?<>|b", "a_b"},
      {std::string(200, 'x') + ".txt", std::string(160, 'x')},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safe_attachment_name(name), safe) << name;
}

TEST(UploadAttachment, StoresBase64UnderItsOwnFolderWithASafeName) {
  TempDir data;
  Json a = upload_attachment(data.path(), {{"name", " ../../etc/passwd "}, {"base64", "aGVsbG8="}, {"size", 5}});
  EXPECT_TRUE(ids::is_hex32(a["id"].get<std::string>()));
  EXPECT_EQ(a["name"], "../../etc/passwd");
  EXPECT_EQ(a["mimeType"], "application/octet-stream");
  EXPECT_EQ(a["size"], 5);
  EXPECT_TRUE(a["createdAt"].is_number_float());
  stdfs::path stored = data.path() / "uploads" / a["id"].get<std::string>() / "_.._etc_passwd";
  EXPECT_EQ(a["path"], stored.string());
  EXPECT_EQ(fs::read_file(stored.string()), "hello");

  Json typed = upload_attachment(data.path(), {{"name", "x.png"}, {"base64", "aGVsbA=="}, {"mimeType", "image/png"}});
  EXPECT_EQ(typed["mimeType"], "image/png");
  EXPECT_EQ(typed["size"], 4);
  EXPECT_NE(typed["id"], a["id"]);
}

TEST(UploadAttachment, RefusalsStoreNothing) {
  TempDir data;
  // Python's base64.b64decode(validate=True) refuses each of these.
  for (const char* payload : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "aGVs*G8=", "aG=sbG8=", "aGVsbG8==", "-_-_", "YQ==="})
    EXPECT_EQ(refusal([&] { upload_attachment(data.path(), {{"name", "a"}, {"base64", payload}}); }),
              "attachment base64 payload is invalid")
        << payload;

  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "attachment name is required"},
      {{{"name", "  "}, {"base64", "YWJj"}}, "attachment name is required"},
      {{{"name", "a"}}, "attachment base64 payload is required"},
      {{{"name", "a"}, {"base64", ""}}, "attachment base64 payload is required"},
      {{{"name", "a"}, {"base64", 12}}, "attachment base64 payload is required"},
      {{{"name", "a"}, {"base64", "YWJj"}, {"size", 4}}, "attachment size does not match payload"},
      {{{"name", "a"}, {"base64", "YWJj"}, {"size", 3.5}}, "attachment size does not match payload"},
      {{{"name", "a"}, {"base64", "YWJj"}, {"size", "3"}}, "attachment size must be a number"},
      {{{"name", "a"}, {"base64", "YWJj"}, {"size", true}}, "attachment size must be a number"},
      {{{"name", "a"}, {"base64", "YWJjZGVm"}}, "attachment exceeds 5 byte limit"},
  };
  for (const auto& [params, message] : cases)
    EXPECT_EQ(refusal([&] { upload_attachment(data.path(), params, 5); }), message) << params.dump();
  EXPECT_EQ(upload_entries(data.path()), 0u);
}

TEST(UploadAttachment, CopiesALocalFileWithinTheCap) {
  TempDir data, home;
  testing::ScopedEnv env({{"HOME", home.path().string()}});
  write(home / "notes.txt", "abc");
  Json a = upload_attachment(data.path(), {{"name", "notes.txt"}, {"path", "~/notes.txt"}, {"size", 3}});
  EXPECT_EQ(a["size"], 3);
  EXPECT_EQ(fs::read_file(a["path"].get<std::string>()), "abc");

  stdfs::create_directory(home / "folder");
  write(home / "big.bin", "123456");
  const std::pair<Json, std::string> cases[] = {
      {{{"name", "a"}, {"path", (home / "missing").string()}}, "attachment path does not exist"},
      {{{"name", "a"}, {"path", (home / "folder").string()}}, "attachment path does not exist"},
      {{{"name", "a"}, {"path", (home / "notes.txt").string()}, {"size", 4}}, "attachment size does not match file"},
      {{{"name", "a"}, {"path", (home / "notes.txt").string()}, {"size", "x"}}, "attachment size must be a number"},
      {{{"name", "a"}, {"path", (home / "big.bin").string()}}, "attachment exceeds 5 byte limit"},
  };
  for (const auto& [params, message] : cases)
    EXPECT_EQ(refusal([&] { upload_attachment(data.path(), params, 5); }), message) << params.dump();
  EXPECT_EQ(upload_entries(data.path()), 2u);  // the first upload's folder and file only
}

TEST(UploadAttachment, CapHoldsForBytesReadAfterTheSizeCheck) {
  // A /proc file reports size 0 yet reads as hundreds of bytes: the same position as
  // a file that grew between the check and the copy.
  TempDir data;
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  EXPECT_EQ(refusal([&] { upload_attachment(data.path(), {{"name", "s"}, {"path", "/proc/self/status"}}, 64); }),
            "attachment exceeds 64 byte limit");
  // A declared size taken from the check no longer matches what was read.
  EXPECT_EQ(refusal([&] {
              upload_attachment(data.path(), {{"name", "s"}, {"path", "/proc/self/status"}, {"size", 0}}, 1 << 20);
            }),
            "attachment size does not match file");
  EXPECT_EQ(upload_entries(data.path()), 0u);
}

TEST(UploadAttachment, LargePayloadRefusedAtTheRealCap) {
  TempDir data;
  std::string payload = encoding::base64_encode(std::string(MAX_UPLOAD_BYTES + 1, 'x'));
  EXPECT_EQ(refusal([&] { upload_attachment(data.path(), {{"name", "a"}, {"base64", payload}}); }),
            "attachment exceeds 26214400 byte limit");
}

TEST(NormalizeAttachmentRefs, ChecksEachReferenceAndFillsDefaults) {
  TempDir dir;
  write(dir / "a.txt", "abcd");
  stdfs::create_directory(dir / "sub");
  stdfs::create_symlink(dir / "a.txt", dir / "sub" / "link.txt");

  Json refs = normalize_attachment_refs(Json::parse(R"([
    {"id": " 1 ", "name": " a.txt ", "path": ")" + (dir / "sub" / ".." / "sub" / "link.txt").string() + R"("},
    {"id": "2", "name": "b", "path": ")" + (dir / "a.txt").string() + R"(", "mimeType": "text/plain", "size": 99}
  ])"));
  ASSERT_EQ(refs.size(), 2u);
  std::string real = *fs::resolve((dir / "a.txt").string());
  EXPECT_EQ(refs[0], Json({{"id", "1"}, {"name", "a.txt"}, {"path", real},
                           {"mimeType", "application/octet-stream"}, {"size", 4}}));
  EXPECT_EQ(refs[1]["mimeType"], "text/plain");
  EXPECT_EQ(refs[1]["size"], 99);
  EXPECT_EQ(normalize_attachment_refs(nullptr), Json::array());

  Json good = {{"id", "1"}, {"name", "a"}, {"path", (dir / "a.txt").string()}};
  Json too_many = Json::array();
  for (int i = 0; i < 21; ++i) too_many.push_back(good);
  auto with = [&](const char* key, Json value) {
    Json ref = good;
    ref[key] = std::move(value);
    return Json::array({ref});
  };
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "attachments must be an array"},
      {too_many, ATTACHMENT_LIMIT_ERROR},
      {Json::array({"a"}), "attachment reference must be an object"},
      {with("id", " "), "attachment id, name, and path are required"},
      {with("name", nullptr), "attachment id, name, and path are required"},
      {with("path", ""), "attachment id, name, and path are required"},
      {with("path", (dir / "nope").string()), "attachment file is missing"},
      {with("path", (dir / "sub").string()), "attachment file is missing"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(refusal([&] { normalize_attachment_refs(value); }), message) << value.dump().substr(0, 120);
  too_many.erase(too_many.begin());
  EXPECT_EQ(normalize_attachment_refs(too_many).size(), 20u);
}

TEST(AttachmentTexts, TranscriptAndExternalPromptForms) {
  Json two = Json::parse(R"([
    {"name": "a.txt", "path": "/u/1/a.txt", "mimeType": "text/plain", "size": 4},
    {"name": "b.png", "path": "/u/2/b.png", "mimeType": "image/png", "size": 10}
  ])");
  EXPECT_EQ(message_with_attachment_refs("Look", two),
            "Look\n\nAttached files:\n- a.txt (/u/1/a.txt)\n- b.png (/u/2/b.png)");
  EXPECT_EQ(message_with_attachment_refs("", two), "Attached files:\n- a.txt (/u/1/a.txt)\n- b.png (/u/2/b.png)");
  EXPECT_EQ(message_with_attachment_refs("Look", Json::array()), "Look");

  EXPECT_EQ(provider_prompt_with_workspace_and_attachment_refs("Do it", "/ws", two),
            "Do it\n\nAuthorized workspace:\n- path: /ws\n"
            "Use this as the working directory for workspace-scoped file and shell operations.\n\n"
            "Attached files are available on disk. Do not infer their contents without reading them via tools.\n"
            "- name: a.txt; path: /u/1/a.txt; mimeType: text/plain; size: 4 bytes\n"
            "- name: b.png; path: /u/2/b.png; mimeType: image/png; size: 10 bytes");
  EXPECT_EQ(provider_prompt_with_workspace_and_attachment_refs("", std::nullopt, Json::array({two[0]})),
            "Attached files are available on disk. Do not infer their contents without reading them via tools.\n"
            "- name: a.txt; path: /u/1/a.txt; mimeType: text/plain; size: 4 bytes");
  EXPECT_EQ(provider_prompt_with_workspace_and_attachment_refs("Do it", std::nullopt, nullptr), "Do it");
}

TEST(AttachmentReadRoots, OneRealFolderPerAttachmentFolder) {
  TempDir dir;
  for (const char* sub : {"u1", "u2", "links"}) stdfs::create_directory(dir / sub);
  write(dir / "u1" / "a", "a");
  write(dir / "u1" / "b", "b");
  write(dir / "u2" / "c", "c");
  stdfs::create_symlink(dir / "u2" / "c", dir / "links" / "c");
  Json refs = Json::array();
  for (auto p : {dir / "u1" / "a", dir / "links" / "c", dir / "u1" / "b"}) refs.push_back({{"path", p.string()}});
  std::string real = *fs::resolve(dir.path().string());
  EXPECT_EQ(attachment_read_roots(refs), (std::vector<std::string>{real + "/u1", real + "/u2"}));
  EXPECT_TRUE(attachment_read_roots(nullptr).empty());
}

}  // namespace
}  // namespace tolva::turn
