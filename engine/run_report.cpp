// The run report as JSON, built by hand: a fixed, small set of fields, with
// numbers, booleans, null and strings only.
#include "engine/run_report.h"

#include <cstdio>

#include "platform/display_name.h"
#include "platform/file_system.h"
#include "platform/report_target.h"
#include "platform/tree_owner.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "resources/system_reasons.h"

namespace {

// Turns a RunReport into JSON text and hands that text to the report target. The report_ functions
// each copy one source (kit reader, digest, signature, tally or plan) into their own fields, and
// run_report_json then walks the filled struct once, from top to bottom, appending to a single
// string. The put_ helpers carry the JSON syntax, and an empty text or an unknown number becomes
// null there. The two functions at the end share report_write, which turns a result from the
// target module into a message for the user.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE2, 0x82, 0xAC. The shift binds tighter
    // than the bitwise operators, so no brackets are needed around it.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void put_escape(std::string& out, uint32_t unit) {
  char escape[8];
  // Backslash, u, four hex digits and the terminating NUL take 7 of the 8 bytes. That holds for a
  // 16-bit unit; a larger value would be cut short.
  snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
  out += escape;
}

void put_string(std::string& out, const WideString& text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    // A high half counts as a pair when a low half follows directly. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half is already part of the code point; without this step the next round would
      // write it again as a lone escape.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put_escape(out, unit);  // half of no pair: no UTF-8 for it
    } else if (unit == '"' || unit == '\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit == '\n') {
      out += "\\n";
    } else if (unit == '\t') {
      out += "\\t";
    } else if (unit == '\r') {
      out += "\\r";
    } else if (unit < 0x20 || unit == 0x7F) {
      // JSON forbids raw control characters below 0x20 inside a string. 0x7F would be allowed, but
      // is escaped as well.
      put_escape(out, unit);
    } else {
      put_utf8(out, unit);
    }
  }
  out += '"';
}

// Fields whose empty text means "none" or "unknown" go through here; where an empty text is a
// value of its own, put_string is called directly and writes "".
void put_string_or_null(std::string& out, const WideString& text) {
  if (text.empty()) {
    out += "null";
  } else {
    put_string(out, text);
  }
}

void put_number(std::string& out, uint64_t value) { out += std::to_string(value); }

// The flag decides, not the value, so a known 0 is written as 0 and stays distinct from null.
void put_number_or_null(std::string& out, bool known, uint64_t value) {
  if (known) {
    put_number(out, value);
  } else {
    out += "null";
  }
}

// `"key": ` on a line of its own at the given indent.
void put_key(std::string& out, int indent, const char* key) {
  out.append(indent, ' ');
  out += '"';
  // The key is copied without escaping, so it must be plain text with no quotes, backslashes or
  // control characters.
  out += key;
  out += "\": ";
}

}  // namespace

// These words are part of the document that tools read, so a new enumerator needs a word of its
// own here. The switch has no default, which lets a compiler with switch warnings point out a
// missing case.
const char* run_outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case kRunInstalled:
      return "installed";
    case kRunPlanned:
      return "planned";
    case kRunFailed:
      return "failed";
    case kRunCancelled:
      return "cancelled";
    case kRunKitMissing:
      return "kit-missing";
    case kRunKitDamaged:
      return "kit-damaged";
    case kRunNoSpace:
      return "no-space";
    case kRunRefused:
      return "refused";
    case kRunDigestMissing:
      return "digest-missing";
    case kRunSignatureMissing:
      return "signature-missing";
    case kRunSignatureUnreadable:
      return "signature-unreadable";
    case kRunSignatureInvalid:
      return "signature-invalid";
    case kRunSignatureBad:
      return "signature-bad";
    case kRunSignatureUnknownKey:
      return "signature-unknown-key";
    case kRunSignatureExpired:
      return "signature-expired";
    case kRunSignatureRevoked:
      return "signature-revoked";
    case kRunSignatureUnchecked:
      return "signature-unchecked";
  }
  // Reached for a value outside the enumerators; such a run is reported as failed rather than as a
  // success.
  return "failed";
}

const char* recovery_result_name(ReportedRecovery::Result result) {
  switch (result) {
    case ReportedRecovery::kUndone:
      return "undone";
    case ReportedRecovery::kKept:
      return "kept";
    case ReportedRecovery::kPending:
      break;
  }
  // kPending leaves the switch by its break and shares this return with values outside the
  // enumerators.
  return "pending";
}

void report_kit(RunReport& report, const WideString& kitPath, const KitReader* openReader) {
  report.m_kitPath = kitPath;
  uint32_t size = 0;
  // An empty path is never looked up. A file that cannot be measured leaves the size unknown,
  // which the document shows as null instead of 0.
  report.m_kitSizeKnown = !kitPath.empty() && FileSystem::GetFileSize(kitPath, &size) == 0;
  report.m_kitSize = report.m_kitSizeKnown ? size : 0;
  report.m_kitOpen = openReader != nullptr;
  // Without a reader the file count, the streamed flag and the descriptions keep what they held,
  // so the report should be a fresh one in that case.
  if (openReader == nullptr) return;
  report.m_kitFiles = openReader->m_files.size();
  report.m_kitStreamed = openReader->m_streamed;
  report.m_descriptions = openReader->m_descriptions;
}

void report_digest(RunReport& report, const ContainerHash& hash, const KitDigestFile& digest) {
  report.m_kitSha256 = hash.m_known ? digest_hex(hash.m_digest) : std::string();
  // Says that both sides were there to be compared, not that they matched; a mismatch shows in the
  // outcome, which the caller sets.
  report.m_digestChecked = hash.m_known && digest.m_state == kDigestRead;
  // A digest file that is present but could not be read still has its path reported, with
  // m_digestChecked false beside it.
  report.m_digestFile = digest.m_state == kDigestAbsent ? WideString() : digest.m_path;
}

void report_signature(RunReport& report, const KitSignature& signature) {
  report.m_signatureFile = signature.m_state == kSignatureAbsent ? WideString() : signature.m_path;
  // Relies on the order of the state enumeration: states before kSignatureGood count as not
  // checked, later ones as checked, with kSignatureUnchecked as the exception. A state added to
  // that enumeration has to be placed with this in mind.
  report.m_signatureChecked =
      signature.m_state >= kSignatureGood && signature.m_state != kSignatureUnchecked;
  report.m_signatureGood = signature.m_state == kSignatureGood;
  report.m_signatureFingerprint = signature.m_fingerprint;
  report.m_signatureUserId = utf8_to_wide(signature.m_userId);
  // Emptied first so that a second call for the same report replaces the list instead of appending
  // to it.
  report.m_signatureKeyrings.clear();
  for (const std::string& keyring : signature.m_keyrings) {
    report.m_signatureKeyrings.push_back(widen_lib(keyring));
  }
}

// Writes the same four counts as report_plan; if both are called on one report, the later call
// wins.
void report_tally(RunReport& report, const InstallTally& tally) {
  report.m_installed = tally.m_installed;
  report.m_replaced = tally.m_replaced;
  report.m_kept = tally.m_kept;
  report.m_undone = tally.m_undone;
}

void report_plan(RunReport& report, const InstallPlan& plan, const WideString& message) {
  // This flag also makes run_report_json append the "files" list.
  report.m_dryRun = true;
  report.m_installed = plan.m_install;
  report.m_replaced = plan.m_replace;
  report.m_kept = plan.m_keep;
  report.m_undone = 0;
  report.m_files = plan.m_files;
  // With no blocked file the error fields are left as they are; they are not reset.
  if (plan.m_error == 0) return;
  report.m_hasError = true;
  report.m_errorCode = plan.m_error;
  report.m_errorMessage = message;
  // The index is checked against the list before use, so a plan with an error but no valid blocked
  // entry gives an empty text, and null in the document.
  report.m_errorFile = plan.m_firstBlocked < plan.m_files.size()
                           ? plan.m_files[plan.m_firstBlocked].m_path
                           : WideString();
}

std::string run_report_json(const RunReport& r) {
  // True when files were, or in a dry run would be, installed or replaced. A failed run with 2
  // installed, 1 replaced and 3 undone gives false because of its outcome, and a success that kept
  // all files gives false because the sum is 0.
  const bool changed = (r.m_outcome == kRunInstalled || r.m_outcome == kRunPlanned) &&
                       r.m_installed + r.m_replaced > 0;
  std::string out = "{\n";
  put_key(out, 2, "report");
  out += "1,\n";
  put_key(out, 2, "outcome");
  out += '"';
  out += run_outcome_name(r.m_outcome);
  out += "\",\n";
  put_key(out, 2, "exit_status");
  out += std::to_string(r.m_exitStatus) + ",\n";
  put_key(out, 2, "dry_run");
  out += r.m_dryRun ? "true,\n" : "false,\n";
  put_key(out, 2, "changed");
  out += changed ? "true,\n" : "false,\n";
  put_key(out, 2, "template_directory");
  put_string_or_null(out, r.m_templateDir);
  out += ",\n";

  put_key(out, 2, "kit");
  out += "{\n";
  put_key(out, 4, "path");
  put_string_or_null(out, r.m_kitPath);
  out += ",\n";
  put_key(out, 4, "size");
  put_number_or_null(out, r.m_kitSizeKnown, r.m_kitSize);
  out += ",\n";
  put_key(out, 4, "files");
  put_number_or_null(out, r.m_kitOpen, r.m_kitFiles);
  out += ",\n";
  put_key(out, 4, "data");
  out += !r.m_kitOpen ? "null" : r.m_kitStreamed ? "\"streamed\"" : "\"unpacked\"";
  out += ",\n";
  put_key(out, 4, "descriptions");
  out += "[";
  for (size_t i = 0; i < r.m_descriptions.size(); ++i) {
    const KitDescription& d = r.m_descriptions[i];
    // The separator goes in front of each entry, so no comma trails the last one. The closing
    // bracket moves to its own line when the list has entries.
    out += i == 0 ? "\n" : ",\n";
    out += "      {\"language\": ";
    put_string(out, d.m_language);
    out += ", \"product\": ";
    put_string(out, d.m_product);
    out += ", \"vendor\": ";
    put_string(out, d.m_vendor);
    out += ", \"document\": ";
    put_string(out, d.m_document);
    out += "}";
  }
  out += r.m_descriptions.empty() ? "],\n" : "\n    ],\n";
  put_key(out, 4, "sha256");
  // The digest goes out between quotes unescaped, which works because it is hex text.
  if (r.m_kitSha256.empty()) {
    out += "null";
  } else {
    out += '"' + r.m_kitSha256 + '"';
  }
  out += ",\n";
  put_key(out, 4, "digest_file");
  put_string_or_null(out, r.m_digestFile);
  out += ",\n";
  put_key(out, 4, "digest_checked");
  out += r.m_digestChecked ? "true,\n" : "false,\n";
  put_key(out, 4, "signature");
  // The signature is the last member of the kit object, so neither branch ends in a comma. Without
  // a file name the other signature fields are not written, whatever they hold.
  if (r.m_signatureFile.empty()) {
    out += "null\n";
  } else {
    out += "{\"file\": ";
    put_string(out, r.m_signatureFile);
    out += r.m_signatureChecked ? ", \"checked\": true" : ", \"checked\": false";
    out += r.m_signatureGood ? ", \"good\": true" : ", \"good\": false";
    out += ", \"fingerprint\": ";
    put_string_or_null(out, widen_lib(r.m_signatureFingerprint));
    out += ", \"user_id\": ";
    put_string_or_null(out, r.m_signatureUserId);
    out += ", \"keyrings\": [";
    for (size_t i = 0; i < r.m_signatureKeyrings.size(); ++i) {
      if (i != 0) out += ", ";
      put_string(out, r.m_signatureKeyrings[i]);
    }
    out += "]}\n";
  }
  out += "  },\n";

  put_key(out, 2, "counts");
  out += "{\"installed\": ";
  put_number(out, r.m_installed);
  out += ", \"replaced\": ";
  put_number(out, r.m_replaced);
  out += ", \"kept\": ";
  put_number(out, r.m_kept);
  out += ", \"undone\": ";
  put_number(out, r.m_undone);
  out += "},\n";

  put_key(out, 2, "error");
  if (r.m_hasError) {
    out += "{\"code\": ";
    put_number(out, r.m_errorCode);
    out += ", \"message\": ";
    put_string(out, r.m_errorMessage);
    out += ", \"file\": ";
    put_string_or_null(out, r.m_errorFile);
    out += ", \"path\": ";
    put_string_or_null(out, r.m_errorPath);
    out += ", \"errno\": ";
    // The cast suits errno values, which are 0 or positive; a negative one would turn into a huge
    // number.
    put_number(out, static_cast<uint64_t>(r.m_errorErrno));
    out += ", \"reason\": ";
    put_string_or_null(out, r.m_errorReason);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\n";
  put_key(out, 2, "log");
  put_string_or_null(out, r.m_logPath);
  out += ",\n";
  put_key(out, 2, "launcher");
  if (r.m_launcherKnown) {
    out += r.m_launcherRecorded ? "{\"recorded\": true" : "{\"recorded\": false";
    out += ", \"file\": ";
    put_string_or_null(out, r.m_launcherFile);
    out += ", \"message\": ";
    put_string_or_null(out, r.m_launcherMessage);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\n";
  put_key(out, 2, "recovery_log");
  put_string_or_null(out, r.m_recoveryLogPath);
  out += ",\n";
  put_key(out, 2, "recoveries");
  out += "[";
  for (size_t i = 0; i < r.m_recoveries.size(); ++i) {
    const ReportedRecovery& rec = r.m_recoveries[i];
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"directory\": ";
    put_string(out, rec.m_directory);
    out += ", \"result\": \"";
    out += recovery_result_name(rec.m_result);
    out += "\", \"backup\": ";
    put_string_or_null(out, rec.m_backup);
    out += "}";
  }
  out += r.m_recoveries.empty() ? "]" : "\n  ]";

  // "files" is the last and an optional member, so the comma that separates it is written here and
  // not after "recoveries".
  if (r.m_dryRun) {
    out += ",\n";
    put_key(out, 2, "files");
    out += "[";
    for (size_t i = 0; i < r.m_files.size(); ++i) {
      const PlannedFile& f = r.m_files[i];
      out += i == 0 ? "\n" : ",\n";
      out += "    {\"path\": ";
      put_string(out, f.m_path);
      out += ", \"action\": \"";
      out += plan_action_name(f.m_action);
      out += "\"";
      // The code appears for blocked entries alone; other actions have no "code" member, not even
      // a null one.
      if (f.m_action == kPlanBlocked) out += ", \"code\": " + std::to_string(f.m_error);
      out += "}";
    }
    out += r.m_files.empty() ? "]" : "\n  ]";
  }
  out += "\n}\n";
  return out;
}

namespace {

// What became of the report at `target`, for the user.
ReportWrite report_write(const WideString& target, const ReportTargetResult& written) {
  ReportWrite result;
  // Code and errno are passed on even for a refusal, although the message then leaves the errno
  // reason out.
  result.m_code = written.m_code;
  result.m_errno = written.m_errno;
  if (written.m_code == 0) return result;
  // Where and why; root's refusal of another user's folder says why on a
  // line of its own.
  const Failure failure =
      failure_with(written.m_code, written.m_refused ? 0 : written.m_errno, target);
  result.m_message = fill_in_text(LoadResString("IDS_ERROR_REPORT"), {failure_line(failure)});
  if (written.m_refused) {
    result.m_message += u"\n" + fill_in_text(LoadResString("IDS_ERROR_REPORT_FOREIGN_OWNER"),
                                             {display_name(written.m_foreign.m_path),
                                              widen_lib(user_name(written.m_foreign.m_uid))});
  }
  return result;
}

}  // namespace

// The user id comes from the caller instead of being asked for here, which lets a test running as
// root act as another user.
ReportWrite write_run_report(const WideString& target, const std::string& json, uint32_t euid) {
  return report_write(target, write_report_target(target, json, euid));
}

ReportWrite run_report_refusal(const WideString& target, uint32_t euid) {
  return report_write(target, report_target_refusal(target, euid));
}
