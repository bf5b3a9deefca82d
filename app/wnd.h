// Base of the installer window: what a message box needs from its owner.
#pragma once

#include "platform/text_utils.h"

class CWnd {
 public:
  virtual ~CWnd() {}
  // The window's title; message boxes owned by the window take it as theirs.
  virtual WideString getTitle() const { return WideString(); }
};
