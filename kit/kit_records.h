// In-memory records of a kit: one description per language, one record per file.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/file_system.h"

struct KitDescription {
  WideString m_language;
  WideString m_product;
  WideString m_vendor;
  WideString m_document;
};

struct KitFileRecord {
  WideString m_name;
  _FILETIME m_lastWriteTime;
  uint32_t m_offset;  // absolute position in the unpacked kit once open() succeeded
  uint32_t m_size;
};
