// The kit reader: reads the descriptions and the file table, and extracts
// single files on request. By default it unpacks the container into a
// temporary file it owns; the temporary file has no name (or loses it before
// anything is in it), so nothing of it outlives the process, however the
// process ends. With m_allowStream set before open(), a kit whose data lies
// in the order of its file table is not unpacked at all: open() inflates it
// only as far as the end of the table, and each file's bytes are inflated
// straight into the file extract() writes, in the table's order.
// Used by one thread at a time; copy() calls must never overlap.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/kit_records.h"
#include "kit/lz_compressor.h"
#include "platform/file_system.h"

namespace config {

template <class Compressor, class FS>
class InstallData {
 public:
  InstallData();
  ~InstallData();
  InstallData(const InstallData&) = delete;
  InstallData& operator=(const InstallData&) = delete;

  // Unpacks the kit into a temporary file without a name in the temporary
  // directory and reads its tables. 0 on success; kErrorFileNotFound missing container,
  // kErrorInvalidData damaged container or tables (also a container that is no regular file, and
  // any count, size or length that cannot fit in the kit), kErrorCantWrite no temporary file, else
  // the facade's code. On failure the file table is empty and the handle invalid; descriptions read
  // so far stay. m_tempPath stays empty: there is no name to delete.
  // m_containerHash gets the container's SHA-256 whenever it could be read
  // (also when open then fails). With `expected` (the digests of the file
  // beside the kit) a container that differs from any of them fails with kErrorDigestMismatch,
  // before its tables are read and whatever its
  // deflate data holds: a changed kit is told as such, not as damage.
  uint32_t open(const WideString& kitPath, const std::vector<Sha256Digest>* expected = nullptr);
  // Extracts m_files[index] to target, atomically: the bytes go to `temp` (a
  // name that must not exist, in target's directory), which gets the kit's
  // time (whole seconds) and `mode` (kModeOfNewFile: the mode of a new file)
  // and is then renamed over target. 0 on success, target replaced; else
  // target is untouched and temp gone: kErrorAlreadyExists temp exists, kErrorInvalidData the kit
  // ends inside the file's data, kErrorInvalidParameter an index past the table or a reader that is
  // not open, or the facade's code.
  uint32_t copy(uint64_t index, const WideString& target, const WideString& temp, uint32_t mode);
  // Writes the bytes of m_files[index] through `out` (a new file open for
  // writing, from its start) and gives it the kit's time; the caller closes
  // it. 0; kErrorInvalidData the kit ends inside the file's data; kErrorInvalidParameter an index
  // past the table or a reader that is not open; else the facade's code.
  uint32_t extract(uint64_t index, HANDLE out);
  // The bytes of m_files[index] into `into` (room for m_size bytes), as
  // extract() writes them, for a caller that writes the file elsewhere (and
  // gives it its time). 0; 13; 87; else the facade's code.
  uint32_t read(uint64_t index, uint8_t* into);
  // The same with a temporary name of its own, keeping the permission bits
  // of a file that stands at target.
  uint32_t copy(uint64_t index, const WideString& target);

  // Whether a kit is open to extract from (unpacked or streamed).
  bool isOpen() const { return m_handle != kInvalidHandle || m_streamed; }

  // Set before open(): the kit may be streamed. open() then takes the
  // container into memory with its SHA-256, compares that with `expected`
  // (kErrorDigestMismatch on a difference), and inflates only the descriptions and the file
  // table. Where the data of the files lies in the table's order, without
  // overlaps, nothing is unpacked (m_streamed); otherwise, and for a stream
  // only zlib can judge, the kit is unpacked as without it. With no digest
  // to vouch for the container, the rest of the stream is inflated once
  // without being written, so that a cut or damaged kit still fails open().
  // Extracting a file that lies before one already extracted unpacks the
  // kit from the container in memory first.
  bool m_allowStream = false;
  bool m_streamed = false;
  // Asked, where set, before the kit is unpacked into the temporary
  // directory: false makes open() fail with kErrorDiskFull and set
  // m_noRoomForUnpacked, before anything is written.
  bool (*m_roomForUnpacked)(uint32_t kitSize) = nullptr;
  bool m_noRoomForUnpacked = false;
  // After an open that failed because the kit's file could not be opened or
  // read: that call's failure, with its reason and the kit's path (the kit
  // is then not known to be damaged); none otherwise.
  Failure m_readFailure;

  uint32_t openUnpacked(const WideString& kitPath, const std::vector<Sha256Digest>* expected);
  uint32_t openStreamed(const WideString& kitPath, const std::vector<Sha256Digest>* expected);
  template <class Cursor>
  uint32_t readTables(Cursor& cursor);
  uint32_t streamOut(const KitFileRecord& file, HANDLE out);
  uint32_t unpackFromStream();

  std::unique_ptr<KitStream> m_stream;
  std::vector<KitDescription, nuke::Allocator<KitDescription> > m_descriptions;
  std::vector<KitFileRecord, nuke::Allocator<KitFileRecord> > m_files;
  ContainerHash m_containerHash;
  WideString m_tempPath;
  HANDLE m_handle;
  Compressor m_compressor;
  uint32_t m_bufferSize;
  uint8_t* m_buffer;
};

}  // namespace config

typedef config::InstallData<LZCompressor, FileSystem> KitReader;

#include "kit/install_data_impl.h"
