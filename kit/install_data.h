// The kit reader: unpacks the container into a temporary file it owns, reads
// the descriptions and the file table, and extracts single files on request.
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

  // Unpacks the kit into a temporary file and reads its tables. 0 on success;
  // 2 missing container, 13 damaged container or tables (also a container
  // that is no regular file, and any count, size or length that cannot fit
  // in the kit), 1013 no temporary file, else the
  // facade's code. On failure the file table is empty, the handle invalid, the
  // temporary file gone and m_tempPath empty; descriptions read so far stay.
  uint32_t open(const WideString& kitPath);
  // Extracts m_files[index] to target (created or overwritten and cut to
  // length, permissions of an existing target kept, whole-second time). 0 on
  // success; 13 when the kit ends inside the file's data; 87 for an index past
  // the table or a reader that is not open. A failed target stays partly written.
  uint32_t copy(uint64_t index, const WideString& target);

  std::vector<KitDescription, nuke::Allocator<KitDescription> > m_descriptions;
  std::vector<KitFileRecord, nuke::Allocator<KitFileRecord> > m_files;
  WideString m_tempPath;
  HANDLE m_handle;
  Compressor m_compressor;
  uint32_t m_bufferSize;
  uint8_t* m_buffer;
};

}  // namespace config

typedef config::InstallData<LZCompressor, FileSystem> KitReader;

#include "kit/install_data_impl.h"
