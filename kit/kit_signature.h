// The OpenPGP signature beside a kit's digest ("vornx8.efd.sha256.asc", a
// detached signature of the digest file), checked with Debian's gpgv against
// the keyrings an administrator trusts, and the machine's policy on
// signatures (vornsetup.conf). Nothing here signs (the kit author's gpg does,
// with the author's own key and agent) and nothing here holds a secret.
//
// gpgv runs from a fixed path with a fixed list of arguments, no shell, an
// environment of its own and no descriptor of this process but those it is
// given: the signature and the signed digest come from memory, so what gpgv
// checked is byte for byte what the caller then compares the kit with. Its
// verdict is read from its status lines, as apt reads them: only GOODSIG with
// VALIDSIG (the key's fingerprint) and exit status 0 make a good signature; a
// bad, expired or revoked one never is, whatever gpgv's exit status says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text_utils.h"

// The signature's name is the digest file's followed by this.
const char kSignatureSuffix[] = ".asc";
// The largest signature file read: an armoured signature is under 1 KiB.
const uint32_t kSignatureFileLimit = 65536;
// The one gpgv ever run: never looked up on the search path.
const char kGpgvPath[] = "/usr/bin/gpgv";
// The most status output read from gpgv: a few lines a signature.
const uint32_t kGpgvStatusLimit = 65536;
// The kit author's gpg, which signs (vornkit sign): by its path too.
const char kGpgPath[] = "/usr/bin/gpg";

enum SignatureState : int32_t {
  kSignatureAbsent = 0,      // no signature file beside the digest
  kSignatureUnreadable = 1,  // there, but not read: see m_unreadable
  kSignatureRead = 2,        // read (m_bytes), not yet checked
  kSignatureGood = 3,        // every signature in it is good, by a trusted key
  kSignatureBad = 4,         // the digest is not what was signed (BADSIG)
  kSignatureUnknownKey = 5,  // made by a key none of the trusted keyrings holds
  kSignatureExpired = 6,     // by an expired key, or a signature that has expired
  kSignatureRevoked = 7,     // by a key its owner revoked
  kSignatureInvalid = 8,     // no signature gpgv can check: garbage, empty, a key,
                             // a signed message that is not detached, an algorithm refused
  kSignatureUnchecked = 9,   // gpgv could not be run, or did not end as it does
};

// Why a signature file was not read.
enum SignatureUnreadable : int32_t {
  kUnreadableNot = 0,
  kUnreadableLink = 1,        // a symbolic link stands at its name (never followed)
  kUnreadableNotRegular = 2,  // a FIFO, a directory, a device: never waited for
  kUnreadableTooLarge = 3,    // more than kSignatureFileLimit bytes
  kUnreadableSystem = 4,      // the system refused (m_errno)
};

struct KitSignature {
  SignatureState m_state = kSignatureAbsent;
  WideString m_path;  // the signature file's path
  SignatureUnreadable m_unreadable = kUnreadableNot;
  int m_errno = 0;      // unreadable by the system, or unchecked: the system's reason
  std::string m_bytes;  // read: the file's content
  // Once checked: the signing key's primary fingerprint (40 upper-case hex
  // digits), or its key id where gpgv tells no more; empty when unknown.
  std::string m_fingerprint;
  std::string m_userId;                 // the key's user id as gpgv gives it (UTF-8); may be empty
  std::vector<std::string> m_keyrings;  // the keyrings it was checked against
};

// The signature file's path for a kit: the digest's path followed by ".asc".
WideString kit_signature_path(const WideString& kitPath);

// Reads the signature beside the kit at `kitPath`: a regular file only, never
// through a link (O_NOFOLLOW), never waiting on a FIFO, at most
// kSignatureFileLimit bytes. The state is absent, unreadable or read.
KitSignature read_kit_signature(const WideString& kitPath);

// Checks a signature that was read against `signedData` (the digest file's
// bytes as they were read) with the keys of `keyrings` (absolute paths of
// binary keyrings; none: no key is trusted). The state becomes good, bad,
// unknown key, expired, revoked, invalid or unchecked; the fingerprint and
// user id are filled in wherever gpgv names them.
void check_kit_signature(KitSignature& signature, const std::string& signedData,
                         const std::vector<std::string>& keyrings);

// Signs `digest` (a digest file's bytes, from memory) with the kit author's
// gpg: an ASCII-armoured detached signature by `keyId`, made with SHA-512,
// in the author's own environment and terminal (gpg's agent holds the key
// and asks for its passphrase). `homedir`: gpg's --homedir; empty for its
// default. True with the signature and the primary or signing key's
// fingerprint (what gpg reports); false when gpg failed, having said why on
// standard error.
bool sign_digest(const std::string& digest, const std::string& keyId, const std::string& homedir,
                 std::string* signature, std::string* fingerprint);

// What gpgv's status lines (the "[GNUPG:] ..." output of --status-fd) and
// its end say. `exitedZero`: gpgv exited with status 0. Every signature the
// output tells of must be good (GOODSIG and VALIDSIG, no BADSIG, EXPSIG,
// EXPKEYSIG, REVKEYSIG or ERRSIG) for the whole to be good; otherwise the
// first signature that is not decides.
struct GpgvVerdict {
  SignatureState m_state = kSignatureInvalid;
  std::string m_fingerprint;
  std::string m_userId;
};
GpgvVerdict parse_gpgv_status(const std::string& status, bool exitedZero);

// ---------------------------------------------------------------- trust

// Where the machine's policy lies: the configuration file and the directory
// of the keyrings every installation trusts. Constants of the build (its
// VORN_CONFIG_DIR, /etc/vornsetup by default); only the test build's seams
// point them elsewhere, before main.
struct TrustPlaces {
  const char* m_config;    // vornsetup.conf
  const char* m_keyrings;  // trusted.gpg.d
};
extern TrustPlaces g_trustPlaces;

// The keyrings of the trusted keys in `dir`: its regular files named
// "*.gpg", in the order of their names, that belong to root or to `owner`
// and that no other user may write (a keyring anyone could add a key to
// vouches for nothing); the rest is passed over. None when `dir` is missing.
std::vector<std::string> trusted_keyrings_in(const std::string& dir, uid_t owner);

// The keyrings a run trusts, and (in `places`) where they were looked for:
// `keyringOption` alone when it is given (--keyring: an absolute path),
// else those of the machine's directory and, for a user other than root,
// those of the user's own ($XDG_CONFIG_HOME/vornsetup/trusted.gpg.d/, by
// default ~/.config/vornsetup/trusted.gpg.d/). Root trusts the machine's
// keys only: whoever set its HOME must not choose whose kits root installs.
std::vector<std::string> trusted_keyrings(const std::string& keyringOption,
                                          std::vector<std::string>* places);

// Reads the text of vornsetup.conf: "Key=Value" lines, blanks around either
// allowed, "#" comments and empty lines passed over. The one key is
// RequireSignature, with yes/no, true/false or 1/0 (any case). False for
// anything else (another key, another value, no "="), which the caller takes
// as a requirement: a typo never lifts it.
bool parse_machine_config(const std::string& text, bool* requireSignature);

// Whether the machine requires a good signature of every kit: what
// RequireSignature says in the configuration file at `path`; false where
// there is no such file; true where it cannot be read (not a regular file,
// too large, no permission) or understood.
bool machine_requires_signature(const std::string& path);
