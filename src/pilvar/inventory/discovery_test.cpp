/*
 * Checks how drive identities are formed and which roots discovery returns, with a fake Volumes
 * object in place of the system's. The identity tests build DiscoveredDrive values directly. The
 * describe_path tests mostly use real folders below a temporary directory, because paths are
 * resolved on disk, while space, UUIDs and the external flag come from the fake. The
 * discover_drives test uses invented mount points only.
 */
#include "pilvar/inventory/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace pilvar::inventory {
namespace {

namespace fs = std::filesystem;

// Volumes as a test describes them: a root list, space and UUIDs per path, and external
// volumes below `external_prefix` (the counterpart of /Volumes).
class FakeVolumes : public platform::Volumes {
 public:
  std::vector<fs::path> roots;
  std::map<std::string, platform::VolumeSpace> space_by_path;  // exact path
  platform::VolumeSpace default_space{1000, 400};
  bool default_space_ok = true;
  std::set<std::string> no_space;  // exact paths whose space cannot be queried
  // UUID of the volume at each key, for the key itself and every path below it; the
  // deepest key wins.
  std::map<std::string, std::string> uuid_by_prefix;
  // The closing slash matters: /Volumes itself and a sibling such as /Volumes2 do not count as
  // external.
  std::string external_prefix = "/Volumes/";

  std::vector<fs::path> volume_roots() const override { return roots; }
  // Looks in no_space first, then space_by_path, then the default, so a test can make one path
  // fail while the others still answer.
  std::optional<platform::VolumeSpace> space(const fs::path& p) const override {
    if (no_space.count(p.string())) return std::nullopt;
    auto it = space_by_path.find(p.string());
    if (it != space_by_path.end()) return it->second;
    if (!default_space_ok) return std::nullopt;
    return default_space;
  }
  std::optional<std::string> volume_uuid(const fs::path& p) const override {
    std::optional<std::string> best;
    std::size_t best_len = 0;
    const std::string path = p.string();
    for (const auto& [prefix, id] : uuid_by_prefix) {
      // The added slash keeps /Volumes/A from covering /Volumes/AB. A key of / covers only /
      // itself, so a boot UUID does not reach paths that should have none, such as /Volumes/B in
      // the deduplication test.
      bool covers = path == prefix || (prefix != "/" && path.rfind(prefix + "/", 0) == 0);
      if (covers && prefix.size() >= best_len) {
        best = id;
        best_len = prefix.size();
      }
    }
    return best;
  }
  bool is_removable(const fs::path& p) const override {
    return p.string().rfind(external_prefix, 0) == 0;
  }
  std::string boot_volume_label() const override { return "Macintosh HD"; }
};

// Sets just the fields that identity_text can read; mount path, free space and the removable flag
// keep their defaults.
DiscoveredDrive drive(std::string label, std::optional<std::string> uuid,
                      std::optional<std::string> fs_type, std::int64_t total,
                      std::optional<std::string> basis = std::nullopt) {
  DiscoveredDrive d;
  d.label = std::move(label);
  d.volume_uuid = std::move(uuid);
  d.fs_type = std::move(fs_type);
  d.total_bytes = total;
  d.identity_basis = std::move(basis);
  return d;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // describe_path returns resolved paths, so the temporary folder is resolved too; otherwise a
    // link in its own path would break the comparisons. The process id and test name keep parallel
    // runs apart.
    tmp_ = fs::canonical(fs::temp_directory_path()) /
           ("pilvar-discovery-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  fs::path tmp_;
};

TEST(IdentityTest, BasisFollowsThePriorityOrder) {
  struct Case {
    const char* name;
    DiscoveredDrive d;
    std::string basis;
  };
  // Carries a basis, a UUID and a type at once, so the priority order alone decides which is used.
  DiscoveredDrive folder = drive("Docs", "U-1", "folder", 5, "path:/home/a/Docs");
  DiscoveredDrive volume = drive("Disk", "ABCD-1234", std::nullopt, 5);
  DiscoveredDrive stick = drive("USB STICK", std::nullopt, std::nullopt, 16008609792);
  DiscoveredDrive typed = drive("X", std::nullopt, "folder", 7);
  const Case cases[] = {
      {"explicit basis beats the uuid", folder, "path:/home/a/Docs"},
      {"uuid", volume, "uuid:ABCD-1234"},
      {"fallback writes a missing type as None", stick, "fallback:USB STICK:None:16008609792"},
      {"fallback with a type", typed, "fallback:X:folder:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.identity_text(), c.basis);
    std::string h = c.d.identity_hash();
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  // The hash is the SHA-256 prefix of the basis (reference digest of "abc").
  DiscoveredDrive abc = drive("", std::nullopt, std::nullopt, 0, "abc");
  // The full digest has 64 digits, of which the first 32 remain. A known digest also catches
  // swapped digits, which the length and alphabet checks above would let through.
  EXPECT_EQ(abc.identity_hash(), "ba7816bf8f01cfea414140de5dae2223");

  // Renaming a stick without a UUID makes it a different drive.
  DiscoveredDrive renamed = stick;
  renamed.label = "BACKUP";
  EXPECT_NE(renamed.identity_hash(), stick.identity_hash());
  // A volume with a UUID keeps its identity across names and mount points.
  DiscoveredDrive moved = volume;
  moved.label = "Other";
  moved.mount_path = "/Volumes/Other 1";
  EXPECT_EQ(moved.identity_hash(), volume.identity_hash());
}

TEST(IdentityTest, ToModel) {
  DiscoveredDrive d = drive("Disk", "U", std::nullopt, 100);
  // drive() leaves these three fields at their defaults, so they are set here to show that
  // to_model copies them.
  d.mount_path = "/Volumes/Disk";
  d.free_bytes = 40;
  d.is_removable = true;
  db::Drive m = d.to_model();
  EXPECT_FALSE(m.id.has_value());
  EXPECT_EQ(m.identity_hash, d.identity_hash());
  EXPECT_EQ(m.label, "Disk");
  EXPECT_EQ(m.mount_path, "/Volumes/Disk");
  EXPECT_EQ(m.volume_uuid, "U");
  EXPECT_EQ(m.fs_type, std::nullopt);
  EXPECT_EQ(m.total_bytes, 100);
  EXPECT_EQ(m.free_bytes, 40);
  EXPECT_TRUE(m.is_removable);
  EXPECT_EQ(m.first_seen, "");
  EXPECT_EQ(m.last_seen, "");
  EXPECT_FALSE(m.last_scan_id.has_value());
}

TEST_F(DiscoveryTest, FolderRootIsIdentifiedByItsResolvedPath) {
  fs::create_directories(tmp_ / "Documents" / "sub");
  fs::create_directory_symlink(tmp_ / "Documents", tmp_ / "link");
  FakeVolumes v;
  // Gives the folder's volume a UUID, so the test shows that the path basis wins over it.
  v.uuid_by_prefix[tmp_.string()] = "VOLUME-UUID";
  v.default_space = {5000, 1234};

  auto d = describe_path((tmp_ / "Documents").string(), v);
  ASSERT_TRUE(d.has_value());
  std::string resolved = (tmp_ / "Documents").string();
  EXPECT_EQ(d->label, "Documents");
  EXPECT_EQ(d->fs_type, "folder");
  EXPECT_EQ(d->identity_basis, "path:" + resolved);
  EXPECT_EQ(d->mount_path, tmp_ / "Documents");
  EXPECT_FALSE(d->is_removable);
  EXPECT_EQ(d->total_bytes, 5000);
  EXPECT_EQ(d->free_bytes, 1234);
  // The identity is the folder's, not its volume's.
  EXPECT_EQ(d->identity_hash(),
            drive("", std::nullopt, std::nullopt, 0, "path:" + resolved).identity_hash());

  // Every spelling of the same folder gives the same identity.
  for (fs::path other : {tmp_ / "link", tmp_ / "Documents" / "sub" / "..",
                         fs::path(tmp_ / "Documents").concat("/")}) {
    auto o = describe_path(other.string(), v);
    ASSERT_TRUE(o.has_value()) << other;
    EXPECT_EQ(o->identity_hash(), d->identity_hash()) << other;
    EXPECT_EQ(o->label, "Documents") << other;
  }
}

TEST_F(DiscoveryTest, TildeExpandsToHome) {
  fs::create_directories(tmp_ / "Documents");
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", tmp_.c_str(), 1);
  FakeVolumes v;
  auto d = describe_path("~/Documents", v);
  // HOME is put back before the assertions, because a failed ASSERT leaves the test at once and
  // later tests would see the temporary value.
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->label, "Documents");
  EXPECT_EQ(d->identity_basis, "path:" + (tmp_ / "Documents").string());
}

TEST_F(DiscoveryTest, NotRegistrable) {
  std::ofstream(tmp_ / "file.txt") << "x";
  fs::create_directories(tmp_ / "dir");
  FakeVolumes v;
  EXPECT_FALSE(describe_path((tmp_ / "file.txt").string(), v).has_value());
  EXPECT_FALSE(describe_path((tmp_ / "missing").string(), v).has_value());
  v.default_space_ok = false;  // the volume cannot be queried
  EXPECT_FALSE(describe_path((tmp_ / "dir").string(), v).has_value());
}

TEST_F(DiscoveryTest, SubfolderOfAnExternalVolumeKeepsTheVolumeIdentity) {
  fs::path disk = tmp_ / "Volumes" / "Disk";
  fs::create_directories(disk / "Photos");
  FakeVolumes v;
  // describe_path resolves paths on disk, so the counterpart of /Volumes has to be a real folder
  // here.
  v.external_prefix = (tmp_ / "Volumes").string() + "/";
  v.uuid_by_prefix[disk.string()] = "DISK-UUID";

  auto photos = describe_path((disk / "Photos").string(), v);
  auto whole = describe_path(disk.string(), v);
  ASSERT_TRUE(photos && whole);
  EXPECT_EQ(photos->label, "Photos");
  EXPECT_EQ(whole->label, "Disk");
  EXPECT_FALSE(photos->fs_type.has_value());
  EXPECT_FALSE(photos->identity_basis.has_value());
  EXPECT_TRUE(photos->is_removable);
  EXPECT_EQ(photos->identity_text(), "uuid:DISK-UUID");
  // The UUID set for the disk also covers Photos below it, so both roots hash the same text
  // although their labels differ.
  EXPECT_EQ(photos->identity_hash(), whole->identity_hash());
}

TEST_F(DiscoveryTest, BootVolumeIsNotAFolderRoot) {
  FakeVolumes v;
  // The path / lies outside external_prefix and so is not removable; the explicit test for / in
  // describe_path keeps it from becoming a folder root. With no UUID set, the identity falls back
  // to the label, None and the default 1000 bytes.
  auto d = describe_path("/", v);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->label, "Macintosh HD");
  EXPECT_FALSE(d->fs_type.has_value());
  EXPECT_EQ(d->identity_text(), "fallback:Macintosh HD:None:1000");
}

TEST(DiscoverDrivesTest, OrderDeduplicationAndBootVolume) {
  FakeVolumes v;
  // These paths need not exist, since discover_drives does not resolve them. A is taken, B gets a
  // fallback identity, C repeats A's UUID and is dropped, D has no space and is left out, and E is
  // taken.
  v.roots = {"/Volumes/A", "/Volumes/B", "/Volumes/C", "/Volumes/D", "/Volumes/E"};
  v.uuid_by_prefix = {{"/Volumes/A", "UUID-1"},
                      {"/Volumes/C", "UUID-1"},  // the same volume mounted twice
                      {"/Volumes/D", "UUID-4"},
                      {"/Volumes/E", "UUID-5"},
                      {"/", "UUID-ROOT"}};
  v.space_by_path["/Volumes/B"] = {64, 10};  // no UUID: fallback identity
  v.no_space = {"/Volumes/D"};
  auto labels = [](const std::vector<DiscoveredDrive>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.label);
    return out;
  };
  auto with_boot = discover_drives(true, v);
  EXPECT_EQ(labels(with_boot), (std::vector<std::string>{"Macintosh HD", "A", "B", "E"}));
  EXPECT_EQ(with_boot[0].mount_path, "/");
  EXPECT_EQ(with_boot[1].mount_path, "/Volumes/A");
  EXPECT_EQ(with_boot[2].identity_text(), "fallback:B:None:64");
  EXPECT_TRUE(with_boot[1].is_removable);
  EXPECT_FALSE(with_boot[0].is_removable);

  auto without = discover_drives(false, v);
  EXPECT_EQ(labels(without), (std::vector<std::string>{"A", "B", "E"}));

  // A boot volume sharing an identity with a listed volume is not added again.
  v.uuid_by_prefix["/"] = "UUID-5";
  // E has already claimed UUID-5 when the boot volume is looked at, so the boot volume is dropped
  // and E keeps its place at the end.
  EXPECT_EQ(labels(discover_drives(true, v)), (std::vector<std::string>{"A", "B", "E"}));
}

}  // namespace
}  // namespace pilvar::inventory
