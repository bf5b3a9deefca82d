// The wizard's pages: sets of widgets placed by coordinates in the window's
// fixed container. Pages are created hidden; the window shows and hides their
// widgets in m_widgets order when it changes pages. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/text_utils.h"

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

// The large top-left text of the pages with a picture: 330 x 250 at (170, 10),
// wrapping, aligned to its top-left corner, without text.
GtkWidget* createMainAreaLabel(GtkWidget* container);

class MessagePage : public WizardDialogPage {
 public:
  MessagePage(GtkWidget* container, GdkPixbuf* picture, const WideString& text);
  void setMessage(const WideString& text);

  GtkWidget* m_image;
  GtkWidget* m_label;
};

class SuccessFinalPage : public MessagePage {
 public:
  SuccessFinalPage(GtkWidget* container, GdkPixbuf* picture, const WideString& text);
  bool isShowReadmeChecked() const;

  GtkWidget* m_openDescrCheck;
};

class DirSelectPage : public WizardDialogPage {
 public:
  DirSelectPage(GtkWidget* container, GdkPixbuf* picture);
  void onShow() override {}
  void setPath(const WideString& path);
  void setPath(const std::string& path);
  // The entry's text; empty when it has none.
  WideString getPath() const;
  // Folder chooser; an accepted local folder replaces the entry's text.
  void showDirDialog();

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

  GtkWidget* m_label;
  GtkWidget* m_progressBar;
  std::string m_startText;
  std::string m_finishText;
};
