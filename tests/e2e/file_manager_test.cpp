// The file manager through the built binary: the owner browses (at most 200 entries), reads,
// writes (atomically: a full file system keeps the old file), uploads, downloads byte ranges,
// moves and deletes; every way out of the allowed folders (traversal, a NUL byte, a link out, the
// node's database, ~/.ssh) is refused; another account is refused; a saved SMB machine is reached
// through its mount folder and a share root or an `x/..` path never loses the share. A file sent in
// pieces lands only in the uploads folder; the node's SSH key is made once.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string encoded(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    data_ = dir_.path() / "data";
    projects_ = home_ / "SivoProjects";
    share_ = dir_.path() / "team share";
    for (const fs::path& d : {projects_ / "big", home_ / ".ssh", data_, share_ / "docs", dir_.path() / "tmp"})
      fs::create_directories(d);
    std::ofstream(home_ / ".ssh/id_ed25519") << "PRIVATE KEY";
    fs::create_directory_symlink("/etc", projects_ / "out");
    // A stand-in for a desktop editor (none is installed where the tests run): it notes its
    // arguments, one a line.
    fs::create_directories(dir_.path() / "bin");
    std::ofstream(dir_.path() / "bin/code")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir_.path() / "editor-args").string() << "\n";
    fs::permissions(dir_.path() / "bin/code", fs::perms::owner_all);
    std::ofstream(dir_.path() / "mounts")
        << "//SRV/Team " << dir_.path().string() << "/team\\040share cifs rw 0 0\n";
    port_ = free_port();
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data_, port_, 0,
                          {{"HOME", home_.string()},
                           {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                           {"TMPDIR", (dir_.path() / "tmp").string()},
                           {"SIVO_FILES_MOUNT_TABLE", (dir_.path() / "mounts").string()},
                           {"PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")}}),
        dir_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    key_ = read_local_key(data_);
    ASSERT_TRUE(
        write_node_setting(data_ / "sivora.db", 1, "file_machines",
                           R"([{"name":"team","host":"\\\\srv\\team","user":"u","machine_type":"smb",)"
                           R"("password":"","domain":""}])"));
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "",
                            Headers headers = {}) {
    if (headers.empty()) headers.emplace_back("x-sivo-local-key", key_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body, 20s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  json get(const std::string& route, const std::string& path, const std::string& host = "local") {
    return call("GET", route + "?host=" + host + "&path=" + encoded(path)).second;
  }

  TempDir dir_;
  fs::path home_, data_, projects_, share_;
  uint16_t port_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string key_;
};

TEST_F(FileManagerTest, TheOwnerBrowsesReadsWritesMovesAndDeletes) {
  for (int i = 0; i < 201; ++i) std::ofstream(projects_ / "big" / ("f" + std::to_string(1000 + i))) << i;
  const json listed = get("/files/browse", "big");
  ASSERT_TRUE(listed["entries"].is_array()) << listed;
  EXPECT_EQ(listed["entries"].size(), 200u);
  EXPECT_EQ(listed["path"], fs::canonical(projects_ / "big").string());

  auto [status, written] =
      call("POST", "/files/write", json{{"path", "notes/a.txt"}, {"content", "hello\nworld\n"}}.dump());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(written["ok"], true) << written;
  const json read = get("/files/read", "notes/a.txt");
  EXPECT_EQ(read["content"], "hello\nworld\n");
  EXPECT_EQ(read["lines"], 2);

  Headers ranged = {{"x-sivo-local-key", key_}, {"Range", "bytes=2-4"}};
  auto part = http_send(port_, "GET", "/files/download?path=notes/a.txt", ranged, "", 10s);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "llo");
  EXPECT_EQ(part->headers["content-range"], "bytes 2-4/12");
  EXPECT_EQ(part->headers["content-disposition"], "attachment; filename=\"a.txt\"");
  ranged.back().second = "bytes=-3";
  EXPECT_EQ(http_send(port_, "GET", "/files/download?path=notes/a.txt", ranged, "", 10s)->body, "ld\n");
  ranged.back().second = "bytes=40-";
  EXPECT_EQ(http_send(port_, "GET", "/files/download?path=notes/a.txt", ranged, "", 10s)->status, 416);

  call("POST", "/files/write", json{{"path", "notes/b.txt"}, {"content", "b"}}.dump());
  const json clash =
      call("POST", "/files/move", json{{"source", "notes/a.txt"}, {"destination", "notes/b.txt"}}.dump())
          .second;
  EXPECT_EQ(clash["detail"], "File exists") << "a move never replaces";
  const json moved =
      call("POST", "/files/move", json{{"src", "notes/a.txt"}, {"dst", "done/a.txt"}}.dump()).second;
  EXPECT_EQ(moved["ok"], true) << moved;
  EXPECT_TRUE(fs::exists(projects_ / "done/a.txt"));

  const json removed = call("DELETE", "/files/delete?path=done/a.txt").second;
  EXPECT_EQ(removed["ok"], true) << removed;
  EXPECT_FALSE(fs::exists(projects_ / "done/a.txt"));
  const json root = call("DELETE", "/files/delete?path=" + encoded(projects_.string())).second;
  EXPECT_EQ(root["detail"], "refusing to delete a protected workspace root");
  EXPECT_TRUE(fs::exists(projects_));

  // Two parts, one named with a way out: both land in the uploads folder given.
  const std::string boundary = "sivoboundary";
  const std::string form =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../../x.txt\"\r\n\r\nX\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"y.txt\"\r\n\r\nYY\r\n--" + boundary +
      "--\r\n";
  auto up = http_send(
      port_, "POST", "/files/upload?path=" + encoded((projects_ / "in").string()),
      {{"x-sivo-local-key", key_}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, form, 10s);
  ASSERT_TRUE(up);
  const json uploaded = json::parse(up->body, nullptr, false);
  EXPECT_EQ(uploaded["count"], 2) << up->body;
  EXPECT_EQ(read_file_bytes(projects_ / "in/__x.txt"), "X");
  EXPECT_EQ(read_file_bytes(projects_ / "in/y.txt"), "YY");

  // A body cut inside its second part: the first is stored, the second listed by the name it was
  // sent with; a body that is no form lists nothing.
  const std::string cut =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nA\r\n--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"../b.txt\"\r\n\r\nBB";
  const auto upload_to = [&](const std::string& folder, const std::string& body) {
    auto reply = http_send(
        port_, "POST", "/files/upload?path=" + encoded((projects_ / folder).string()),
        {{"x-sivo-local-key", key_}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, body, 10s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const json broken = upload_to("cut", cut);
  EXPECT_EQ(broken["count"], 2) << broken;
  EXPECT_EQ(broken["uploaded"][0]["filename"], "a.txt") << broken;
  EXPECT_EQ(broken["uploaded"][1],
            (json{{"filename", "../b.txt"}, {"error", "Error parsing `multipart/form-data` request"}}));
  EXPECT_EQ(read_file_bytes(projects_ / "cut/a.txt"), "A");
  EXPECT_FALSE(fs::exists(projects_ / "cut/__b.txt"));
  EXPECT_EQ(upload_to("none", "no form here"), (json{{"ok", true}, {"uploaded", json::array()}, {"count", 0}}));

  // A saved share that is not mounted here: refused before any part is read.
  ASSERT_TRUE(write_node_setting(data_ / "sivora.db", 1, "file_machines",
                                 R"([{"name":"away","host":"\\\\far\\gone","user":"u",)"
                                 R"("machine_type":"smb","password":"","domain":""}])"));
  auto away = http_send(
      port_, "POST", "/files/upload?host=away&path=docs",
      {{"x-sivo-local-key", key_}, {"Content-Type", "multipart/form-data; boundary=" + boundary}}, form, 10s);
  ASSERT_TRUE(away);
  EXPECT_EQ(json::parse(away->body, nullptr, false),
            (json{{"ok", false},
                  {"detail",
                   "The SMB share //far/gone is saved, but it is not mounted on this device. Mount it first, then "
                   "reopen Files."}}));
}

TEST_F(FileManagerTest, EveryWayOutIsRefusedAndNothingIsTouched) {
  struct Case {
    std::string route;
    std::string path;
    std::string refusal;
  };
  const std::string priv = "path is a private location of this device: ";
  const Case cases[] = {
      {"/files/read", "../etc/passwd", "path traversal is not allowed"},
      {"/files/read", std::string("notes\0x", 7), "path contains a NUL byte"},
      {"/files/read", "out/hostname", "path is outside the allowed SIVO workspace roots: "},
      {"/files/read", (data_ / "sivora.db").string(), priv},
      {"/files/read", "~/.ssh/id_ed25519", priv},
      {"/files/browse", "~/.ssh", priv},
      {"/files/browse", data_.string(), priv},
      {"/files/read", "%2e%2e/%2e%2e/etc/passwd", "path holds an encoded dot, slash or NUL"},
  };
  for (const Case& c : cases) {
    const json got = get(c.route, c.path);
    ASSERT_TRUE(got.contains("detail")) << c.path << ": " << got;
    EXPECT_TRUE(got["detail"].get<std::string>().starts_with(c.refusal)) << c.path << ": " << got;
    EXPECT_FALSE(got.contains("content"));
  }
  const json write_key =
      call("POST", "/files/write", json{{"path", "~/.ssh/authorized_keys"}, {"content", "k"}}.dump()).second;
  EXPECT_EQ(write_key["ok"], false);
  EXPECT_FALSE(fs::exists(home_ / ".ssh/authorized_keys"));
  const json delete_db = call("DELETE", "/files/delete?path=" + encoded(data_.string())).second;
  EXPECT_EQ(delete_db["ok"], false) << delete_db;
  const json move_tree =
      call("POST", "/files/move",
           json{{"src", dir_.path().string()}, {"dst", (dir_.path().string() + "2")}}.dump())
          .second;
  EXPECT_EQ(move_tree["ok"], false) << "a folder that holds the data folder is not moved: " << move_tree;
  EXPECT_TRUE(fs::exists(data_ / "sivora.db"));
  EXPECT_EQ(read_file_bytes(home_ / ".ssh/id_ed25519"), "PRIVATE KEY");

  // Another account of the device is not the owner: the shared 401 on every file route.
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port_, node_->output());
  ASSERT_FALSE(tokens.guest.empty());
  // A chat attachment of another account stays in a folder of its own, out of the public uploads.
  const std::string boundary = "b0undary";
  const std::string form =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../note.txt\"\r\n\r\nmine\r\n--" +
      boundary + "--\r\n";
  const Headers guest_form = {{"Authorization", "Bearer " + tokens.guest},
                              {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  const auto attached = http_send(port_, "POST", "/api/upload", guest_form, form, 10s);
  ASSERT_TRUE(attached);
  const json stored = json::parse(attached->body, nullptr, false);
  ASSERT_TRUE(stored.contains("path")) << attached->body;
  EXPECT_EQ(stored["original_name"], ".._note.txt");
  EXPECT_TRUE(stored["filename"].get<std::string>().ends_with("_.._note.txt")) << stored;
  EXPECT_NE(stored["path"].get<std::string>().find("/uploads/accounts/"), std::string::npos) << stored;
  EXPECT_EQ(http_send(port_, "GET", "/api/uploads/" + stored["filename"].get<std::string>(), {}, "", 10s)->status,
            404);
  EXPECT_EQ(call("GET", "/files/browse?path=notes", "", {{"Authorization", "Bearer " + tokens.guest}}).first,
            401);
  EXPECT_EQ(call("GET", "/files/read?path=notes/x", "", {{"Authorization", "Bearer " + tokens.guest}}).first,
            401);
  EXPECT_EQ(call("POST", "/files/write", R"({"path":"x","content":"y"})",
                 {{"Authorization", "Bearer " + tokens.guest}})
                .first,
            401);
  EXPECT_EQ(call("GET", "/files/browse?path=big", "", {{"Authorization", "Bearer " + tokens.owner}}).first,
            200);
}

// A tmpfs of 64 KiB, mounted over a folder of the projects root while the test runs.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// A large file arrives in pieces into the temporary uploads folder: the first piece cuts the file,
// the next one at its offset completes it; a piece named to climb out, or sent into a project
// folder, writes nothing. The node's SSH key is made on the first ask and given again unchanged,
// and the person's own key in ~/.ssh is never touched.
// An attachment form without a part holds no file, however it ends; a part that breaks off is a
// file that could not be read, and nothing is stored for either.
TEST_F(FileManagerTest, AnAttachmentFormWithoutAWholePartStoresNothing) {
  const Headers form = {{"x-sivo-local-key", key_}, {"Content-Type", "multipart/form-data; boundary=b"}};
  const std::pair<std::string, std::string> cases[] = {
      {"no boundary anywhere in it", "no file provided"},
      {"--b--\r\n", "no file provided"},
      {"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nbroken off",
       "Failed to read upload: "},
  };
  for (const auto& [body, error] : cases) {
    const auto reply = http_send(port_, "POST", "/api/upload", form, body, 10s);
    ASSERT_TRUE(reply) << body;
    const json answer = json::parse(reply->body, nullptr, false);
    EXPECT_TRUE(answer.value("error", "").starts_with(error)) << body << ": " << reply->body;
    EXPECT_FALSE(answer.contains("path")) << body;
  }
}

TEST_F(FileManagerTest, AChunkedUploadLandsInTheUploadsFolderAndTheNodesSshKeyIsMadeOnce) {
  const auto piece = [&](const std::string& query, const std::string& bytes) {
    auto reply = http_send(port_, "POST", "/files/upload-chunk?" + query,
                           {{"x-sivo-local-key", key_}, {"Content-Type", "application/octet-stream"}}, bytes, 20s);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  const json first = piece("filename=film%20cut.bin&offset=0&total_size=10", "abcd");
  ASSERT_EQ(first.value("ok", false), true) << first;
  EXPECT_EQ(first["complete"], false);
  const fs::path landed = first["path"].get<std::string>();
  EXPECT_EQ(landed, fs::canonical(dir_.path() / "tmp" / "sivora-uploads") / "film cut.bin");
  const json last = piece("filename=film%20cut.bin&offset=4&total_size=10", "efghij");
  EXPECT_EQ(last["complete"], true) << last;
  EXPECT_EQ(last["current_size"], 10);
  EXPECT_EQ(read_file_bytes(landed), "abcdefghij");

  EXPECT_EQ(piece("filename=..%2Fx.bin&offset=0", "x")["detail"], "Invalid filename");
  const json into_project = piece("filename=x.bin&path=" + encoded(projects_.string()), "x");
  EXPECT_EQ(into_project["detail"], "pieces of an upload go only into the uploads folders") << into_project;
  EXPECT_FALSE(fs::exists(projects_ / "x.bin"));
  // A saved share that cannot take the piece refuses it as a local folder does: not ok, with why.
  EXPECT_EQ(piece("filename=x.bin&host=team&path=" + encoded("docs/.."), "x"),
            (json{{"detail", "Unsafe SMB path"}, {"ok", false}}));
  const json on_share = piece("filename=piece.bin&host=team&path=docs&offset=0&total_size=1", "p");
  EXPECT_EQ(on_share.value("complete", false), true) << on_share;
  EXPECT_EQ(read_file_bytes(share_ / "docs/piece.bin"), "p");

  const json made = call("GET", "/files/machines/ssh-pubkey").second;
  const std::string key = made.value("pubkey", "");
  EXPECT_TRUE(key.starts_with("ssh-ed25519 ")) << made;
  EXPECT_EQ(call("GET", "/files/machines/ssh-pubkey").second.value("pubkey", ""), key);
  EXPECT_EQ(read_file_bytes(home_ / ".ssh/id_ed25519"), "PRIVATE KEY");
  EXPECT_FALSE(fs::exists(home_ / ".ssh/id_ed25519.pub"));
}

TEST_F(FileManagerTest, AWriteThatDoesNotFitKeepsTheOldFile) {
  SmallFileSystem small(projects_ / "full");
  ASSERT_TRUE(small.ok()) << "mounting a tmpfs needs root";
  std::ofstream(projects_ / "full/keep.txt") << "old text";
  const json failed = call("POST", "/files/write",
                           json{{"path", "full/keep.txt"}, {"content", std::string(200'000, 'n')}}.dump())
                          .second;
  EXPECT_FALSE(failed.contains("ok")) << failed;
  EXPECT_EQ(failed["detail"], "No space left on device");
  EXPECT_EQ(read_file_bytes(projects_ / "full/keep.txt"), "old text");
  EXPECT_EQ(std::distance(fs::directory_iterator(projects_ / "full"), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(FileManagerTest, ASavedShareIsReachedThroughItsMountAndNeverLosesItsRoot) {
  std::ofstream(share_ / "docs/report.txt") << "quarterly";
  const json listed = get("/files/browse", "/", "team");
  ASSERT_EQ(listed["entries"].size(), 1u) << listed;
  EXPECT_EQ(listed["entries"][0]["path"], "/docs");
  EXPECT_EQ(get("/files/read", "docs\\report.txt", "team")["content"], "quarterly");
  const json written =
      call("POST", "/files/write", json{{"host", "team"}, {"path", "docs/new.txt"}, {"content", "n"}}.dump())
          .second;
  EXPECT_EQ(written["ok"], true) << written;
  EXPECT_EQ(read_file_bytes(share_ / "docs/new.txt"), "n");
  for (const std::string& path :
       {std::string("/"), std::string("x/.."), share_.string(), std::string("docs/..")}) {
    const json refused = call("DELETE", "/files/delete?host=team&path=" + encoded(path)).second;
    EXPECT_FALSE(refused.contains("ok")) << path << ": " << refused;
  }
  // The share itself is refused by name, mounted here or not ("away" is a saved share with no mount).
  ASSERT_TRUE(write_node_setting(data_ / "sivora.db", 1, "file_machines",
                                 R"([{"name":"team","host":"\\\\srv\\team","user":"u","machine_type":"smb",)"
                                 R"("password":"","domain":""},{"name":"away","host":"\\\\far\\gone","user":"u",)"
                                 R"("machine_type":"smb","password":"","domain":""}])"));
  const std::pair<std::string, std::string> roots[] = {
      {"team", "/"}, {"team", "/\\/"}, {"team", share_.string()}, {"away", "/"}, {"away", "\\//"}};
  for (const auto& [machine, path] : roots)
    EXPECT_EQ(call("DELETE", "/files/delete?host=" + machine + "&path=" + encoded(path)).second,
              (json{{"detail", "Refusing to delete the root of an SMB share"}}))
        << machine << " " << path;
  EXPECT_TRUE(fs::exists(share_ / "docs/report.txt"));
  EXPECT_EQ(get("/files/browse", "a", "nowhere")["detail"], "Unknown machine: nowhere");
}

// The system family's file route answers as the file manager's browse and read, through the same
// path rule; only the exact mode "read" reads; a saved machine is not served; it is the owner's.
TEST_F(FileManagerTest, TheSystemFileRouteListsOrReadsAsTheFileManagerDoes) {
  for (int i = 0; i < 201; ++i) std::ofstream(projects_ / "big" / ("f" + std::to_string(1000 + i))) << i;
  fs::create_directories(projects_ / "notes");
  std::ofstream(projects_ / "notes/a.txt") << "one\ntwo\n";
  const auto system_get = [this](const std::string& query) { return call("GET", "/system/files?" + query); };

  const auto listed = system_get("path=big");
  ASSERT_EQ(listed.first, 200);
  EXPECT_EQ(listed.second, get("/files/browse", "big"));
  EXPECT_EQ(listed.second["entries"].size(), 200u);
  const json read = system_get("mode=read&path=notes/a.txt").second;
  EXPECT_EQ(read, get("/files/read", "notes/a.txt"));
  EXPECT_EQ(read["content"], "one\ntwo\n");
  EXPECT_EQ(system_get("mode=READ&path=notes").second["entries"].size(), 1u) << "only \"read\" reads";

  struct Refusal {
    std::string query;
    std::string detail;  // its beginning
    bool entries;        // browse mode: an empty listing beside it
  };
  const std::vector<Refusal> refusals = {
      {"path=out", "path is outside the allowed SIVO workspace roots: ", true},
      {"mode=read&path=" + encoded("../etc/passwd"), "path traversal is not allowed", false},
      {"mode=read", "Is a directory", false},  // the default folder, read
      {"path=a&host=nowhere", "Unknown machine: nowhere", true},
      {"mode=read&path=a&host=nowhere", "Unknown machine: nowhere", false},
      {"path=docs&host=team", "Saved machine 'team' is not fully supported yet", true},
      {"mode=read&path=docs/report.txt&host=team", "Saved machine 'team' is not fully supported yet", false},
  };
  std::ofstream(share_ / "docs/report.txt") << "quarterly";
  for (const auto& r : refusals) {
    const auto [status, answer] = system_get(r.query);
    EXPECT_EQ(status, 200) << r.query;
    EXPECT_TRUE(answer.value("detail", "").starts_with(r.detail)) << r.query << ": " << answer;
    EXPECT_EQ(answer.contains("entries"), r.entries) << r.query << ": " << answer;
    if (r.entries) {
      EXPECT_EQ(answer["entries"], json::array()) << r.query;
    }
    EXPECT_FALSE(answer.contains("content")) << r.query;
  }

  const auto tokens = sign_in_owner_and_guest(port_, node_->output());
  ASSERT_FALSE(tokens.guest.empty());
  EXPECT_EQ(call("GET", "/system/files?path=big", "", {{"Authorization", "Bearer " + tokens.guest}}).first, 403);
  EXPECT_EQ(call("GET", "/system/files?path=big", "", {{"Accept", "application/json"}}).first, 401);
  EXPECT_EQ(call("GET", "/system/files?path=big", "", {{"Authorization", "Bearer " + tokens.owner}}).second["entries"].size(),
            200u);
}

TEST_F(FileManagerTest, HashlineEditsKeepTheFilesBreaksRefuseAStaleTagAndUndoRestores) {
  fs::create_directories(projects_ / "code");
  const std::string original = "a\r\nb\r\nabc";
  std::ofstream(projects_ / "code/x.txt", std::ios::binary) << original;
  const json read = call("POST", "/api/hashline/read", json{{"path", "code/x.txt"}}.dump()).second;
  EXPECT_EQ(read["content"], "1#WZ a\n2#SZ b\n3#XN abc") << read;
  EXPECT_EQ(read["lines"], 3);
  const int depth = call("GET", "/api/undo/status").second.value("depth", -1);

  const json stale =
      call("POST", "/api/hashline/edit",
           json{{"path", "code/x.txt"}, {"line", 2}, {"hash", "WZ"}, {"new_content", "B"}}.dump())
          .second;
  EXPECT_EQ(stale["error"], "Hash mismatch at line 2: expected WZ, got SZ. File was modified.");
  EXPECT_EQ(call("GET", "/api/undo/status").second.value("depth", -1), depth)
      << "a refused edit leaves no undo step";
  EXPECT_EQ(read_file_bytes(projects_ / "code/x.txt"), original);

  const json edited =
      call("POST", "/api/hashline/edit",
           json{{"path", "code/x.txt"}, {"line", 2}, {"hash", "SZ"}, {"new_content", "B"}}.dump())
          .second;
  EXPECT_EQ(edited["ok"], true) << edited;
  EXPECT_EQ(read_file_bytes(projects_ / "code/x.txt"), "a\r\nB\r\nabc")
      << "CRLF and the missing last break kept";
  const json key = call("POST", "/api/hashline/read", json{{"path", "~/.ssh/id_ed25519"}}.dump()).second;
  EXPECT_TRUE(key.value("error", "").starts_with("path is a private location of this device")) << key;

  const json undone = call("POST", "/api/undo", "{}").second;
  EXPECT_EQ(undone["ok"], true) << undone;
  EXPECT_EQ(read_file_bytes(projects_ / "code/x.txt"), original);
}

TEST_F(FileManagerTest, ProjectsAreCreatedArchivedAndRestoredUnderFreeNames) {
  const json first =
      call("POST", "/files/projects", R"({"name":"Demo","kind":"","created_at":"2020-01-01T00:00:00Z"})")
          .second;
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["project"]["id"], "demo");
  EXPECT_EQ(first["project"]["kind"], "project");
  EXPECT_EQ(first["project"]["created_at"], "2020-01-01T00:00:00Z");
  EXPECT_TRUE(fs::is_directory(projects_ / "demo/assets/images"));
  EXPECT_EQ(read_file_bytes(projects_ / "demo/README.md"), "# Demo\n\nSivo project bundle.\n");
  EXPECT_EQ(call("POST", "/files/projects", R"({"name":"Demo"})").second["project"]["id"], "demo-2");
  const std::string long_name(90, 'x');
  const json long1 = call("POST", "/files/projects", json{{"name", long_name}}.dump()).second;
  const json long2 = call("POST", "/files/projects", json{{"name", long_name}}.dump()).second;
  EXPECT_NE(long1["project"]["id"], long2["project"]["id"]) << "a long name still finds a free folder";

  const json tagged =
      call("PUT", "/files/projects/demo", R"({"tags":["a"],"name":"Demo one","id":"ignored"})").second;
  EXPECT_EQ(tagged["project"]["tags"], json::array({"a"}));
  EXPECT_EQ(tagged["project"]["name"], "Demo one");
  EXPECT_EQ(call("PUT", "/files/projects/..%2FOther", "{}").first, 404);

  const json a1 = call("DELETE", "/files/projects/demo").second;
  ASSERT_EQ(a1["ok"], true) << a1;
  EXPECT_FALSE(fs::exists(projects_ / "demo"));
  call("POST", "/files/projects", R"({"name":"Demo"})");  // the name is taken again
  const json a2 = call("DELETE", "/files/projects/demo").second;
  ASSERT_EQ(a2["ok"], true) << "a second archive within the second: " << a2;
  EXPECT_NE(a1["archive_id"], a2["archive_id"]);
  call("POST", "/files/projects", R"({"name":"Demo"})");
  const json back =
      call("POST", "/files/projects/" + a1["archive_id"].get<std::string>() + "/restore", "{}").second;
  ASSERT_EQ(back["ok"], true) << back;
  EXPECT_EQ(back["project"]["id"], "demo-3") << "demo and demo-2 are taken";
  EXPECT_EQ(back["project"]["tags"], json::array({"a"}));
  EXPECT_EQ(call("POST", "/files/projects/nothing/restore", "{}").first, 404);
  EXPECT_EQ(call("GET", "/files/projects").second["archived"].size(), 0u)
      << "deleted projects only when asked";
  const json listed = call("GET", "/files/projects?include_archived=true").second;
  EXPECT_EQ(listed["archived"].size(), 1u) << listed;
  EXPECT_EQ(listed["schema"], "sivo.project-library/v1");
  // A clone takes the folders and regular files, never what a link points to.
  fs::create_directory_symlink(home_ / ".ssh", projects_ / "demo-3/keys");
  const json copied = call("POST", "/files/projects/demo-3/clone", "{}").second;
  ASSERT_EQ(copied["ok"], true) << copied;
  EXPECT_EQ(copied["project"]["name"], "Demo one copy");
  const fs::path copy = projects_ / copied["project"]["id"].get<std::string>();
  EXPECT_TRUE(fs::exists(copy / "README.md"));
  EXPECT_FALSE(fs::exists(copy / "keys"));
  EXPECT_EQ(call("POST", "/files/projects/nothing/clone", "{}").first, 404);
}

TEST_F(FileManagerTest, TheLibraryGalleryOffersOnlyAssetsLeftReusable) {
  ASSERT_EQ(call("POST", "/files/projects", R"({"name":"Shelf"})").second["ok"], true);
  for (const char* name : {"plain.png", "dropped.png", "worded.png"})
    std::ofstream(projects_ / "shelf/assets/images" / name) << "png";
  const json assets = json::parse(R"([{"path":"assets/images/dropped.png","reusable":false},
    {"path":"assets/images/worded.png","reusable":"false"}])");
  ASSERT_EQ(call("PUT", "/files/projects/shelf", json{{"assets", assets}}.dump()).second["ok"], true);
  const json listed = call("GET", "/files/projects").second;
  ASSERT_EQ(listed["projects"][0]["assets"].size(), 3u) << "the project itself lists every asset: " << listed;
  std::vector<std::string> names;
  for (const json& a : listed["gallery"]) names.push_back(a.value("name", ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain.png", "worded.png"})) << listed["gallery"];
  EXPECT_EQ(listed["counts"]["gallery"], 2);
  EXPECT_EQ(listed["counts"]["assets"], 2);
}

TEST_F(FileManagerTest, TwoCommitsOfOneRevisionGiveOnePublishAndOneConflict) {
  const json base{{"project_id", "studio-1"},
                  {"name", "Studio"},
                  {"files", json::array({json{{"path", "a.js"}, {"content", "0"}}})}};
  ASSERT_EQ(call("POST", "/api/code-studio/commit", base.dump()).second["outcome"], "published");
  std::string outcomes[2];
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i)
    both.emplace_back([&, i] {
      json next = base;
      next["expected_revision"] = 1;
      next["files"][0]["content"] = std::to_string(i);
      outcomes[i] = call("POST", "/api/code-studio/commit", next.dump()).second.value("outcome", "");
    });
  for (auto& t : both) t.join();
  std::sort(std::begin(outcomes), std::end(outcomes));
  EXPECT_EQ(outcomes[0], "published");
  EXPECT_EQ(outcomes[1], "revision_conflict");
  const json bad =
      call("POST", "/api/code-studio/commit",
           json{{"project_id", "studio-1"}, {"files", json::array({json{{"path", "../x"}}})}}.dump())
          .second;
  EXPECT_EQ(bad["reason"], "bad_path");
  // A revision that is not a whole unsigned number counts as 0 (a new project), so it conflicts.
  for (const json& sent : {json(-1), json(1.5), json("2")}) {
    json next = base;
    next["expected_revision"] = sent;
    const json conflict = call("POST", "/api/code-studio/commit", next.dump()).second;
    EXPECT_EQ(conflict, (json{{"outcome", "revision_conflict"},
                              {"root", conflict.value("root", "")},
                              {"disk_revision", 2},
                              {"expected_revision", 0}}))
        << sent;
  }
}

TEST_F(FileManagerTest, StarterProjectsCarryTheNameEscapedAndNeverOverwriteEachOther) {
  const std::string name =
      "Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
      "code <b>\"x\"</b>";
  const json app = call("POST", "/api/rarerorid/projects/bootstrap",
                        json{{"kind", " FullStack_App "}, {"name", name}}.dump())
                       .second;
  ASSERT_EQ(app["ok"], true) << app;
  EXPECT_EQ(app["kind"], "fullstack_app");
  const fs::path folder = projects_ / "caf-n-code-b-x-b";
  EXPECT_EQ(app["path"], folder.string());
  EXPECT_EQ(app["open_hint"], "preview");
  const std::string page = read_file_bytes(folder / "index.html");
  EXPECT_NE(page.find("<h1>Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
                      "code &lt;b&gt;&quot;x&quot;&lt;/b&gt;</h1>"),
            std::string::npos)
      << page;
  EXPECT_NE(read_file_bytes(folder / "server.js")
                .find("const APP_NAME = \"Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
                      "code <b>\\\"x\\\"</b>\";"),
            std::string::npos);
  std::ofstream(folder / "index.html") << "my edits";
  const json again = call("POST", "/api/rarerorid/projects/bootstrap",
                          json{{"kind", "fullstack_app"}, {"name", name}}.dump())
                         .second;
  EXPECT_EQ(again["path"], (projects_ / "caf-n-code-b-x-b-2").string());
  EXPECT_EQ(read_file_bytes(folder / "index.html"), "my edits");

  const json scene =
      call("POST", "/api/rarerorid/projects/bootstrap", R"({"kind":"three_d_game","name":"World"})").second;
  ASSERT_EQ(scene["ok"], true) << scene;
  EXPECT_GT(fs::file_size(projects_ / "world/vendor/three/three.module.js"), 100000u);

  const auto stored = read_node_column(data_ / "sivora.db",
                                       "SELECT value FROM settings WHERE user_id = 1 AND key = 'workspaces'");
  ASSERT_EQ(stored.size(), 1u);
  const json list = json::parse(stored[0]);
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[2]["id"], 3);
  EXPECT_EQ(list[2]["kind"], "three_d_game");
  // The same list through its routes, where the operator's workspace tool reads it.
  const json added = call("POST", "/workspaces", R"({"name":"  Notes  "})").second;
  EXPECT_EQ(added, (json{{"id", 4}, {"name", "Notes"}}));
  const json read = call("GET", "/workspaces").second;
  ASSERT_EQ(read.size(), 4u) << read;
  EXPECT_EQ(read[3]["name"], "Notes");
  EXPECT_EQ(call("GET", "/workspaces", "", {{"Authorization", "Bearer not-a-token"}}).first, 401);
}

TEST_F(FileManagerTest, AFileOpensInTheEditorAtItsLineAndAnOptionNeverReachesIt) {
  const json status = call("GET", "/api/editors/status").second;
  EXPECT_EQ(status["preferred"], "code") << status;
  call("POST", "/files/write", json{{"path", "src/main.rs"}, {"content", "fn main() {}\n"}}.dump());
  const json opened =
      call("POST", "/api/editor/open",
           json{{"path", "src/main.rs:"}, {"line", 12}, {"column", 3}, {"editor", "Code"}}.dump())
          .second;
  ASSERT_EQ(opened["ok"], true) << opened;
  const std::string target = fs::canonical(projects_ / "src/main.rs").string() + ":12:3";
  EXPECT_EQ(opened["target"], target);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path() / "editor-args"); }, 10s));
  EXPECT_TRUE(wait_until(
      [&] { return read_file_bytes(dir_.path() / "editor-args") == "-g\n--\n" + target + "\n"; }, 5s))
      << read_file_bytes(dir_.path() / "editor-args");
  EXPECT_EQ(call("POST", "/api/editor/open", R"({"path":"--help"})").second["detail"],
            "a path may not begin with \"-\"");
  EXPECT_TRUE(call("POST", "/api/editor/open", R"({"path":"~/.ssh/id_ed25519"})")
                  .second["detail"]
                  .get<std::string>()
                  .starts_with("path is a private location"));
  const json state = call("GET", "/api/code-studio/state?project_id=ed-1&name=Editor").second;
  EXPECT_EQ(state["ok"], true) << state;
  EXPECT_EQ(state["revision"], 0);
  EXPECT_EQ(call("GET", "/api/code-studio/state").second["detail"], "a project id is required");
}

// A position counts only as a positive whole line (a column only beside one), and never for a folder.
TEST_F(FileManagerTest, TheEditorIsGivenAPositionOnlyForAPositiveLineOfAFile) {
  call("POST", "/files/write", json{{"path", "src/main.rs"}, {"content", "fn main() {}\n"}}.dump());
  const std::string file = fs::canonical(projects_ / "src/main.rs").string();
  const std::string folder = fs::canonical(projects_ / "src").string();
  const std::pair<json, std::string> cases[] = {
      {json{{"path", "src/main.rs"}, {"line", 0}, {"column", 3}}, file},
      {json{{"path", "src/main.rs"}, {"line", -4}}, file},
      {json{{"path", "src/main.rs"}, {"line", "12"}}, file},
      {json{{"path", "src/main.rs"}, {"line", 2.5}}, file},
      {json{{"path", "src"}, {"line", 12}, {"column", 3}}, folder},
      {json{{"path", "src/main.rs"}, {"line", 7}, {"column", 0}}, file + ":7"},
  };
  const fs::path noted = dir_.path() / "editor-args";
  for (const auto& [body, target] : cases) {
    fs::remove(noted);
    const json opened = call("POST", "/api/editor/open", body.dump()).second;
    ASSERT_EQ(opened["ok"], true) << opened;
    EXPECT_EQ(opened["target"], target) << body;
    const std::string args = (target == file || target == folder ? "--\n" : "-g\n--\n") + target + "\n";
    EXPECT_TRUE(wait_until([&] { return read_file_bytes(noted) == args; }, 10s))
        << body << ": " << read_file_bytes(noted);
  }
}

TEST_F(FileManagerTest, ADocxBecomesAPdfAndAHeicAJpeg) {
  fs::create_directories(projects_ / "docs");
  const std::string docs = (projects_ / "docs").string();
  // Debian's own interpreter, which carries python3-docx.
  command_output(
      "/usr/bin/python3 -c " +
      shell_quoted(
          "import docx, sys; d = docx.Document(); d.add_paragraph('Quarterly'); d.save(sys.argv[1])") +
      " " + shell_quoted(docs + "/report.docx"));
  command_output("convert -size 64x48 xc:red " + shell_quoted(docs + "/red.png") + " && heif-enc -q 80 " +
                 shell_quoted(docs + "/red.png") + " -o " + shell_quoted(docs + "/photo.HEIC"));
  ASSERT_TRUE(fs::exists(projects_ / "docs/report.docx"));
  ASSERT_TRUE(fs::exists(projects_ / "docs/photo.HEIC"));
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string magic;  // the first bytes of a preview, or the failure's detail
  };
  const Case cases[] = {
      {"docs/report.docx", 200, "application/pdf", "%PDF"},
      {"docs/photo.HEIC", 200, "image/jpeg", "\xFF\xD8\xFF"},
      {"docs/red.png", 415, "", "This file type does not have a converted preview"},
      {"docs", 404, "", "File not found"},
      {"~/.ssh/id_ed25519", 400, "", "path is a private location of this device: "},
  };
  const Headers owner = {{"x-sivo-local-key", key_}};
  for (const Case& c : cases) {
    auto reply = http_send(port_, "GET", "/files/preview?path=" + encoded(c.path), owner, "", 120s);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path << ": " << reply->body.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(reply->headers["content-type"], c.type) << c.path;
      EXPECT_TRUE(reply->body.starts_with(c.magic)) << c.path;
      EXPECT_EQ(reply->headers["x-content-type-options"], "nosniff");
    } else {
      EXPECT_TRUE(json::parse(reply->body, nullptr, false).value("detail", "").starts_with(c.magic))
          << reply->body;
    }
  }
  // The same document as a readable text view, and the PDF preview read back as text.
  const json doc = get("/files/read-doc", "docs/report.docx");
  EXPECT_EQ(doc["format"], "docx") << doc;
  EXPECT_NE(doc.value("html", "").find("Quarterly"), std::string::npos) << doc;
  {
    auto pdf = http_send(port_, "GET", "/files/preview?path=" + encoded("docs/report.docx"), owner, "", 120s);
    ASSERT_TRUE(pdf && pdf->status == 200);
    std::ofstream(projects_ / "docs/report.pdf", std::ios::binary) << pdf->body;
  }
  const json pdf_text = get("/files/read-doc", "docs/report.pdf");
  EXPECT_EQ(pdf_text["pages"], 1) << pdf_text;
  EXPECT_NE(pdf_text.value("html", "").find("Quarterly"), std::string::npos) << pdf_text;
  EXPECT_EQ(get("/files/read-doc", "docs/red.png")["detail"],
            "Unsupported format: .png. Supported: .pdf, .doc, .docx");
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(data_ / "tmp"))
    left += entry.path().filename().string().starts_with("preview-") ? 1 : 0;
  EXPECT_EQ(left, 0u) << "every work folder is removed";
}

TEST_F(FileManagerTest, AVideoIsProbedThumbnailedStreamedByRangesAndTranscoded) {
  fs::create_directories(projects_ / "media");
  const fs::path clip = projects_ / "media/My Clip.mov";
  command_output("ffmpeg -v quiet -y -f lavfi -i testsrc=size=96x64:rate=10 -t 1 -pix_fmt yuv420p " +
                 shell_quoted(clip.string()));
  ASSERT_TRUE(fs::exists(clip));
  const std::string bytes = read_file_bytes(clip);
  const Headers owner = {{"x-sivo-local-key", key_}};
  const std::string path = encoded("media/My Clip.mov");

  const json probed = get("/files/probe", "media/My Clip.mov");
  ASSERT_TRUE(probed["streams"].is_array()) << probed;
  EXPECT_EQ(probed["streams"][0]["width"], 96);

  auto thumb = http_send(port_, "GET", "/files/thumbnail?size=%2B32&path=" + path, owner, "", 60s);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200) << thumb->body;
  EXPECT_TRUE(thumb->body.starts_with("\xFF\xD8\xFF"));
  EXPECT_EQ(
      http_send(port_, "GET", "/files/thumbnail?path=" + encoded("media/x.txt"), owner, "", 10s)->status,
      404);

  Headers ranged = owner;
  ranged.emplace_back("Range", "bytes=-500");
  auto tail = http_send(port_, "GET", "/files/stream?path=" + path, ranged, "", 10s);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, bytes.substr(bytes.size() - 500)) << "a suffix range is the last bytes";
  EXPECT_EQ(tail->headers["content-disposition"], "inline; filename=\"My Clip.mov\"");
  EXPECT_EQ(tail->headers["content-type"], "video/quicktime");
  // A name that says nothing of its kind is handed to the player as a video, and downloaded as bytes.
  fs::copy_file(clip, projects_ / "media/clip-without-kind");
  auto plain =
      http_send(port_, "GET", "/files/stream?path=" + encoded("media/clip-without-kind"), owner, "", 10s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->headers["content-type"], "video/mp4");
  auto fetched =
      http_send(port_, "GET", "/files/download?path=" + encoded("media/clip-without-kind"), owner, "", 10s);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->headers["content-type"], "application/octet-stream");
  ranged.back().second = "bytes=" + std::to_string(bytes.size()) + "-";
  EXPECT_EQ(http_send(port_, "GET", "/files/stream?path=" + path, ranged, "", 10s)->status, 416);

  auto mp4 = http_send(port_, "GET", "/files/transcode?path=" + path, owner, "", 120s);
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->status, 200) << mp4->body.substr(0, 300);
  EXPECT_EQ(mp4->body.substr(4, 4), "ftyp");
  EXPECT_EQ(mp4->headers["content-disposition"], "inline; filename=\"My Clip.mp4\"");
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(data_ / "tmp"))
    left += entry.path().filename().string().starts_with("media-") ? 1 : 0;
  EXPECT_EQ(left, 0u) << "every work folder is removed";
}

TEST_F(FileManagerTest, WorkRecordsAreListedAndShownForTheirOwnAccountOnly) {
  std::ofstream(projects_ / "kept.txt") << "k";
  const std::string sql =
      "INSERT INTO workspaces (id, user_id, name, home_dir, status, updated_at) VALUES "
      "(41, 1, 'Garden site', '" +
      projects_.string() +
      "', 'done', '2026-01-02 00:00:00'), "
      "(42, 1, 'Older', '', 'active', '2026-01-01 00:00:00'), (43, 2, 'Not yours', '', 'active', '2026-01-03 "
      "00:00:00');"
      "INSERT INTO workspace_items (workspace_id, kind, ref, display, note, ok) VALUES "
      "(41, 'run', 's1', 'First run', 'finished', 1), (41, 'file', 'k', '" +
      (projects_ / "kept.txt").string() +
      "', '', 1), "
      "(41, 'file', 'g', '/gone/file.txt', '', 1), (41, 'chat', 'x', 'Chat', '', 1), (41, 'check', 'c', "
      "'Builds', 'ok', 0);";
  command_output("sqlite3 -cmd '.timeout 5000' " + shell_quoted((data_ / "sivora.db").string()) + " " +
                 shell_quoted(sql));
  const json listed = call("GET", "/api/workspaces").second;
  ASSERT_EQ(listed["workspaces"].size(), 2u) << listed;
  EXPECT_EQ(listed["workspaces"][0]["name"], "Garden site") << "newest first";
  EXPECT_EQ(listed["workspaces"][0]["runs"], 1);
  EXPECT_EQ(listed["workspaces"][0]["files"], 2);
  const json one = call("GET", "/api/workspaces/41").second;
  EXPECT_EQ(one["record_file"], projects_.string() + "/what-happened-here.md");
  ASSERT_EQ(one["files"].size(), 2u) << one;
  EXPECT_NE(one["files"][0]["still_there"], one["files"][1]["still_there"]);
  EXPECT_EQ(one["chats"][0]["conversation_id"], 0);
  EXPECT_EQ(one["checks"][0]["passed"], false);
  EXPECT_EQ(call("GET", "/api/workspaces/42").second["record_file"], "");
  EXPECT_EQ(call("GET", "/api/workspaces/43").second["error"], "No workspace with that id.");
}

TEST_F(FileManagerTest, LintSheetsAndTheContextFileReadOnlyRegularFiles) {
  fs::create_directories(projects_ / "app");
  std::ofstream(projects_ / "app/main.py") << "    print('x')  \nok\n";
  ASSERT_EQ(::mkfifo((projects_ / "app/pipe.py").c_str(), 0600), 0);
  const json linted = call("POST", "/api/lint", json{{"path", "app/main.py"}}.dump()).second;
  EXPECT_EQ(linted["issues"], json::array({"app/main.py:1: trailing whitespace",
                                           "app/main.py:1: print() (use logging instead)"}))
      << linted;
  const json pipe = call("POST", "/api/lint", json{{"path", "app/pipe.py"}}.dump()).second;
  EXPECT_EQ(pipe["issue_count"], 0) << "a pipe is no text and never waits for a writer: " << pipe;
  EXPECT_TRUE(call("POST", "/api/lint", R"({"path":"/dev/zero"})")
                  .second["error"]
                  .get<std::string>()
                  .starts_with("path is outside the allowed SIVO workspace roots"));

  std::ofstream(projects_ / "app/data.CSV") << "name,qty\na<b,2\nc,3\n";
  const json csv = get("/files/read-sheet", "app/data.CSV");
  EXPECT_EQ(csv["format"], "csv");
  EXPECT_EQ(csv["rows"], 3);
  EXPECT_NE(csv.value("html", "").find("a&lt;b"), std::string::npos);
  command_output("/usr/bin/python3 -c " +
                 shell_quoted("import openpyxl, sys; b = openpyxl.Workbook(); s = b.active; s.append(['h', "
                              "'v']); s.append(['<x>', 7]); b.save(sys.argv[1])") +
                 " " + shell_quoted((projects_ / "app/book.xlsx").string()));
  const json xlsx = get("/files/read-sheet", "app/book.xlsx");
  EXPECT_EQ(xlsx["rows"], 2) << xlsx;
  EXPECT_NE(xlsx.value("html", "").find("&lt;x&gt;"), std::string::npos) << xlsx;
  EXPECT_EQ(get("/files/read-sheet", "app/main.py")["detail"], "Supported: .xlsx, .xls, .csv");
  // A CSV that is not UTF-8 text is refused, not shown with its bytes replaced.
  std::ofstream(projects_ / "app/latin.csv") << "caf\xe9,1\n";
  const json latin = get("/files/read-sheet", "app/latin.csv");
  EXPECT_EQ(latin["detail"], "the file is not UTF-8 text") << latin;
  EXPECT_FALSE(latin.contains("html"));
  // The checks follow the extension of the path as sent: a ".py" link to a text file gets the
  // Python check.
  std::ofstream(projects_ / "app/notes.txt") << "print('y')\n";
  fs::create_symlink(projects_ / "app/notes.txt", projects_ / "app/linked.py");
  EXPECT_EQ(call("POST", "/api/lint", json{{"path", "app/linked.py"}}.dump()).second["issues"],
            json::array({"app/linked.py:1: print() (use logging instead)"}));

  std::ofstream(projects_ / "app/SIVO.md") << "Use tabs.";
  const json context =
      call("GET", "/api/project/context?project_dir=" + encoded((projects_ / "app").string())).second;
  EXPECT_EQ(context["content"], "Use tabs.") << context;
  EXPECT_EQ(context["exists"], true);
  EXPECT_EQ(call("GET", "/api/project/context").second["error"], "missing project_dir");
  const json written =
      call("PUT", "/api/project/context",
           json{{"project_dir", (projects_ / "app").string()}, {"content", "Use spaces."}}.dump())
          .second;
  EXPECT_EQ(written["bytes"], 11) << written;
  EXPECT_EQ(read_file_bytes(projects_ / "app/SIVO.md"), "Use spaces.");
  const json big =
      call("PUT", "/api/project/context",
           json{{"project_dir", (projects_ / "app").string()}, {"content", std::string(64001, 'x')}}.dump())
          .second;
  EXPECT_EQ(big["error"], "SIVO.md content is too large (max 64000 chars)");
  EXPECT_EQ(call("GET", "/api/project/context?project_dir=" + encoded((projects_ / "app/main.py").string()))
                .second["error"],
            "project_dir must be a directory");
  // A folder that cannot be reached is refused with the system's own reason.
  const std::pair<fs::path, std::string> unreachable[] = {
      {projects_ / "app/gone", "No such file or directory"},
      {projects_ / "app/main.py/inner", "Not a directory"},
  };
  for (const auto& [folder, reason] : unreachable)
    EXPECT_EQ(call("GET", "/api/project/context?project_dir=" + encoded(folder.string())).second["error"],
              "project_dir does not exist or is not accessible: " + reason)
        << folder;
  EXPECT_TRUE(call("GET", "/api/project/context?project_dir=" + encoded((home_ / ".ssh").string()))
                  .second["error"]
                  .get<std::string>()
                  .starts_with("path is a private location"));
}

}  // namespace
}  // namespace sivo::e2e

namespace sivo::e2e {
namespace {

// A Keynote package carries its QuickLook preview: the preview route answers it as it is, the PDF
// before the thumbnail, and says where it came from.
TEST_F(FileManagerTest, AnIWorkPackageShowsThePreviewItCarries) {
  fs::create_directories(projects_ / "decks");
  std::ofstream(projects_ / "decks/thumb.jpg", std::ios::binary)
      << std::string("\xFF\xD8\xFF\xE0", 4) << std::string(3000, 'j');
  std::ofstream(projects_ / "decks/preview.pdf") << "%PDF-1.4\n% the deck\n";
  command_output("cd " + shell_quoted((projects_ / "decks").string()) + " && /usr/bin/python3 -c " +
                 shell_quoted("import zipfile; z = zipfile.ZipFile('deck.key', 'w', zipfile.ZIP_DEFLATED); "
                              "z.write('thumb.jpg', 'QuickLook/Thumbnail.jpg'); "
                              "z.write('preview.pdf', 'QuickLook/Preview.pdf'); z.close(); "
                              "z = zipfile.ZipFile('sheet.numbers', 'w', zipfile.ZIP_DEFLATED); "
                              "z.write('thumb.jpg', 'QuickLook/Thumbnail.jpg'); z.close()"));
  ASSERT_TRUE(fs::exists(projects_ / "decks/deck.key"));
  struct Case {
    std::string path;
    std::string type;
    std::string magic;
  };
  const Case cases[] = {{"decks/deck.key", "application/pdf", "%PDF-1.4\n% the deck"},
                        {"decks/sheet.numbers", "image/jpeg", "\xFF\xD8\xFF\xE0"}};
  for (const Case& c : cases) {
    auto reply = http_send(port_, "GET", "/files/preview?path=" + encoded(c.path),
                           {{"x-sivo-local-key", key_}}, "", 30s);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 200) << c.path << ": " << reply->body.substr(0, 300);
    EXPECT_EQ(reply->headers["content-type"], c.type) << c.path;
    EXPECT_EQ(reply->headers["x-sivo-preview-source"], "embedded-iwork-preview") << c.path;
    EXPECT_TRUE(reply->body.starts_with(c.magic)) << c.path;
  }
}

}  // namespace
}  // namespace sivo::e2e
