// Kits written field by field, compressed with zlib's raw deflate. Shares no
// code with the kit reader on purpose, so the two can check each other.
#include "kit/kit_writer.h"

#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/temp_names.h"

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      throw std::runtime_error("invalid UTF-8");
    }
    if (i + len > text.size()) throw std::runtime_error("invalid UTF-8");
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) throw std::runtime_error("invalid UTF-8");
      cp = cp << 6 | (d & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::runtime_error("invalid UTF-8");
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      throw std::runtime_error("invalid UTF-16");
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

uint64_t kit_filetime(int64_t seconds, uint32_t hundredNs) {
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL + hundredNs;
}

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

void put_str16(std::string& out, const std::u16string& units) {
  put_u32(out, static_cast<uint32_t>(units.size()));
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

void put_str(std::string& out, const std::string& utf8) { put_str16(out, utf8_to_utf16(utf8)); }

namespace {

std::string sized_record(const std::string& body) {
  std::string record;
  put_u32(record, static_cast<uint32_t>(body.size() + 4));
  return record + body;
}

}  // namespace

std::string description_record(const KitDesc& desc, const std::string& extra) {
  std::string body;
  put_str(body, desc.language);
  put_str(body, desc.product);
  put_str(body, desc.vendor);
  put_str(body, desc.document);
  return sized_record(body + extra);
}

std::string file_record(const std::string& name, uint64_t filetime, uint32_t offset, uint32_t size,
                        const std::string& extra) {
  std::string body;
  put_str(body, name);
  put_u32(body, static_cast<uint32_t>(filetime));
  put_u32(body, static_cast<uint32_t>(filetime >> 32));
  put_u32(body, offset);
  put_u32(body, size);
  return sized_record(body + extra);
}

std::string build_unpacked_kit(const std::vector<KitDesc>& descs, const std::vector<KitFile>& files,
                               bool shortLayout) {
  std::string out;
  if (shortLayout) {
    KitDesc first = descs.empty() ? KitDesc() : descs.front();
    put_u32(out, 0);
    put_str(out, first.product);
    put_str(out, first.vendor);
    put_str(out, first.document);
  } else {
    put_u32(out, 1);
    put_u32(out, static_cast<uint32_t>(descs.size()));
    for (const KitDesc& d : descs) out += description_record(d);
  }

  put_u32(out, static_cast<uint32_t>(files.size()));
  uint64_t offset = 0;
  for (const KitFile& f : files) {
    out += file_record(f.name, kit_filetime(f.mtime, f.mtime100ns), static_cast<uint32_t>(offset),
                       static_cast<uint32_t>(f.data.size()));
    offset += f.data.size();
  }
  // Offsets and positions in a kit are 32-bit.
  if (offset + out.size() > 0xFFFFFFFFULL) {
    throw std::runtime_error("kit too large: the unpacked kit must stay below 4 GiB");
  }
  for (const KitFile& f : files) out += f.data;
  return out;
}

std::string deflate_raw(const std::string& data, int level) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  const size_t kChunk = 65536;
  char buffer[kChunk];
  size_t pos = 0;
  int ret;
  do {
    // zlib's counts are 32-bit: feed at most 1 GiB per call.
    size_t feed = data.size() - pos;
    if (feed > (1u << 30)) feed = 1u << 30;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(feed);
    int flush = pos + feed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = kChunk;
      ret = deflate(&zs, flush);
      if (ret == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        throw std::runtime_error("deflate failed");
      }
      out.append(buffer, kChunk - zs.avail_out);
    } while (zs.avail_out == 0);
    pos += feed;
  } while (ret != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

void write_container(const std::string& path, const std::string& container) {
  // A fresh sibling, so an existing kit is replaced only by a complete one;
  // it gets the permissions a plainly created file would get.
  std::string temp;
  int fd = create_unique_file(path + ".", 0666, temp);
  if (fd < 0)
    throw std::runtime_error("cannot create a file beside " + path + ": " + strerror(errno));
  size_t done = 0;
  int err = 0;
  while (done < container.size()) {
    ssize_t n = write(fd, container.data() + done, container.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + strerror(err));
  }
}

void write_kit(const std::string& path, const std::vector<KitDesc>& descs,
               const std::vector<KitFile>& files, bool shortLayout) {
  write_container(path, deflate_raw(build_unpacked_kit(descs, files, shortLayout)));
}
