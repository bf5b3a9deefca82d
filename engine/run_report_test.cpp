// Tests of the run report: the document of each kind of outcome field by
// field (a tool reads these names: they must not change), the escaping of
// texts, and that a report file is replaced as a whole.
#include "engine/run_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit/kit_writer.h"
#include "resources/resources.h"
#include "resources/system_reasons.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// Checks the report document as text: tests fill a RunReport by hand, pass it to run_report_json
// and compare the whole document or search it for exact fragments, including indentation and
// commas. Later tests write through write_run_report into a temporary directory and to standard
// output, and the last one runs the report_ functions on a real kit, a tally and a plan. Most
// documents start from kit_report(), which each test adjusts before rendering. The locale call
// here runs during static initialisation, before any test body.
const bool g_utf8 = use_utf8_locale();

// A report with the kit fields filled and the rest at their defaults: no signature, no error, no
// log, all counts 0. m_kitStreamed stays false, so the kit's data is shown as "unpacked".
RunReport kit_report() {
  RunReport r;
  r.m_templateDir = u"/home/ann/tmplts/";
  r.m_kitPath = u"/opt/kit/vornx8.efd";
  r.m_kitSizeKnown = true;
  r.m_kitSize = 4096;
  r.m_kitOpen = true;
  r.m_kitFiles = 5;
  r.m_descriptions.push_back(KitDescription{u"en", u"Forms", u"Maker", u"readme.htm"});
  // The empty document name has to come out as "" and not as null, since descriptions are written
  // with put_string.
  r.m_descriptions.push_back(KitDescription{u"de", u"Formulare", u"Hersteller", u""});
  // 63 letters and a different last one make the 64 hex digits of a SHA-256, so a value cut short
  // or shifted would show.
  r.m_kitSha256 = std::string(63, 'a') + "f";
  r.m_digestChecked = true;
  r.m_digestFile = u"/opt/kit/vornx8.efd.sha256";
  return r;
}

TEST(RunReportTest, SuccessDocument) {
  RunReport r = kit_report();
  r.m_outcome = kRunInstalled;
  r.m_exitStatus = 0;
  r.m_installed = 3;
  r.m_replaced = 1;
  r.m_kept = 1;
  r.m_logPath = u"/home/ann/.local/state/vornsetup/logs/run-1.log";
  r.m_launcherKnown = true;
  r.m_launcherRecorded = true;
  r.m_signatureFile = u"/opt/kit/vornx8.efd.sha256.asc";
  r.m_signatureChecked = true;
  r.m_signatureGood = true;
  r.m_signatureFingerprint = "66A0C4A7ABE06D743605255A39AD56B35D07D4C5";
  // The quotes in the user id show that signature texts are escaped like the others.
  r.m_signatureUserId = u"Kit \"Maker\" <kits@example.org>";
  r.m_signatureKeyrings = {u"/etc/vornsetup/trusted.gpg.d/maker.gpg", u"/home/ann/k.gpg"};
  // The one comparison of a complete document: it fixes the order of the members, the indentation,
  // each comma and the closing line feed, which the fragment searches elsewhere check just in
  // part.
  EXPECT_EQ(
      "{\n"
      "  \"report\": 1,\n"
      "  \"outcome\": \"installed\",\n"
      "  \"exit_status\": 0,\n"
      "  \"dry_run\": false,\n"
      "  \"changed\": true,\n"
      "  \"template_directory\": \"/home/ann/tmplts/\",\n"
      "  \"kit\": {\n"
      "    \"path\": \"/opt/kit/vornx8.efd\",\n"
      "    \"size\": 4096,\n"
      "    \"files\": 5,\n"
      "    \"data\": \"unpacked\",\n"
      "    \"descriptions\": [\n"
      "      {\"language\": \"en\", \"product\": \"Forms\", \"vendor\": \"Maker\", \"document\": "
      "\"readme.htm\"},\n"
      "      {\"language\": \"de\", \"product\": \"Formulare\", \"vendor\": \"Hersteller\", "
      "\"document\": \"\"}\n"
      "    ],\n"
      "    \"sha256\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaf\",\n"
      "    \"digest_file\": \"/opt/kit/vornx8.efd.sha256\",\n"
      "    \"digest_checked\": true,\n"
      "    \"signature\": {\"file\": \"/opt/kit/vornx8.efd.sha256.asc\", \"checked\": true, "
      "\"good\": true, \"fingerprint\": \"66A0C4A7ABE06D743605255A39AD56B35D07D4C5\", "
      "\"user_id\": \"Kit \\\"Maker\\\" <kits@example.org>\", \"keyrings\": "
      "[\"/etc/vornsetup/trusted.gpg.d/maker.gpg\", \"/home/ann/k.gpg\"]}\n"
      "  },\n"
      "  \"counts\": {\"installed\": 3, \"replaced\": 1, \"kept\": 1, \"undone\": 0},\n"
      "  \"error\": null,\n"
      "  \"log\": \"/home/ann/.local/state/vornsetup/logs/run-1.log\",\n"
      "  \"launcher\": {\"recorded\": true, \"file\": null, \"message\": null},\n"
      "  \"recovery_log\": null,\n"
      "  \"recoveries\": []\n"
      "}\n",
      run_report_json(r));

  // Everything kept: a success that changed nothing.
  r.m_installed = 0;
  // Installed and replaced are now both 0, so the sum behind "changed" is 0 although the outcome
  // is still "installed".
  r.m_replaced = 0;
  r.m_kept = 5;
  EXPECT_NE(std::string::npos, run_report_json(r).find("\"changed\": false,\n"));

  // Installed, but a launcher file could not record the directory.
  r.m_exitStatus = 7;
  // The exit status is written as given and not derived from the outcome, so "installed" can stand
  // beside 7.
  r.m_launcherRecorded = false;
  r.m_launcherFile = u"/home/ann/.Vorn/vornstart/vornstart.cfg";
  r.m_launcherMessage = u"The launcher does not know";
  const std::string json = run_report_json(r);
  EXPECT_NE(std::string::npos, json.find("  \"outcome\": \"installed\",\n  \"exit_status\": 7,"))
      << json;
  // With m_launcherRecorded false, the same launcher object now carries a file and a message where
  // the success document had null for both.
  EXPECT_NE(std::string::npos,
            json.find("  \"launcher\": {\"recorded\": false, \"file\": "
                      "\"/home/ann/.Vorn/vornstart/vornstart.cfg\", \"message\": \"The launcher "
                      "does not know\"},\n"))
      << json;
}

TEST(RunReportTest, FailureDocumentNamesCodeMessageAndFile) {
  RunReport r = kit_report();
  r.m_outcome = kRunFailed;
  r.m_exitStatus = 1;
  r.m_installed = 2;
  r.m_replaced = 1;
  // The 2 installed and 1 replaced files add up to the 3 undone. The counts stay in the document
  // as they were, while "changed" is false because the outcome is a failure.
  r.m_undone = 3;
  r.m_hasError = true;
  r.m_errorCode = 3;
  r.m_errorMessage = u"Installation error";
  r.m_errorFile = u"/home/ann/tmplts/forms/a.tpl";
  // The cause as the failing call met it, beside the file the run was at.
  r.m_errorPath = u"/home/ann/tmplts/forms";
  // 28 is ENOSPC on Linux, matching the reason set below. The document does not look the text up
  // from the number; both are written as the report holds them.
  r.m_errorErrno = 28;
  r.m_errorReason = u"No space left on device";
  const std::string json = run_report_json(r);
  // Each entry must occur as an exact piece of the document. The last one runs on into "log" and
  // "launcher", which also shows that the error object is followed by its comma.
  for (const char* line : {
           "  \"outcome\": \"failed\",\n",
           "  \"exit_status\": 1,\n",
           "  \"changed\": false,\n",  // undone: nothing changed
           "  \"counts\": {\"installed\": 2, \"replaced\": 1, \"kept\": 0, \"undone\": 3},\n",
           "  \"error\": {\"code\": 3, \"message\": \"Installation error\", \"file\": "
           "\"/home/ann/tmplts/forms/a.tpl\", \"path\": \"/home/ann/tmplts/forms\", \"errno\": 28, "
           "\"reason\": \"No space left on device\"},\n  \"log\": null,\n  \"launcher\": null,\n",
       }) {
    EXPECT_NE(std::string::npos, json.find(line)) << line << json;
  }
  // The kit has a "files" member too, but there a number follows; the bracket in the search text
  // singles out the list of a dry run.
  EXPECT_EQ(std::string::npos, json.find("\"files\": [")) << "only a dry run lists files";
}

TEST(RunReportTest, CancelAndRefusalAndMissingKit) {
  // One row per way of stopping early. kitKnown false stands for a run that never learned anything
  // about a kit, so its report is a default one.
  struct Case {
    RunOutcome outcome;
    int status;
    bool kitKnown;
    const char* outcomeLine;
    const char* errorLine;
  };
  // The four error texts are equal on purpose of the setup below: code and message are the same
  // for each row, an empty file, path and reason become null, and errno stays a plain 0.
  const Case kCases[] = {
      {kRunCancelled, 4, true, "\"outcome\": \"cancelled\"",
       "\"error\": {\"code\": 1223, \"message\": \"Stopped\", \"file\": null, \"path\": null, "
       "\"errno\": 0, "
       "\"reason\": null}"},
      {kRunRefused, 1, true, "\"outcome\": \"refused\"",
       "\"error\": {\"code\": 1223, \"message\": \"Stopped\", \"file\": null, \"path\": null, "
       "\"errno\": 0, "
       "\"reason\": null}"},
      {kRunKitMissing, 2, false, "\"outcome\": \"kit-missing\"",
       "\"error\": {\"code\": 1223, \"message\": \"Stopped\", \"file\": null, \"path\": null, "
       "\"errno\": 0, "
       "\"reason\": null}"},
      {kRunDigestMissing, 2, false, "\"outcome\": \"digest-missing\"",
       "\"error\": {\"code\": 1223, \"message\": \"Stopped\", \"file\": null, \"path\": null, "
       "\"errno\": 0, "
       "\"reason\": null}"},
  };
  // The names scripts read for the signature's refusals.
  const std::pair<RunOutcome, const char*> kSignatureOutcomes[] = {
      {kRunSignatureMissing, "signature-missing"},
      {kRunSignatureUnreadable, "signature-unreadable"},
      {kRunSignatureInvalid, "signature-invalid"},
      {kRunSignatureBad, "signature-bad"},
      {kRunSignatureUnknownKey, "signature-unknown-key"},
      {kRunSignatureExpired, "signature-expired"},
      {kRunSignatureRevoked, "signature-revoked"},
      {kRunSignatureUnchecked, "signature-unchecked"},
  };
  // These names are compared directly, without building a document, since run_report_json takes
  // its word from the same function.
  for (const auto& named : kSignatureOutcomes) {
    EXPECT_STREQ(named.second, run_outcome_name(named.first));
  }
  for (const Case& c : kCases) {
    // Adds the outcome to any failure message from this round, as the checks below look the same
    // for each row.
    SCOPED_TRACE(c.outcomeLine);
    RunReport r = c.kitKnown ? kit_report() : RunReport();
    r.m_outcome = c.outcome;
    r.m_exitStatus = c.status;
    r.m_hasError = true;
    r.m_errorCode = 1223;
    r.m_errorMessage = u"Stopped";
    const std::string json = run_report_json(r);
    EXPECT_NE(std::string::npos, json.find(c.outcomeLine)) << json;
    EXPECT_NE(std::string::npos, json.find(c.errorLine)) << json;
    // The comma in the search text ends the number, so 1 cannot be satisfied by a longer number
    // that starts with 1.
    EXPECT_NE(std::string::npos, json.find("\"exit_status\": " + std::to_string(c.status) + ","))
        << json;
    // A default report must show unknown values as null, but keep the descriptions an empty list
    // and digest_checked a plain false, so a reader finds the same members in each document.
    if (!c.kitKnown) {
      EXPECT_NE(std::string::npos, json.find("\"template_directory\": null,\n")) << json;
      EXPECT_NE(std::string::npos,
                json.find("    \"path\": null,\n    \"size\": null,\n    \"files\": null,\n"
                          "    \"data\": null,\n"
                          "    \"descriptions\": [],\n    \"sha256\": null,\n"
                          "    \"digest_file\": null,\n    \"digest_checked\": false,\n"
                          "    \"signature\": null\n"))
          << json;
    }
  }
}

TEST(RunReportTest, DryRunListsEveryFileWithItsAction) {
  RunReport r = kit_report();
  r.m_outcome = kRunPlanned;
  r.m_exitStatus = 6;
  r.m_dryRun = true;
  // One file to install is enough for "changed": 1 + 0 is above 0 and "planned" counts like
  // "installed" there.
  r.m_installed = 1;
  r.m_files.push_back(PlannedFile{u"/t/a", kPlanInstall, 0});
  r.m_files.push_back(PlannedFile{u"/t/b", kPlanKeep, 0});
  // The blocked entry carries a code, the other two must not. The error object still stays null,
  // because run_report_json goes by m_hasError and does not search the list for blocked files.
  r.m_files.push_back(PlannedFile{u"/t/c", kPlanBlocked, 87});
  const std::string json = run_report_json(r);
  EXPECT_NE(std::string::npos, json.find("  \"dry_run\": true,\n  \"changed\": true,\n")) << json;
  // The fragment reaches to the closing brace, which proves that "files" comes last and that no
  // comma trails it.
  EXPECT_NE(std::string::npos,
            json.find("  \"error\": null,\n"
                      "  \"log\": null,\n"
                      "  \"launcher\": null,\n"
                      "  \"recovery_log\": null,\n"
                      "  \"recoveries\": [],\n"
                      "  \"files\": [\n"
                      "    {\"path\": \"/t/a\", \"action\": \"install\"},\n"
                      "    {\"path\": \"/t/b\", \"action\": \"keep\"},\n"
                      "    {\"path\": \"/t/c\", \"action\": \"blocked\", \"code\": 87}\n"
                      "  ]\n"
                      "}\n"))
      << json;
}

TEST(RunReportTest, RecoveriesSayWhichDirectoryAndWhatBecameOfIt) {
  RunReport r = kit_report();
  r.m_outcome = kRunInstalled;
  // Left at its defaults apart from the directory: the result is kUndone and the empty backup must
  // become null.
  ReportedRecovery undone;
  undone.m_directory = u"/home/ann/tmplts";
  // The entries are added in the order the document has to list them; nothing sorts them.
  r.m_recoveries.push_back(undone);
  ReportedRecovery kept;
  kept.m_directory = u"/srv/t";
  kept.m_result = ReportedRecovery::kKept;
  kept.m_backup = u"/home/ann/.local/state/vornsetup/qxstp2/";
  r.m_recoveries.push_back(kept);
  ReportedRecovery pending;
  pending.m_directory = u"/srv/u";
  pending.m_result = ReportedRecovery::kPending;
  pending.m_backup = u"/home/ann/.local/state/vornsetup/qxstp3/";
  r.m_recoveries.push_back(pending);
  r.m_recoveryLogPath = u"/home/ann/.local/state/vornsetup/logs/recovery-1.log";
  const std::string json = run_report_json(r);
  EXPECT_NE(
      std::string::npos,
      json.find("  \"recovery_log\": \"/home/ann/.local/state/vornsetup/logs/recovery-1.log\",\n"
                "  \"recoveries\": [\n"))
      << json;
  // Ends with the closing brace directly after the list: this is no dry run, so no "files" member
  // may follow.
  EXPECT_NE(std::string::npos,
            json.find("  \"recoveries\": [\n"
                      "    {\"directory\": \"/home/ann/tmplts\", \"result\": \"undone\", "
                      "\"backup\": null},\n"
                      "    {\"directory\": \"/srv/t\", \"result\": \"kept\", \"backup\": "
                      "\"/home/ann/.local/state/vornsetup/qxstp2/\"},\n"
                      "    {\"directory\": \"/srv/u\", \"result\": \"pending\", \"backup\": "
                      "\"/home/ann/.local/state/vornsetup/qxstp3/\"}\n"
                      "  ]\n}\n"))
      << json;
}

TEST(RunReportTest, TextsAreEscapedAndWrittenAsUtf8WhateverTheLocale) {
  struct Case {
    WideString text;
    const char* want;
  };
  // The NUL is appended as a character because a literal alone would end the text there. The first
  // Cyrillic letter, U+0428, becomes 0xD0 0xA8. A high half followed by x and a low half at the
  // end are both without a partner, so each is written as an escape and its neighbour stays
  // intact.
  const Case kCases[] = {
      {u"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {u"line\nnext\ttab\rret", "\"line\\nnext\\ttab\\rret\""},
      {WideString(u"nul") + u'\0' + u"\x01\x1f\x7f", "\"nul\\u0000\\u0001\\u001f\\u007f\""},
      {u"Шаблоны", "\"\xd0\xa8\xd0\xb0\xd0\xb1\xd0\xbb\xd0\xbe\xd0\xbd\xd1\x8b\""},
      {u"\U0001F600", "\"\xf0\x9f\x98\x80\""},            // a pair
      {WideString(1, u'\xd800') + u"x", "\"\\ud800x\""},  // half of one
      {u"x" + WideString(1, u'\xdc00'), "\"x\\udc00\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    RunReport r;
    // The template directory merely carries the text through the document. None of the rows is
    // empty, as that would give null instead of a quoted string.
    r.m_templateDir = c.text;
    const std::string json = run_report_json(r);
    EXPECT_NE(std::string::npos,
              json.find(std::string("\"template_directory\": ") + c.want + ",\n"))
        << json;
  }
}

TEST(RunReportTest, AReportFileIsReplacedAsAWhole) {
  TempDir dir;
  const std::string path = dir.sub("report.json");
  // The old content is longer than the new, so writing over it without replacing or truncating
  // would leave a visible tail.
  write_file(path, "an old report that is longer than the new one ...............");
  ASSERT_EQ(0u, write_run_report(widen_lib(path), "{}\n", geteuid()).m_code);
  EXPECT_EQ("{}\n", read_file(path));
  // No second name may be left: the temporary file beside the target must be gone after the
  // rename.
  EXPECT_EQ(std::vector<std::string>{"report.json"}, list_names(dir.path()));

  // A directory that is not there: an error, and nothing anywhere.
  const ReportWrite missing =
      write_run_report(widen_lib(dir.sub("missing/report.json")), "{}\n", geteuid());
  EXPECT_NE(0u, missing.m_code);
  EXPECT_EQ(ENOENT, missing.m_errno);
  // The expected text is assembled from the same resources as the real one, so the check holds in
  // whatever interface language is set.
  EXPECT_EQ(narrow_lib(fill_in_text(
                LoadResString("IDS_ERROR_REPORT"),
                {widen_lib(dir.sub("missing/report.json")) + u": " + reason_text(ENOENT)})),
            narrow_lib(missing.m_message));
  // The failed write left neither a temporary file nor a new folder behind.
  EXPECT_EQ(std::vector<std::string>{"report.json"}, list_names(dir.path()));
  // An empty target is an error, not a request for standard output; that takes "-".
  EXPECT_NE(0u, write_run_report(WideString(), "{}\n", geteuid()).m_code);

  // The capture must start before the write and is ended by GetCapturedStdout, which hands back
  // what arrived in between.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0u, write_run_report(u"-", "{\"report\": 1}\n", geteuid()).m_code);
  EXPECT_EQ("{\"report\": 1}\n", testing::internal::GetCapturedStdout());
}

// Root's refusal names the folder and its owner, after the line every
// failed report has, and writes nothing.
TEST(RunReportTest, RootIsRefusedAnotherUsersFolderWithTheOwnersName) {
  // chown to another user needs root, so an ordinary run skips the rest of this test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  const std::string theirs = dir.sub("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0777));
  // The expected message names the owner as "54321", so the test counts on the system having no
  // account with this id.
  ASSERT_EQ(0, chown(theirs.c_str(), 54321, 54321));
  const ReportWrite refused = write_run_report(widen_lib(theirs + "/r.json"), "{}\n", 0);
  // The constant is cast so that both sides of the comparison are of the same unsigned type.
  EXPECT_EQ(static_cast<uint32_t>(kErrorAccessDenied), refused.m_code);
  EXPECT_EQ(
      narrow_lib(fill_in_text(LoadResString("IDS_ERROR_REPORT"), {widen_lib(theirs + "/r.json")}) +
                 u"\n" +
                 fill_in_text(LoadResString("IDS_ERROR_REPORT_FOREIGN_OWNER"),
                              {widen_lib(theirs), u"54321"})),
      narrow_lib(refused.m_message));
  // Has to be checked before the next write, which does succeed and leaves r.json in this folder.
  // The process is still root there; the user id passed in is what decides about the refusal.
  EXPECT_TRUE(list_names(theirs).empty());
  // Any other user writes there as the folder's permissions allow.
  EXPECT_EQ(0u, write_run_report(widen_lib(theirs + "/r.json"), "{}\n", 1000).m_code);
}

TEST(RunReportTest, KitPlanAndTallyFillTheirFields) {
  TempDir dir;
  const std::string kit = dir.sub("vornx8.efd");
  // One description and one file, the numbers the checks on the kit fields expect below.
  write_kit(kit, {KitDesc{"en", "Forms", "Maker", "readme.htm"}}, {KitFile{"a.tpl", "a", 0, 0}});
  // Set before the reader opens the kit, as the reader may unpack into TMPDIR. Locals are
  // destroyed in reverse order, so the reader goes first, then the variable is restored, and the
  // directory goes last.
  ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  KitReader reader;
  ASSERT_EQ(0u, reader.open(widen_lib(kit)));

  RunReport r;
  report_kit(r, widen_lib(kit), &reader);
  EXPECT_TRUE(r.m_kitSizeKnown);
  // The size is compared with the bytes actually on disk, so the test need not know the kit
  // format.
  EXPECT_EQ(static_cast<uint64_t>(read_file(kit).size()), r.m_kitSize);
  EXPECT_TRUE(r.m_kitOpen);
  EXPECT_EQ(1u, r.m_kitFiles);
  ASSERT_EQ(1u, r.m_descriptions.size());
  EXPECT_EQ("Forms", narrow_lib(r.m_descriptions[0].m_product));
  RunReport missing;
  // Neither a file nor a reader: the path is still recorded, and both flags must be false.
  report_kit(missing, widen_lib(dir.sub("gone.efd")), nullptr);
  EXPECT_FALSE(missing.m_kitSizeKnown);
  EXPECT_FALSE(missing.m_kitOpen);

  InstallTally tally;
  tally.m_installed = 4;
  tally.m_replaced = 3;
  tally.m_kept = 2;
  tally.m_undone = 7;
  // Uses four different numbers so that two swapped fields would be noticed. 7 is the 4 installed
  // and 3 replaced files taken back.
  report_tally(r, tally);
  EXPECT_EQ(4u, r.m_installed);
  EXPECT_EQ(3u, r.m_replaced);
  EXPECT_EQ(2u, r.m_kept);
  EXPECT_EQ(7u, r.m_undone);

  // A plan with a blocked file: the dry run's error is that file's.
  InstallPlan plan;
  plan.m_install = 1;
  plan.m_error = 87;
  // Points at the second entry, /t/dir, which report_plan must copy into m_errorFile.
  plan.m_firstBlocked = 1;
  plan.m_files.push_back(PlannedFile{u"/t/a", kPlanInstall, 0});
  plan.m_files.push_back(PlannedFile{u"/t/dir", kPlanBlocked, 87});
  // The same report still holds the tally's 4 and 7; the plan has to overwrite them with 1 and 0,
  // not add to them.
  report_plan(r, plan, u"Installation error");
  EXPECT_TRUE(r.m_dryRun);
  EXPECT_EQ(1u, r.m_installed);
  EXPECT_EQ(0u, r.m_undone);
  EXPECT_TRUE(r.m_hasError);
  EXPECT_EQ(87u, r.m_errorCode);
  EXPECT_EQ("/t/dir", narrow_lib(r.m_errorFile));
  EXPECT_EQ(2u, r.m_files.size());

  // The sentences below are compared in English, so the language must be set before the first
  // plan_line call.
  set_resource_lang(kLangEn);
  EXPECT_EQ("Would install /t/a", narrow_lib(plan_line(plan.m_files[0])));
  EXPECT_EQ("Would stop at /t/dir (error 87) and undo the installation",
            narrow_lib(plan_line(plan.m_files[1])));
  // No descriptor to be had is said, not only numbered.
  EXPECT_EQ("Would stop at /t/d (error 4: Too many open files) and undo the installation",
            narrow_lib(plan_line(PlannedFile{u"/t/d", kPlanBlocked, kErrorTooManyOpenFiles})));
  // The summary shows the plan's counters: m_install is 1, and the blocked entry appears in none
  // of the three numbers.
  EXPECT_EQ("Dry run into /t/: install 1, replace 0, leave 0 files. Nothing has been changed.",
            narrow_lib(plan_summary(plan, u"/t/")));
}

}  // namespace
