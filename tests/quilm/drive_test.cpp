/*
 * Checks the reading and writing of named files in Drive's application-data folder against a fake
 * Drive on the loopback interface. The fixture leads the code under test there through environment
 * variables, so the tests call the real upload and download functions. Both first search for the
 * name; the download then reads the file found by its id, and the upload replaces its content or
 * creates it if the search found none. The tests look at three things: the returned text or error,
 * the requests the fake recorded, and the files it holds afterwards.
 */
#include "quilm/drive.h"

#include <gtest/gtest.h>

#include "network/reply_limits.h"
#include "quilm/fake_drive.h"
#include "rclone/support.h"

namespace vk {
namespace {

using test::DriveStep;
using test::FakeDrive;
using test::ScopedEnv;

// Compared with the query as sent, before decoding. The equals sign inside q must be written as
// %3D, while those between parameter names and values stay plain.
constexpr const char* kSearchQuery = "spaces=appDataFolder&q=name%3D'pairing.json'&fields=files(id,name)";

class DriveChannel : public testing::Test {
 protected:
  // Must come first: the address below is taken from the running fake.
  FakeDrive drive;
  ScopedEnv api{"VELTRIMAK_DRIVE_API_URL", drive.url()};
  // Left unset, so uploads follow the API address and reach the same fake. A test can still send
  // them elsewhere by setting the variable for its own scope.
  ScopedEnv upload{"VELTRIMAK_DRIVE_UPLOAD_URL", std::nullopt};
};

TEST_F(DriveChannel, AMissingFileIsCreatedThenReadThenReplacedInPlace) {
  auto missing = download_appdata_file("tok", "pairing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Archivo 'pairing.json' no encontrado en appDataFolder");

  auto created = upload_appdata_file("tok", "pairing.json", R"({"code":"123456"})");
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_EQ(drive.files().size(), 1u);
  // A copy taken before the second upload, so that the id and parents can be compared with what
  // they were.
  const test::DriveEntry first = drive.files()[0];
  EXPECT_EQ(first.name, "pairing.json");
  EXPECT_EQ(first.parents, std::vector<std::string>{"appDataFolder"});
  EXPECT_EQ(first.content, R"({"code":"123456"})");

  auto read = download_appdata_file("tok", "pairing.json");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, R"({"code":"123456"})");

  // Not JSON at all: the channel passes content through whatever it is.
  auto replaced = upload_appdata_file("tok", "pairing.json", "plain text\r\n");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  ASSERT_EQ(drive.files().size(), 1u);
  // The same id shows that the content was replaced in the existing file, not that the file was
  // deleted and made again.
  EXPECT_EQ(drive.files()[0].id, first.id);
  EXPECT_EQ(drive.files()[0].name, "pairing.json");
  EXPECT_EQ(drive.files()[0].parents, first.parents);
  // A failed read would give "?", which can never equal the expected text. The line break must
  // come back as both of its characters.
  EXPECT_EQ(download_appdata_file("tok", "pairing.json").value_or("?"), "plain text\r\n");
}

TEST_F(DriveChannel, RequestsHaveTheShapeDriveExpects) {
  ASSERT_TRUE(upload_appdata_file("secret-token", "pairing.json", "{}").has_value());
  ASSERT_TRUE(upload_appdata_file("secret-token", "pairing.json", "[1]").has_value());
  const std::string id = drive.files().at(0).id;

  const auto seen = drive.requests();
  // Two requests for each upload: a search and a creation for the first, then a search and a
  // replacement for the second, which finds the file the first one made.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.authorization, "Bearer secret-token") << r.method << " " << r.path;

  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/drive/v3/files");
  EXPECT_EQ(seen[0].query, kSearchQuery);

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/upload/drive/v3/files");
  EXPECT_EQ(seen[1].query, "uploadType=multipart");
  EXPECT_EQ(seen[1].content_type, "multipart/related; boundary=quilm_boundary_12345");
  // Two parts, each with its headers, a blank line and its body: first the metadata with name and
  // folder, then the content. Line breaks are CRLF throughout, and the last delimiter ends in two
  // more dashes with nothing after it.
  EXPECT_EQ(seen[1].body,
            "--quilm_boundary_12345\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n\r\n"
            R"({"name":"pairing.json","parents":["appDataFolder"]})"
            "\r\n--quilm_boundary_12345\r\n"
            "Content-Type: application/json\r\n\r\n"
            "{}"
            "\r\n--quilm_boundary_12345--");

  EXPECT_EQ(seen[2].query, kSearchQuery);
  EXPECT_EQ(seen[3].method, "PATCH");
  EXPECT_EQ(seen[3].path, "/upload/drive/v3/files/" + id);
  EXPECT_EQ(seen[3].query, "uploadType=media");
  EXPECT_EQ(seen[3].content_type, "application/json");
  // A replacement sends the bare content without metadata, so name and folder stay as they were.
  EXPECT_EQ(seen[3].body, "[1]");
}

// Drive allows several files of one name. The fake lists them in the order they were added, so
// reading and writing must both settle on the earlier one and leave the second alone.
TEST_F(DriveChannel, TheFirstListedOfSeveralSameNamedFilesIsUsed) {
  const std::string first = drive.put("command_queue.json", "first");
  const std::string second = drive.put("command_queue.json", "second");
  drive.put("other.json", "other");

  EXPECT_EQ(download_appdata_file("t", "command_queue.json").value_or("?"), "first");
  ASSERT_TRUE(upload_appdata_file("t", "command_queue.json", R"({"commands":[]})").has_value());
  EXPECT_EQ(drive.file(first)->content, R"({"commands":[]})");
  EXPECT_EQ(drive.file(second)->content, "second");
  // Still three files: the upload replaced one and created none.
  EXPECT_EQ(drive.files().size(), 3u);
}

// An empty file is a success with no text, which callers can tell from the error for a missing
// file.
TEST_F(DriveChannel, AnEmptyFileReadsAsTheEmptyText) {
  drive.put("response_queue.json", "");
  auto read = download_appdata_file("t", "response_queue.json");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, "");
}

// A name is one literal of the Drive query: quotes, "&" and blanks in it
// neither end the literal nor add query parameters.
TEST_F(DriveChannel, ANameWithQueryCharactersStaysOneName) {
  const std::string odd = "it's \"a\"&b=c#d\\ ñ.json";
  // Named as the odd name would read if its quote ended the literal: "it's" cut off at the quote
  // is "it". A name that was not escaped could then hit this file.
  drive.put("it", "decoy");
  ASSERT_TRUE(upload_appdata_file("t", odd, "v1").has_value());
  ASSERT_EQ(drive.files().size(), 2u);
  EXPECT_EQ(drive.files()[1].name, odd);
  EXPECT_EQ(download_appdata_file("t", odd).value_or("?"), "v1");
  // The second upload has to find the file again by its full name. If the search missed it, a
  // third file would be created.
  ASSERT_TRUE(upload_appdata_file("t", odd, "v2").has_value());
  EXPECT_EQ(drive.files().size(), 2u);
  EXPECT_EQ(drive.files()[0].content, "decoy");
  EXPECT_EQ(drive.files()[1].content, "v2");
}

// One failing step with the exact error it must give. For uploads, file_exists decides which way
// the call goes after the search: to a replacement or to a creation.
struct FailureCase {
  const char* name;
  DriveStep step;
  int status;
  bool upload;  // else download
  bool file_exists;
  std::string expected;
};

class DriveFailures : public DriveChannel, public testing::WithParamInterface<FailureCase> {};

// The file, if there is one, must keep its content, and if there is none, none may appear. That
// matters most for a failed search, which must not be taken for an empty result that leads to a
// creation.
TEST_P(DriveFailures, ReportTheirTextAndWriteNothing) {
  const FailureCase& c = GetParam();
  if (c.file_exists) drive.put("config_backup.json", "kept");
  drive.fail(c.step, c.status, R"({"error":"nope"})");

  std::string error;
  if (c.upload) {
    auto r = upload_appdata_file("t", "config_backup.json", "new");
    ASSERT_FALSE(r.has_value());
    error = r.error();
  } else {
    auto r = download_appdata_file("t", "config_backup.json");
    ASSERT_FALSE(r.has_value());
    error = r.error();
  }
  EXPECT_EQ(error, c.expected);

  const auto files = drive.files();
  ASSERT_EQ(files.size(), c.file_exists ? 1u : 0u);
  if (c.file_exists) {
    EXPECT_EQ(files[0].content, "kept");
  }
  if (c.step == DriveStep::Search) {
    // A failed search is the end: no read, replace or create follows.
    EXPECT_EQ(drive.requests().size(), 1u);
  }
}

// A failed search reports the status and its reason along with the body; the other steps give only
// the body. The search answered with 404 must read as a failed search, not as a file that was not
// found.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriveFailures,
    testing::Values(
        FailureCase{"DownloadSearch404", DriveStep::Search, 404, false, true,
                    R"(Drive search failed (404 Not Found): {"error":"nope"})"},
        FailureCase{"UploadSearch401", DriveStep::Search, 401, true, false,
                    R"(Drive search failed (401 Unauthorized): {"error":"nope"})"},
        FailureCase{"UploadSearch401Existing", DriveStep::Search, 401, true, true,
                    R"(Drive search failed (401 Unauthorized): {"error":"nope"})"},
        FailureCase{"DownloadRead", DriveStep::Read, 403, false, true, R"(Drive download failed: {"error":"nope"})"},
        FailureCase{"Replace", DriveStep::Replace, 500, true, true, R"(Drive update failed: {"error":"nope"})"},
        FailureCase{"Create", DriveStep::Create, 400, true, false, R"(Drive create failed: {"error":"nope"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three bodies come with status 200 but are no usable list: one is not JSON, one has no "files",
// and one has an entry without an id. Both directions must stop there.
TEST_F(DriveChannel, ASearchAnswerThatIsNoFileListIsAnError) {
  for (const char* body : {"not json", R"({"kind":"drive#fileList"})", R"({"files":[{"name":"x"}]})"}) {
    test::FakeHttpServer odd;
    odd.reply("GET", "/drive/v3/files", 200, body);
    // Takes the place of the fixture's address for this round only.
    ScopedEnv to_odd("VELTRIMAK_DRIVE_API_URL", odd.url());
    for (bool upload : {false, true}) {
      std::string error = upload ? upload_appdata_file("t", "a.json", "x").error()
                                 : download_appdata_file("t", "a.json").error();
      EXPECT_TRUE(error.starts_with("Parse file list error: ")) << body << ": " << error;
    }
    // One search for the download and one for the upload, with no further request after either.
    EXPECT_EQ(odd.requests().size(), 2u) << body;
  }
}

TEST_F(DriveChannel, NoAnswerAtAllNamesTheStepThatGotNone) {
  const std::string closed = test::closed_loopback_url();
  {
    // Limited to this block, so that searches reach the fake again below and the later steps can
    // be tested.
    ScopedEnv to_closed("VELTRIMAK_DRIVE_API_URL", closed);
    EXPECT_TRUE(download_appdata_file("t", "a.json").error().starts_with("Drive search error: "));
    EXPECT_TRUE(upload_appdata_file("t", "a.json", "x").error().starts_with("Drive search error: "));
  }
  // Searches answer; the content and upload endpoints do not.
  drive.put("a.json", "x");
  ScopedEnv uploads_closed("VELTRIMAK_DRIVE_UPLOAD_URL", closed);
  // The file a.json exists, so this fails while updating; b.json does not, so the next line fails
  // while creating.
  EXPECT_TRUE(upload_appdata_file("t", "a.json", "y").error().starts_with("Drive update error: "));
  EXPECT_TRUE(upload_appdata_file("t", "b.json", "y").error().starts_with("Drive create error: "));
  EXPECT_EQ(drive.files().size(), 1u);
  EXPECT_EQ(drive.files()[0].content, "x");
}

TEST_F(DriveChannel, AFileLargerThanAReplyMayBeIsAnErrorNotItsText) {
  // One byte over the limit must fail as a whole, not give a shortened text. The second half uses
  // exactly the limit, which still has to pass.
  drive.set("command_queue.json", std::string(kDriveReplyMaxBytes + 1, ' '));
  auto read = download_appdata_file("tok", "command_queue.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("Drive download error: ")) << read.error();
  // The message must name the limit in plain digits.
  EXPECT_NE(read.error().find(std::to_string(kDriveReplyMaxBytes)), std::string::npos)
      << read.error();

  drive.set("command_queue.json", std::string(kDriveReplyMaxBytes, ' '));
  auto fits = download_appdata_file("tok", "command_queue.json");
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->size(), kDriveReplyMaxBytes);
}

// With only the API address set, both follow it; with port 1 for the API and port 2 for uploads,
// each keeps its own. Without either, both lead to Google's public address.
TEST(DriveAddresses, UploadsFollowTheApiOverrideUnlessTheirOwnIsSet) {
  struct Case {
    std::optional<std::string> api, upload;
    std::string expected_api, expected_upload;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://www.googleapis.com", "https://www.googleapis.com"},
      {"http://127.0.0.1:1", std::nullopt, "http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:1", "http://127.0.0.1:2"},
      {"", "", "https://www.googleapis.com", "https://www.googleapis.com"},
  };
  for (const auto& c : cases) {
    ScopedEnv api("VELTRIMAK_DRIVE_API_URL", c.api);
    ScopedEnv upload("VELTRIMAK_DRIVE_UPLOAD_URL", c.upload);
    EXPECT_EQ(appdata_api_base(), c.expected_api);
    EXPECT_EQ(appdata_upload_base(), c.expected_upload);
  }
}

}  // namespace
}  // namespace vk
