// The wizard's pages: sets of widgets placed by coordinates in the window's
// fixed container. Pages are created hidden; the window shows and hides their
// widgets in m_widgets order when it changes pages. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/text_utils.h"
#include "window_text/window_labels.h"

class WizardDialogPage {
 public:
  explicit WizardDialogPage(GtkWidget* container) : m_parent(container) {}
  virtual ~WizardDialogPage() {}
  // Called after the page's widgets have been shown.
  virtual void onShow() {}

  GtkWidget* m_parent;
  std::vector<GtkWidget*> m_widgets;  // creation order

 protected:
  // Puts `widget` into the container at (x, y) and records it.
  void place(GtkWidget* widget, int x, int y);
  // Adds the side picture at the container's origin and records it.
  GtkWidget* addPicture(GdkPixbuf* picture);
};

// The wizard's buttons, 80 x 30 where their labels fit at the user's font.
const int kButtonWidth = 80;
const int kButtonHeight = 30;

// The user's font size in Pango units.
int user_font_size();

// Keeps the label's text inside the box it is given, at the user's font:
// whenever it is allocated, a line wider than the box wraps in its width,
// and a text higher than `maxHeight` (when > 0) has its room grown (see
// on_overflow). A label given its text by set_label_text has its paths
// shortened first.
void fit_label(GtkWidget* label, int maxHeight = 0);
// Called when a label of fit_label with a `maxHeight` is `overflow` pixels
// too high; the label's room grows by as much.
typedef void (*OverflowHandler)(GtkWidget* label, int overflow, void* data);
void on_overflow(GtkWidget* label, OverflowHandler handler, void* data);
// Sets `text` on a wrapping label so that each absolute path in it stays on
// one line: a path wider than the label is shortened in its middle with an
// ellipsis (again whenever the label's font or width changes); the full text
// is then the label's tooltip.
void set_label_text(GtkWidget* label, const std::string& text);
// `path` shortened in its middle ("/home/u/…/tmplts") to at most `width`
// pixels in `layout`'s font; unchanged when it fits. Whole characters only.
std::string shorten_middle(PangoLayout* layout, const std::string& path, int width);
// How the label's text lies: the pixel extent of its layout (logical and
// ink together, from the label's origin).
void label_text_size(GtkWidget* label, int* width, int* height);

// The large top-left text of the pages with a picture: a box of 330 x 250 at
// (170, 10) holding the label, wrapping (long words and paths too), aligned
// to its top-left corner, without text. The text keeps kMainLabelMargin
// pixels from the box's right edge, which is the window's, and is made to fit
// the box's height down to `maxHeight` (the success page's check box stands
// below its text). Returns the box; the label goes to `label`.
const int kMainLabelMargin = 6;
GtkWidget* createMainAreaLabel(GtkWidget* container, GtkWidget** label, int maxHeight = 250);

class MessagePage : public WizardDialogPage {
 public:
  // `maxHeight`: how high the text may run (see createMainAreaLabel).
  MessagePage(GtkWidget* container, GdkPixbuf* picture, const WideString& text,
              int maxHeight = 250);
  void setMessage(const WideString& text);

  GtkWidget* m_image;
  GtkWidget* m_label;
};

// How high the success page's text may run: the check box below it, which
// follows the text down, still stands above the buttons.
const int kSuccessTextHeight = 262;

class SuccessFinalPage : public MessagePage {
 public:
  SuccessFinalPage(GtkWidget* container, GdkPixbuf* picture, const WideString& text);
  bool isShowReadmeChecked() const;

  GtkWidget* m_openDescrCheck;
  int m_checkY;  // where the check box stands now
};

class DirSelectPage : public WizardDialogPage {
 public:
  DirSelectPage(GtkWidget* container, GdkPixbuf* picture);
  void onShow() override {}
  void setPath(const WideString& path);
  void setPath(const std::string& path);
  // The entry's text; empty when it has none.
  WideString getPath() const;
  // Folder chooser, opened on the folder the entry names where it exists,
  // else on the nearest parent that does; accepted as it opened it keeps the
  // entry's text, and an accepted other local folder replaces it. The focus
  // then returns to the entry.
  void showDirDialog();
  // The focus in the entry, all its text selected.
  void focusEntry();

  GtkWidget* m_image;
  GtkWidget* m_pathEntry;
  GtkWidget* m_promptLabel;
  GtkWidget* m_catalogLabel;
  GtkWidget* m_browseButton;
};

// "clicked" of the browse button; `page` is the DirSelectPage. Returns 0.
int button_clicked_handler(GtkWidget* widget, void* page);

class ProgressPage : public WizardDialogPage {
 public:
  ProgressPage(GtkWidget* container, int barWidth);
  // Label: the finishing text at exactly 100, the start text otherwise.
  void setProgress(int percent);
  // The line below the bar: the file being installed, shortened in its
  // middle to the bar's width.
  void setFile(const WideString& text);

  // The bar (at m_barY), the percentage and the file's line below the text.
  void placeBelowText();

  GtkWidget* m_label;
  GtkWidget* m_progressBar;
  GtkWidget* m_percentLabel;  // right of the bar, centred on it
  GtkWidget* m_fileLabel;
  int m_barY;          // the bar's top
  int m_percentWidth;  // the percentage's room right of the bar
  std::string m_startText;
  std::string m_finishText;
};
