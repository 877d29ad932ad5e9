// Test NTFS volumes, made at test time with the ntfs-3g tools (mkntfs, ntfscp,
// ntfstruncate, ntfsinfo) and, for what those tools cannot do (directories,
// attribute bits, DOS aliases), libntfs-3g mounted read-write on the test
// image file itself. Only test images are ever written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ntfsfix {

// True when mkntfs, ntfscp, ntfstruncate and ntfsinfo are all installed.
bool HaveTools();
// Runs a program (argv, with the text as its input); true when it exits with
// 0. A failure is told on stderr with the program's own messages.
bool Runs(const std::vector<std::string>& argv, const std::string& input = {});

// A new directory under the temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A volume file of bytes formatted by mkntfs (quick, forced, quiet).
bool MakeVolume(const std::string& file, std::uint64_t bytes, unsigned clusterSize = 4096);
// ntfscp: copies a local file to dest (a path with "/" inside the volume).
bool Copy(const std::string& volume, const std::string& localFile, const std::string& dest);
// ntfstruncate: sets the length of the unnamed data of an MFT record; the
// added range is a hole.
bool Truncate(const std::string& volume, std::int64_t record, std::uint64_t size);
// "Free Clusters" and "Cluster Size" as ntfsinfo -m reports them.
struct InfoFigures {
  std::uint64_t freeClusters = 0;
  std::uint64_t clusterSize = 0;
  std::uint64_t volumeClusters = 0;
};
std::optional<InfoFigures> Info(const std::string& volume);

// libntfs-3g mounted read-write on a test volume file.
class Writer {
 public:
  explicit Writer(const std::string& volume);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool Ok() const { return vol_ != nullptr; }
  // Paths use "/" and are relative to the root; the parent must exist.
  bool Mkdir(const std::string& path);
  bool CreateFile(const std::string& path);
  // Replaces the Windows attribute bits of the file's standard information.
  bool SetAttributes(const std::string& path, std::uint32_t attributes);
  // Gives the file's long name a DOS alias (the long name becomes a Win32 name).
  bool SetDosName(const std::string& path, const std::string& dosName);
  // Deletes a file as the driver does (its record
  // marked not in use, its clusters freed).
  bool Remove(const std::string& path);
  // The MFT record number, or -1.
  std::int64_t Record(const std::string& path);
  // The length of the file's unnamed data as truncate(2) sets it through
  // the driver: what it adds is a sparse run.
  bool SetLength(const std::string& path, std::uint64_t size);
  // Writes bytes into the file's unnamed data at offset, as write(2)
  // through the driver does (into a sparse run: clusters for them alone).
  bool WriteAt(const std::string& path, std::uint64_t offset, const std::string& bytes);
  // Lets files created in a folder marked compressed (attribute 0x800) be
  // compressed, as the driver's "compression" option does.
  void AllowCompression();

 private:
  bool Create(const std::string& path, unsigned mode);
  void* vol_ = nullptr;
};

}  // namespace ntfsfix
