// The template directory as one value: made once from what the user typed or
// the launcher proposed, and resolved once from the disk before anything is
// locked or written, it knows every spelling the run needs of it (the one
// shown, the one every path below it is built on, the one recorded for the
// launcher). The one place that decides where a "/" goes at its end. The lock
// of its installations, by the directory's identity, is rollback/'s.
#pragma once

#include "platform/text_utils.h"

// Whether what the user typed names no directory at all: nothing, or only
// blanks and tabs.
bool names_no_directory(const WideString& typed);

class TemplateDir {
 public:
  // No directory.
  TemplateDir() = default;

  // What the user typed (the directory page, --template-dir), with every "\"
  // read as "/":
  //   - only blanks (or nothing): no directory;
  //   - "~" or "~/rest": `home` + "/rest" ("~" alone is `home`);
  //   - "~name" or "~name/rest": that user's home directory + "/rest" when
  //     the user database knows the name, else an ordinary relative name;
  //   - relative: `cwd` + "/" + the path, a leading "./" (repeated) dropped
  //     and "." alone meaning `cwd` itself;
  //   - absolute: as typed, trailing separators included.
  // No directory when the path is relative (or starts with "~") and `cwd`
  // (or `home`) is empty: it could not be made absolute. Nothing is
  // resolved on disk.
  static TemplateDir typed(const WideString& text, const WideString& home, const WideString& cwd);
  // What the launcher's list (or the default) proposes: "http://",
  // "https://" or "ftp://" anywhere make it no directory, the first
  // "file://" is dropped, then every line feed and carriage return; "\"
  // reads as "/", and a relative path is taken from `cwd`.
  static TemplateDir proposed(const WideString& text, const WideString& cwd);
  // A path that is absolute already (a journal's root); no directory when
  // it is not.
  static TemplateDir absolute(const WideString& path);

  bool empty() const { return m_shown.empty(); }

  // The spelling the user gave, made absolute: what pages, messages and the
  // log show.
  const WideString& shown() const { return m_shown; }
  // shown() ending in one "/" (added unless it ends in one already): the
  // directory as the report and the dry run's summary give it.
  WideString shownWithSeparator() const;
  // shown() without its trailing "/"s ("/" stays "/"): the directory named
  // inside a sentence.
  WideString shownWithoutSeparator() const;

  // The one spelling every path below the directory is built on: shown()
  // without "." components and repeated "/", ending in exactly one "/".
  // Empty for no directory.
  const WideString& root() const { return m_root; }
  // root() without its final "/" ("/" stays "/"): what the launcher's files
  // record.
  WideString recorded() const;
  // The one directory every spelling of it names, read from the disk once:
  // the nearest part that exists resolved as the kernel resolves it (every
  // link, "." and ".." the real path's), and the rest that does not exist
  // yet taken by its text, where a ".." after a missing level can only mean
  // that level's parent ("base/nx/../t" with nx missing is "base/t", as it
  // would be once nx were made, and nx is never made). shown(), root() and
  // recorded() all give that directory (shown() with a final "/" where the
  // spelling given had one); asGiven() keeps the spelling the user gave. A
  // resolved value resolves to itself without reading again.
  TemplateDir resolved() const;
  bool isResolved() const { return m_resolved; }
  // The spelling as given, made absolute (shown() before resolved()): what
  // the check of another user's links must see, since the resolved path
  // has none left.
  const WideString& asGiven() const { return m_given.empty() ? m_shown : m_given; }

 private:
  explicit TemplateDir(const WideString& shown);

  WideString m_shown;
  WideString m_root;
  WideString m_given;  // set by resolved(): the spelling it was made from
  bool m_resolved = false;
};
