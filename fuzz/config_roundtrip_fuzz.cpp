// Fuzzes what an installation does to the launcher file: read it, put a new
// template directory list in, write it back. Checked against an oracle that
// works on the file's bytes alone:
//   1. every line whose key is not ours comes back byte for byte, in order
//      (invalid UTF-8, NUL, CR, blank lines, a last line without line feed);
//   2. our lines are one "ConfigurationTemplatesLocation=value" line per
//      value, where our first line stood, or at the end;
//   3. the same holds in place: when the file has a second name (the first
//      input byte says), both names show the result and the file stays one;
//   4. nothing is left beside the file.
// Then the same file through the streamed rewrite the installation uses
// (replace_config_values), where ours are the lines whose key is spelled
// byte for byte as the launcher spells it (a case variant is another
// program's line and stays): 1, 3 and 4 as above, our lines written with
// that spelling, and a second rewrite with the same list touches nothing.
// The first input byte picks the case; the rest is the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher_config/config_file.h"

namespace {

const char kOurs[] = "configurationtemplateslocation";

// True when the line's key reads as ours: the part before the first "=",
// decoded as the reader decodes it (bytes that do not decode and NUL bytes
// dropped), equal to our key with ASCII letters folded.
bool is_our_line(const std::string& line) {
  const std::string key = line.substr(0, line.find('='));
  std::string kept;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  for (size_t i = 0; i < key.size();) {
    uint32_t c;
    size_t n = decode_multibyte_char(key.data() + i, key.size() - i, &c, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      memset(&state, 0, sizeof state);
      if (n == static_cast<size_t>(-2)) break;  // cut short at the end: dropped
      ++i;
      continue;
    }
    if (n == 1 && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (n == 1) {
      kept.push_back(static_cast<char>(c));
    } else {
      kept.append(key, i, n);
    }
    i += n;
  }
  return kept == kOurs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  static const bool s_noSync = (set_config_file_sync(false), true);
  (void)s_noSync;
  if (size == 0) return 0;
  const bool twoNames = data[0] & 1;
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = dir.path + "/vornstart.cfg";
  const std::string other = dir.path + "/other.cfg";
  unlink(other.c_str());
  write_whole(path, content);
  if (twoNames) FUZZ_CHECK(link(path.c_str(), other.c_str()) == 0);

  ConfigFile config;
  read_config_file(widen_lib(path), config);
  FUZZ_CHECK(config.complete());
  WideStringList list;
  list.push_back(u"/new/V\u00F6rn \xD83D\xDE00");
  list.push_back(u"/second");
  config.setValues(u"ConfigurationTemplatesLocation", list);
  if (const uint32_t code = write_config_file(widen_lib(path), config)) {
    fprintf(stderr, "write_config_file failed with %u\n", code);
    abort();
  }

  // The oracle: the file's lines with ours replaced.
  const std::string ours =
      "ConfigurationTemplatesLocation=/new/V\xC3\xB6rn \xF0\x9F\x98\x80\n"
      "ConfigurationTemplatesLocation=/second\n";
  std::vector<std::string> lines;
  std::vector<bool> terminated;
  for (size_t begin = 0; begin < content.size();) {
    size_t feed = content.find('\n', begin);
    lines.push_back(content.substr(begin, feed == std::string::npos ? std::string::npos
                                                                     : feed - begin));
    terminated.push_back(feed != std::string::npos);
    begin = feed == std::string::npos ? content.size() : feed + 1;
  }
  std::string want;
  bool placed = false;
  size_t mark = 0;  // where our lines go in want
  bool open = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The reader's key for the template list spells ours; its spelling is
    // taken from the file, so compare the values' lines without the key.
    if (is_our_line(lines[i])) {
      if (placed) continue;
      placed = true;
      if (open) want += '\n';
      open = false;
      mark = want.size();
      continue;
    }
    if (open) want += '\n';
    want += lines[i];
    if (terminated[i]) want += '\n';
    open = !terminated[i];
  }
  if (!placed) {
    if (open) want += '\n';
    want += ours;
  }
  std::string got = read_whole(path);
  // Our key keeps the spelling of its first line in the file: compare with
  // that spelling put into the expected lines.
  if (placed) {
    const std::string key = got.substr(mark, got.find('=', mark) - mark);
    FUZZ_CHECK(is_our_line(key));
    std::string mine;
    for (const char* value : {"/new/V\xC3\xB6rn \xF0\x9F\x98\x80", "/second"})
      mine += key + "=" + value + "\n";
    want.insert(mark, mine);
  }
  if (got != want) {
    fprintf(stderr, "written:  %zu bytes\nexpected: %zu bytes\n", got.size(), want.size());
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
      if (got[i] != want[i]) {
        fprintf(stderr, "first difference at byte %zu\n", i);
        break;
      }
    }
    abort();
  }
  if (twoNames) {
    FUZZ_CHECK(read_whole(other) == got);
    struct stat a, b;
    FUZZ_CHECK(stat(path.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0);
    FUZZ_CHECK(a.st_ino == b.st_ino);
  }

  std::set<std::string> names = list_dir(dir.path);
  names.erase("tmp");
  names.erase("vornstart.cfg");
  names.erase("other.cfg");
  for (const std::string& n : names) fprintf(stderr, "left beside the file: %s\n", n.c_str());
  FUZZ_CHECK(names.empty());

  // The streamed rewrite, on the same bytes (both names see them again).
  write_whole(path, content);
  std::string wantStream;
  bool streamPlaced = false;
  open = false;
  const std::string spelled = "ConfigurationTemplatesLocation";
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool mine = line == spelled || line.compare(0, spelled.size() + 1, spelled + "=") == 0;
    if (mine) {
      if (streamPlaced) continue;
      streamPlaced = true;
      if (open) wantStream += '\n';
      open = false;
      wantStream += ours;
      continue;
    }
    if (open) wantStream += '\n';
    wantStream += line;
    if (terminated[i]) wantStream += '\n';
    open = !terminated[i];
  }
  if (!streamPlaced) {
    if (open) wantStream += '\n';
    wantStream += ours;
  }
  bool changed = false;
  ConfigWriteFailure why;
  FUZZ_CHECK(replace_config_values(widen_lib(path), kConfigFileFieldTemplatesLocation, list,
                                   &changed, &why) == 0);
  got = read_whole(path);
  if (got != wantStream) {
    fprintf(stderr, "streamed: %zu bytes written, %zu expected\n", got.size(), wantStream.size());
    abort();
  }
  FUZZ_CHECK(changed == (wantStream != content));
  struct stat first, again;
  FUZZ_CHECK(stat(path.c_str(), &first) == 0);
  FUZZ_CHECK(replace_config_values(widen_lib(path), kConfigFileFieldTemplatesLocation, list,
                                   &changed, &why) == 0);
  FUZZ_CHECK(!changed);
  FUZZ_CHECK(stat(path.c_str(), &again) == 0 && again.st_ino == first.st_ino);
  FUZZ_CHECK(read_whole(path) == wantStream);
  if (twoNames) FUZZ_CHECK(read_whole(other) == wantStream);
  names = list_dir(dir.path);
  names.erase("tmp");
  names.erase("vornstart.cfg");
  names.erase("other.cfg");
  for (const std::string& n : names) fprintf(stderr, "left beside the file: %s\n", n.c_str());
  FUZZ_CHECK(names.empty());
  return 0;
}
