/*
 * Turns a host folder into an ext volume and gives the tests both raw and parsed access to it. The
 * usual path starts in a Scratch folder, which MakeHostTree fills and MakeImage hands to mkfs;
 * Debugfs or Patch may then alter the image before OpenImage puts the reader on it. ReadHostTree
 * walks the same host folder to give the entries a listing is compared with. The functions share
 * no state but the files on disk, so the folder has to be filled before the image is made.
 */
#include "tests/ext/ExtFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/Child.h"

namespace exttest {
namespace fs = std::filesystem;

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qm-ext-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp writes the final name over the X's, hence the writable, NUL-terminated copy. On
  // failure path_ stays empty, which callers test through Path() and the destructor takes as
  // nothing to remove.
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

Tree ReadHostTree(const std::string& root) {
  Tree tree;
  // Creates the root's key, so an empty folder still gives one directory with no entries.
  tree[""];
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    const std::string dir = rel.parent_path().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Expected e;
    if (S_ISDIR(st.st_mode)) {
      e.kind = ext::Kind::kDirectory;
      // Gives the directory a key of its own even when nothing is in it; its entry in the parent
      // is added below. For docs/nested that makes tree["docs/nested"] and then
      // tree["docs"]["nested"].
      tree[rel.string()];
    } else if (S_ISREG(st.st_mode)) {
      e.kind = ext::Kind::kFile;
      e.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = ext::Kind::kSymlink;
      e.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISCHR(st.st_mode)) {
      e.kind = ext::Kind::kCharDevice;
    } else if (S_ISBLK(st.st_mode)) {
      e.kind = ext::Kind::kBlockDevice;
    } else if (S_ISFIFO(st.st_mode)) {
      e.kind = ext::Kind::kFifo;
    } else if (S_ISSOCK(st.st_mode)) {
      e.kind = ext::Kind::kSocket;
    }
    tree[dir][rel.filename().string()] = e;
  }
  return tree;
}

std::vector<std::uint8_t> PatternBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // A xorshift generator, which would stay at zero forever if started there; the added 1 makes
  // seed 0 start from 1. The same n and seed give the same bytes, so tests recompute the content
  // instead of storing it.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

namespace {

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

void MakeHostTree(const std::string& root, const TreeOptions& options) {
  WriteText(root + "/hello.txt", "Hello, ext!\n");
  WriteText(root + "/small.txt", "twenty bytes inline\n");
  WriteText(root + "/empty", "");
  WriteFile(root + "/big.bin", PatternBytes(3 * 1024 * 1024 + 123, 7));
  fs::create_directories(root + "/docs/nested/deep");
  WriteText(root + "/docs/nested/deep/leaf.txt", "at the bottom\n");
  WriteFile(root + "/docs/block.bin", PatternBytes(70000, 3));
  ::link((root + "/hello.txt").c_str(), (root + "/docs/hello-link.txt").c_str());
  ::symlink("hello.txt", (root + "/fast-link").c_str());
  ::symlink((std::string(150, 'd') + "/" + std::string(60, 'e') + "/target").c_str(), (root + "/slow-link").c_str());
  ::symlink("docs/nested", (root + "/dir-link").c_str());
  ::mkfifo((root + "/fifo").c_str(), 0644);
  // Making a device node needs privilege, so the entry exists only in runs as root; ReadHostTree
  // sees whichever case applies.
  if (::geteuid() == 0) ::mknod((root + "/null-device").c_str(), S_IFCHR | 0644, makedev(1, 3));
  fs::create_directories(root + "/Документы");
  WriteText(root + "/Документы/Привет мир.txt", "Привет\n");
  // 251 letters and the four of ".txt" make 255 bytes, the longest name an ext directory entry can
  // hold.
  WriteText(root + "/" + std::string(251, 'n') + ".txt", "long name\n");
  // Names are bytes: one that is no UTF-8, one with a control character.
  WriteText(root + "/bad-\xFF-name.txt", "bytes\n");
  WriteText(root + "/tab\there", "tab\n");
  fs::create_directories(root + "/empty-dir");
  fs::create_directories(root + "/many");
  for (std::size_t i = 0; i < options.manyFiles; ++i)
    WriteText(root + "/many/file-number-" + std::to_string(i) + ".txt", std::to_string(i));
  if (options.sparseBeyond4GiB) {
    const int fd = ::open((root + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      // The tail starts above 4 GiB, so its offset does not fit in 32 bits. It ends well before 5
      // GiB, and ftruncate extends the file from there, leaving one hole between the two writes
      // and another at the end.
      const std::vector<std::uint8_t> head = PatternBytes(8192, 11);
      const std::vector<std::uint8_t> tail = PatternBytes(5000, 12);
      (void)!::pwrite(fd, head.data(), head.size(), 0);
      (void)!::pwrite(fd, tail.data(), tail.size(), (std::int64_t{9} << 29) + 4096);  // 4.5 GiB + 4 KiB
      (void)!::ftruncate(fd, std::int64_t{5} << 30);
      ::close(fd);
    }
  }
}

bool MakeImage(const std::string& path, std::uint64_t bytes, const std::vector<std::string>& mkfs,
               const std::string& folder, std::string* log) {
  if (testsupport::FindTool(mkfs.at(0)).empty()) {
    if (log != nullptr) *log = mkfs[0] + " is missing";
    return false;
  }
  {
    // Empties an earlier image at this path, and closes the file before truncate gives it its full
    // size as a hole.
    std::ofstream create(path, std::ios::binary | std::ios::trunc);
  }
  if (::truncate(path.c_str(), static_cast<off_t>(bytes)) != 0) return false;
  std::vector<std::string> argv = mkfs;
  // No size is passed, so mkfs takes the volume's size from the file's length. -F is there because
  // the target is a regular file, not a block device; the path has to come last.
  argv.insert(argv.end(), {"-q", "-F", "-E", "root_owner=0:0"});
  if (!folder.empty()) argv.insert(argv.end(), {"-d", folder});
  argv.push_back(path);
  testsupport::ChildOptions options;
  options.env = {"MKE2FS_DEVICE_SECTSIZE", "E2FSPROGS_FAKE_TIME"};
  options.seconds = 300;
  const testsupport::ChildResult r = testsupport::RunProgram(argv, options);
  // Filled after a successful run too, not just a failed one.
  if (log != nullptr) *log = r.how + "\n" + r.out + r.err;
  return r.Ok();
}

bool Debugfs(const std::string& image, const std::vector<std::string>& requests, std::string* out, bool write) {
  // debugfs takes one -R only: one run per request.
  std::string all;
  for (const std::string& r : requests) {
    std::vector<std::string> one = {"debugfs"};
    if (write) one.push_back("-w");
    one.insert(one.end(), {"-R", r, image});
    testsupport::ChildOptions options;
    options.seconds = 120;
    const testsupport::ChildResult res = testsupport::RunProgram(one, options);
    // The first failing run ends the loop: later requests are not tried, changes by earlier ones
    // stay in the image, and *out is left as it was.
    if (!res.Ok()) return false;
    // Standard output goes first because debugfs prints its version banner on stderr; a test that
    // takes the first number in the text as a block number relies on this.
    all += res.out + res.err;
  }
  if (out != nullptr) *out = all;
  return true;
}

Opened OpenImage(const std::string& path, ext::Error* error, std::uint64_t offset, std::uint64_t length,
                 std::uint32_t sectorBytes) {
  Opened o;
  std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(path.c_str());
  if (!source) {
    if (error != nullptr) error->text = "cannot open " + path;
    return o;
  }
  // Zero means up to the end of the file: offset 1 MiB in a 49 MiB file gives 48 MiB. The
  // subtraction is unsigned, so offset must not exceed the file's size.
  if (length == 0) length = source->Size() - offset;
  o.device = std::make_unique<platform::SectorDevice>(source, offset, length, sectorBytes);
  // The volume gets a bare pointer to the device, which Opened owns. Opened declares the device
  // first, so the volume is destroyed before it.
  o.volume = ext::Volume::Open(o.device.get(), sectorBytes, length, error);
  return o;
}

bool Patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  // Opened without O_CREAT or O_TRUNC: a missing file is a failure, and the bytes around the patch
  // stay as they are.
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  // Near the end of the file the result is shorter than n: asking 64 MiB of a 51 MiB image gives
  // 51 MiB. A failed read gives an empty vector, as a failed open does.
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

}  // namespace exttest
