// The kit reader: unpacks the container into a temporary file it owns, reads
// the descriptions and the file table, and extracts single files on request.
// The temporary file has no name (or loses it before anything is in it), so
// nothing of it outlives the process, however the process ends.
// Used by one thread at a time; copy() calls must never overlap.
#pragma once

#include <cstdint>
#include <cstring>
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
  // directory and reads its tables. 0 on success; 2 missing container, 13
  // damaged container or tables (also a container that is no regular file,
  // and any count, size or length that cannot fit in the kit), 1013 no
  // temporary file, else the facade's code. On
  // failure the file table is empty and the handle invalid; descriptions read
  // so far stay. m_tempPath stays empty: there is no name to delete.
  // m_containerHash gets the container's SHA-256 whenever it could be read
  // (also when open then fails). With `expected` (the digests of the file
  // beside the kit) a container that differs from any of them fails with 23
  // (kErrorDigestMismatch), before its tables are read and whatever its
  // deflate data holds: a changed kit is told as such, not as damage.
  uint32_t open(const WideString& kitPath, const std::vector<Sha256Digest>* expected = nullptr);
  // Extracts m_files[index] to target, atomically: the bytes go to `temp` (a
  // name that must not exist, in target's directory), which gets the kit's
  // time (whole seconds) and `mode` (kModeOfNewFile: the mode of a new file)
  // and is then renamed over target. 0 on success, target replaced; else
  // target is untouched and temp gone: 183 temp exists, 13 the kit ends
  // inside the file's data, 87 an index past the table or a reader that is
  // not open, or the facade's code.
  uint32_t copy(uint64_t index, const WideString& target, const WideString& temp,
                uint32_t mode);
  // Writes the bytes of m_files[index] through `out` (a new file open for
  // writing, from its start) and gives it the kit's time; the caller closes
  // it. 0; 13 the kit ends inside the file's data; 87 an index past the
  // table or a reader that is not open; else the facade's code.
  uint32_t extract(uint64_t index, HANDLE out);
  // The same with a temporary name of its own, keeping the permission bits
  // of a file that stands at target.
  uint32_t copy(uint64_t index, const WideString& target);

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
