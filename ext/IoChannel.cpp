#include "ext/IoChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

extern "C" {
#include <ext2fs/ext2_err.h>
}

namespace ext {
namespace {

thread_local PendingDevice g_pending;

// The most bytes one device read asks for; a longer range is read in pieces.
constexpr std::uint64_t kMaxDeviceRead = 1u << 24;

struct Channel {
  PendingDevice dev;
  std::vector<std::uint8_t> bounce;  // whole sectors around an unaligned range
};

Channel* ChannelOf(io_channel ch) { return static_cast<Channel*>(ch->private_data); }

// Reads count bytes at byte offset of the device, which must be whole
// sectors at a sector boundary; false on a failed seek or read.
bool ReadAligned(Channel* c, std::uint64_t offset, std::uint8_t* into, std::uint64_t count) {
  // Bound: count bytes in pieces of kMaxDeviceRead.
  while (count > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min(count, kMaxDeviceRead));
    std::uint32_t delivered = 0;
    if (!c->dev.device->Seek(offset) || !c->dev.device->Read(into, piece, &delivered) || delivered != piece)
      return false;
    offset += piece;
    into += piece;
    count -= piece;
  }
  return true;
}

// Reads count bytes at byte offset of the volume; bytes past the volume's
// end are refused, as a short read.
errcode_t ReadBytes(Channel* c, std::uint64_t offset, void* data, std::uint64_t count) {
  if (count == 0) return 0;
  if (offset > c->dev.length || count > c->dev.length - offset) return EXT2_ET_SHORT_READ;
  const std::uint64_t sector = c->dev.sectorBytes;
  const std::uint64_t first = offset / sector * sector;
  const std::uint64_t end = (offset + count + sector - 1) / sector * sector;
  auto* out = static_cast<std::uint8_t*>(data);
  if (first == offset && end == offset + count) return ReadAligned(c, offset, out, count) ? 0 : EXT2_ET_SHORT_READ;
  // Unaligned: the whole sectors around the range, read in pieces of at most
  // kMaxDeviceRead bytes into the bounce buffer.
  // Bound: the range's sectors, a piece at a time.
  std::uint64_t at = first;
  while (at < end) {
    const std::uint64_t piece = std::min(end - at, kMaxDeviceRead);
    try {
      c->bounce.resize(static_cast<std::size_t>(piece));
    } catch (const std::bad_alloc&) {
      return EXT2_ET_NO_MEMORY;
    }
    if (!ReadAligned(c, at, c->bounce.data(), piece)) return EXT2_ET_SHORT_READ;
    const std::uint64_t from = std::max(at, offset);
    const std::uint64_t to = std::min(at + piece, offset + count);
    std::memcpy(out + (from - offset), c->bounce.data() + (from - at), static_cast<std::size_t>(to - from));
    at += piece;
  }
  return 0;
}

errcode_t Open(const char* name, int flags, io_channel* channel) {
  if (g_pending.device == nullptr || name == nullptr) return EXT2_ET_BAD_DEVICE_NAME;
  if ((flags & IO_FLAG_RW) != 0) return EROFS;  // the volume is only ever read
  io_channel ch = nullptr;
  errcode_t err = ext2fs_get_memzero(sizeof(struct struct_io_channel), &ch);
  if (err != 0) return err;
  auto* c = new (std::nothrow) Channel;
  if (c == nullptr) {
    ext2fs_free_mem(&ch);
    return EXT2_ET_NO_MEMORY;
  }
  err = ext2fs_get_mem(std::strlen(name) + 1, &ch->name);
  if (err != 0) {
    delete c;
    ext2fs_free_mem(&ch);
    return err;
  }
  std::strcpy(ch->name, name);
  c->dev = g_pending;
  g_pending = PendingDevice{};
  ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  ch->manager = DeviceManager();
  ch->block_size = 1024;
  ch->private_data = c;
  ch->refcount = 1;
  *channel = ch;
  return 0;
}

errcode_t Close(io_channel ch) {
  if (--ch->refcount > 0) return 0;
  delete ChannelOf(ch);
  ext2fs_free_mem(&ch->name);
  ext2fs_free_mem(&ch);
  return 0;
}

errcode_t SetBlockSize(io_channel ch, int size) {
  if (size <= 0) return EXT2_ET_INVALID_ARGUMENT;
  ch->block_size = size;
  return 0;
}

// count > 0: that many blocks; count < 0: -count bytes.
errcode_t ReadBlocks64(io_channel ch, unsigned long long block, int count, void* data) {
  const std::uint64_t size = static_cast<std::uint64_t>(ch->block_size);
  const std::uint64_t bytes = count < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(count))
                                        : static_cast<std::uint64_t>(count) * size;
  if (block > std::numeric_limits<std::uint64_t>::max() / size) return EXT2_ET_SHORT_READ;
  return ReadBytes(ChannelOf(ch), block * size, data, bytes);
}

errcode_t ReadBlocks(io_channel ch, unsigned long block, int count, void* data) {
  return ReadBlocks64(ch, block, count, data);
}

errcode_t WriteBlocks(io_channel, unsigned long, int, const void*) { return EROFS; }
errcode_t WriteBlocks64(io_channel, unsigned long long, int, const void*) { return EROFS; }
errcode_t WriteByte(io_channel, unsigned long, int, const void*) { return EROFS; }
errcode_t Flush(io_channel) { return 0; }  // nothing is ever written
errcode_t SetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }
errcode_t Discard(io_channel, unsigned long long, unsigned long long) { return EROFS; }
errcode_t ZeroOut(io_channel, unsigned long long, unsigned long long) { return EROFS; }
errcode_t ReadAhead(io_channel, unsigned long long, unsigned long long) { return 0; }

struct struct_io_manager g_manager = [] {
  struct struct_io_manager m {};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "quillmoor read-only device";
  m.open = Open;
  m.close = Close;
  m.set_blksize = SetBlockSize;
  m.read_blk = ReadBlocks;
  m.write_blk = WriteBlocks;
  m.flush = Flush;
  m.write_byte = WriteByte;
  m.set_option = SetOption;
  m.read_blk64 = ReadBlocks64;
  m.write_blk64 = WriteBlocks64;
  m.discard = Discard;
  m.cache_readahead = ReadAhead;
  m.zeroout = ZeroOut;
  return m;
}();

}  // namespace

void SetPendingDevice(const PendingDevice& pending) { g_pending = pending; }

io_manager DeviceManager() { return &g_manager; }

}  // namespace ext
