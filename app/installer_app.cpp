// Start-up: command-line scan, language choice, then the window's modal run,
// or without a display the same run without a window (silent mode only).
// Nothing on the command line is an error: what is not understood is skipped.
#include "app/installer_app.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "app/headless_dlg.h"
#include "app/installer_dlg.h"

StartupSettings scan_command_line(int argc, char** argv, const char* localeName) {
  StartupSettings settings;
  int first = 1;
  // "usecwd" counts only as the very first argument, byte for byte.
  if (argc > 1 && argv[1] != nullptr && strcmp(argv[1], "usecwd") == 0) {
    settings.useCwd = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) continue;
    const char letter = arg[1];
    if (letter == 's' || letter == 'S') {
      settings.silent = true;
    } else if (letter == 'l' || letter == 'L') {
      const std::string code(arg + 2);
      settings.langId = get_lang_id_by_lang_code(code);
      if (settings.langId != kLangNone) settings.langCode = widen_lib(code);
      // The first language switch ends the scan, known code or not.
      break;
    }
  }
  if (settings.langId == kLangNone && localeName != nullptr) {
    // "uk_UA.UTF-8" -> "uk"; a composite name ("LC_CTYPE=...;...") gives "LC",
    // which names no language, so it ends in English like "C" and "POSIX".
    std::string code(localeName);
    if (code.size() > 2) code.resize(2);
    const LangIdType id = get_lang_id_by_lang_code(code);
    if (id != kLangNone) {
      settings.langId = id;
      settings.langCode = widen_lib(code);
    }
  }
  if (settings.langId == kLangNone) settings.langId = kLangEn;
  return settings;
}

void CInstallerApp::InitInstance() {
  m_langId = kLangNone;
  const StartupSettings settings = scan_command_line(m_argc, m_argv, setlocale(LC_ALL, nullptr));
  m_langId = settings.langId;
  set_resource_lang(m_langId);
  m_title = LoadResString("IDR_MAINFRAME");

  m_exitStatus = 0;

  int argc = m_argc;
  char** argv = m_argv;
  if (init_toolkit(&argc, &argv)) {
    CInstallerDlg* dlg = new CInstallerDlg(argc, argv, settings.silent, narrow_lib(m_title),
                                           settings.langCode, settings.useCwd);
    dlg->DoModal();
    delete dlg;
    return;
  }
  if (!settings.silent) {
    const std::string line = narrow_lib(needs_display_text(m_langId)) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    m_exitStatus = kExitNoDisplay;
    return;
  }
  CHeadlessInstallerDlg* dlg = new CHeadlessInstallerDlg(argc, argv, narrow_lib(m_title),
                                                         settings.langCode, settings.useCwd);
  dlg->DoModal();
  m_exitStatus = dlg->exitStatus();
  delete dlg;  // takes the unpacked kit along
}
