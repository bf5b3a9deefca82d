// The pages of the GTK 4 window. Each page is one widget of the window's
// page stack, laid out by boxes at the proportions of the 500 x 360 window
// at the user's font and a scale of 1, and growing (never shrinking its
// fonts) where a text or the screen's scale needs more room. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "platform/text_utils.h"

namespace gtk4 {

// The proportions, in pixels at a scale of 1.
const int kWindowWidth = 500;
const int kPageHeight = 305;    // the pages; the separator and buttons below
const int kPictureWidth = 158;  // the side picture's own size
const int kPictureHeight = 286;
const int kTextLeft = 170;  // where the texts right of the picture start
const int kTextRightMargin = 6;
const int kTextWidth = kWindowWidth - kTextLeft - kTextRightMargin;
const int kButtonWidth = 80;
const int kButtonHeight = 30;

// The pages' own style on `display`; once, before the first page is made.
void add_page_styles(GdkDisplay* display);

// Gives a control labelled `label` (with its "_" mnemonic mark) the name a
// screen reader reads, the label as shown, and its mnemonic as its key
// shortcut ("Alt+N"): the toolkit would read the mark along.
void name_control(GtkWidget* control, const std::string& label);

// Gives the wrapping label of `width` (its box, its padding included) at
// least the height its text takes there in its own font, and a little more
// (at least `floor`); whether that changed. The toolkit lays a page out by
// asking a label how wide it must be for the height it is given: at
// exactly its own height it can answer wider than its box.
bool fit_text_height(GtkWidget* label, int width, int floor = -1);

class WizardPage {
 public:
  virtual ~WizardPage() {}
  // Makes the page's texts' boxes as high as their texts; whether any
  // changed (the window is laid out again before it counts as drawn).
  virtual bool fitTexts() { return false; }
  // The page's widget in the window's stack.
  GtkWidget* m_root = nullptr;
};

// A page with the side picture and a wrapping main text at its top left.
class MessagePage : public WizardPage {
 public:
  MessagePage(GdkPaintable* picture, const WideString& text);
  void setMessage(const WideString& text);
  bool fitTexts() override { return fit_text_height(m_label, kTextWidth, m_textFloor); }

  GtkWidget* m_image;
  GtkWidget* m_label;
  GtkWidget* m_column;   // the box right of the picture
  int m_textFloor = -1;  // the least height of the text's box
};

class SuccessFinalPage : public MessagePage {
 public:
  SuccessFinalPage(GdkPaintable* picture, const WideString& text);
  bool isShowReadmeChecked() const;

  GtkWidget* m_openDescrCheck;
};

class DirSelectPage : public WizardPage {
 public:
  explicit DirSelectPage(GdkPaintable* picture);
  void setPath(const WideString& path);
  // The entry's text; empty when it has none.
  WideString getPath() const;
  // The folder chooser, opened on the folder the entry names where it
  // exists, else on the nearest parent that does; accepted as it opened it
  // keeps the entry's text, an accepted other local folder replaces it. The
  // focus then returns to the entry.
  void showDirDialog();
  // The focus in the entry, all its text selected.
  void focusEntry();
  bool fitTexts() override { return fit_text_height(m_promptLabel, kTextWidth); }

  GtkWidget* m_image;
  GtkWidget* m_pathEntry;
  GtkWidget* m_promptLabel;
  GtkWidget* m_catalogLabel;
  GtkWidget* m_browseButton;
};

class ProgressPage : public WizardPage {
 public:
  ProgressPage();
  // Label: the finishing text at exactly 100, the start text otherwise.
  void setProgress(int percent);
  // The line below the bar: the file being installed, shortened in its middle.
  void setFile(const WideString& text);

  GtkWidget* m_label;
  GtkWidget* m_progressBar;
  GtkWidget* m_percentLabel;
  GtkWidget* m_fileLabel;
  std::string m_startText;
  std::string m_finishText;
};

}  // namespace gtk4
