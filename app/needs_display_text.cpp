// The one sentence of the program that no resource holds: said when there is
// no display and no silent mode was asked for. UTF-8, one per language; a
// language missing here gets the English sentence.
#include "app/terminal_view.h"

namespace {

struct NeedsDisplayText {
  LangIdType lang;
  const char* text;
};

const NeedsDisplayText kNeedsDisplay[] = {
    {kLangRu, "Мастеру установки нужен дисплей; запустите его с ключом -S, чтобы установить без дисплея."},
    {kLangUk, "Майстру установки потрібен дисплей; запустіть його з ключем -S, щоб установити без дисплея."},
    {kLangEn, "The installation wizard needs a display; start it with -S to install without one."},
    {kLangLv, "Instalēšanas vednim ir nepieciešams displejs; palaidiet to ar -S, lai instalētu bez displeja."},
    {kLangLt, "Diegimo vedliui reikia ekrano; paleiskite jį su -S, kad įdiegtumėte be ekrano."},
    {kLangBg, "Съветникът за инсталиране се нуждае от дисплей; стартирайте го с -S, за да инсталирате без дисплей."},
    {kLangDe, "Der Installationsassistent benötigt ein Display; starten Sie ihn mit -S, um ohne Display zu installieren."},
    {kLangRo, "Asistentul de instalare are nevoie de un ecran; porniţi-l cu -S pentru a instala fără ecran."},
    {kLangKk, "Орнату шеберіне дисплей қажет; дисплейсіз орнату үшін оны -S кілтімен іске қосыңыз."},
    {kLangVi, "Trình cài đặt cần có màn hình; hãy chạy với -S để cài đặt mà không cần màn hình."},
    {kLangTr, "Kurulum sihirbazı bir ekran gerektirir; ekran olmadan kurmak için -S ile başlatın."},
    // Georgian: the English sentence, until a translator gives one.
};

}  // namespace

const char* needs_display_utf8(LangIdType lang) {
  const char* english = nullptr;
  for (const NeedsDisplayText& entry : kNeedsDisplay) {
    if (entry.lang == lang) return entry.text;
    if (entry.lang == kLangEn) english = entry.text;
  }
  return english;
}

WideString needs_display_text(LangIdType lang) { return widen_lib(needs_display_utf8(lang)); }
