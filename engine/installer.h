// One installation run: copies the kit's files into the template directory
// under a rollback journal, publishing progress and outcome through the
// shared state. Runs on the worker thread.
#pragma once

#include <cstdint>

#include "engine/install_process_data.h"
#include "platform/file_system.h"
#include "rollback/rollback.h"

class Installer {
 public:
  // 0 on success, the failure's code, or 1223 after a cancel.
  uint32_t run(InstallProcessData* processData);
  // True when the file at path is missing or strictly older than kitTime.
  bool compareFiles(const WideString& path, const _FILETIME& kitTime);
  uint32_t stopOnError(uint32_t code, uint64_t progress);

 private:
  Rollback m_rollback;
  InstallProcessData* m_processData = nullptr;
};
