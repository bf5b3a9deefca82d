// Start-up: command-line scan, language choice, then the wizard flow with the
// window, or without a display with the terminal (silent mode only).
// Nothing on the command line is an error: what is not understood is skipped.
#include "app/installer_app.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/terminal_view.h"
#include "app/wizard_flow.h"

StartupSettings scan_command_line(int argc, char** argv, const char* localeName) {
  StartupSettings settings;
  int first = 1;
  // "usecwd" counts only as the very first argument, byte for byte.
  if (argc > 1 && argv[1] != nullptr && strcmp(argv[1], "usecwd") == 0) {
    settings.useCwd = true;
    first = 2;
  }
  std::vector<bool> taken;
  settings.unattended = scan_unattended_options(argc, argv, &taken);
  for (int i = first; i < argc; ++i) {
    const char* arg = argv[i];
    if (taken[i] || arg == nullptr || (arg[0] != '-' && arg[0] != '/')) continue;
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
  FlowSettings flow;
  // A dry run is unattended by nature and never opens a window: with or
  // without a display it tells what it found on the terminal.
  const UnattendedOptions& unattended = settings.unattended;
  flow.silent = settings.silent || unattended.m_dryRun;
  flow.langCode = settings.langCode;
  flow.dryRun = unattended.m_dryRun;
  flow.templateDir = unattended.m_templateDir;
  flow.report = unattended.m_hasReport ? unattended.m_report : WideString();
  std::unique_ptr<WizardView> view;
  if (unattended.m_dryRun) {
    view.reset(new TerminalView());
  } else if (init_window_toolkit(&argc, &argv)) {
    view = m_makeWindow(narrow_lib(m_title));
  } else if (!settings.silent) {
    const std::string line = narrow_lib(needs_display_text(m_langId)) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    m_exitStatus = kExitNoDisplay;
    return;
  } else {
    view.reset(new TerminalView());
  }
  // Looked for once the toolkit has taken its own arguments, as before.
  flow.kitPath = kit_path(settings.useCwd);
  {
    WizardFlow wizard(*view, flow);
    wizard.run();
    m_exitStatus = wizard.exitStatus();
  }  // the flow goes first: it waits for its worker and takes the unpacked kit along
}
