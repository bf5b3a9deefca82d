// The kit writer: the unpacked kit's bytes, its raw deflate container (built
// in memory, or streamed from the files on disk), and the low-level pieces
// (numbers, strings, records) for kits that are damaged on purpose. `vornkit pack` writes kits with
// it and the test suites build theirs with it, so both make the same bytes. Texts are UTF-8 here
// and become UTF-16LE in the kit without the process locale. The writes to disk answer a
// KitWriteError; the pieces built in memory cannot fail. Reading kits is the
// kit reader's (kit/install_data.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One kit description (list layout: one record each; short layout: the first
// one's product, vendor and document, the language is then always "en").
struct KitDesc {
  std::string language;
  std::string product;
  std::string vendor;
  std::string document;
};

// One file of a kit. `name` is relative with "/" (or "\") separators; `mtime`
// is Unix time in seconds, `mtime100ns` an extra fraction of a second in
// 100-nanosecond units (0..9999999) for kits made by tools that keep it.
struct KitFile {
  std::string name;
  std::string data;
  int64_t mtime = 0;
  uint32_t mtime100ns = 0;
};

// Why a kit could not be written, in the words vornkit prints ("cannot write
// PATH: REASON", ...); an empty message: it was written.
struct KitWriteError {
  std::string message;
  bool failed() const { return !message.empty(); }
};

// True when text is UTF-8 (no overlong form, no surrogate, nothing past
// U+10FFFF).
bool is_utf8(const std::string& text);
// UTF-8 <-> UTF-16 without the locale. What is not UTF-8 (each byte that
// starts a bad sequence), or a lone surrogate, becomes U+FFFD: check with
// is_utf8 first where the text comes from outside.
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);

// The FILETIME count (100 ns since 1601-01-01 UTC) of a KitFile's time.
uint64_t kit_filetime(int64_t seconds, uint32_t hundredNs = 0);

// Low-level pieces, appended to `out`.
void put_u32(std::string& out, uint32_t value);
void put_str(std::string& out, const std::string& utf8);        // count + UTF-16LE units
void put_str16(std::string& out, const std::u16string& units);  // the same from units
// A description record; `extra` is appended inside the record (its size counts it).
std::string description_record(const KitDesc& desc, const std::string& extra = "");
// A file record with the given relative data offset and size.
std::string file_record(const std::string& name, uint64_t filetime, uint32_t offset, uint32_t size,
                        const std::string& extra = "");

// The unpacked kit: the files keep the order given, their data follows each
// other in that order in the data area. shortLayout: layout flag 0 and the first
// description's three texts (empty without a description); otherwise flag 1 and
// one record per description. Same input, same bytes. The kit must stay below
// 4 GiB (write_kit checks it).
std::string build_unpacked_kit(const std::vector<KitDesc>& descs, const std::vector<KitFile>& files,
                               bool shortLayout = false);

// Raw deflate (no header, no trailer) at the given level; deterministic.
std::string deflate_raw(const std::string& data, int level = 9);

// Writes `container` to `path`, replacing it only once the whole container is
// written (a temporary sibling renamed over it); on a failure the path is as
// it was and no temporary is left.
KitWriteError write_container(const std::string& path, const std::string& container);

// write_container(path, deflate_raw(build_unpacked_kit(descs, files, shortLayout))),
// refused without writing for a kit of 4 GiB or more.
KitWriteError write_kit(const std::string& path, const std::vector<KitDesc>& descs,
                        const std::vector<KitFile>& files, bool shortLayout = false);

// One file of a kit still on disk: its data is read from `source` when the
// kit is written, and must then have `size` bytes.
struct KitFileSource {
  std::string name;
  std::string source;
  int64_t mtime = 0;
  uint64_t size = 0;
};

// The kit of build_unpacked_kit for these files (same bytes for the same
// data), written to `path` the way write_container writes, without holding
// the files or the kit in memory: each file is read once, in pieces,
// deflated (level 9) as it goes. A file whose size is not the one given
// fails the whole kit, and nothing is left behind; so does a kit of 4 GiB or
// more, before anything is written.
KitWriteError pack_kit(const std::string& path, const std::vector<KitDesc>& descs,
                       const std::vector<KitFileSource>& files, bool shortLayout = false);
