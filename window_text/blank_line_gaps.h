// The gaps between the parts of a final page's text, as the attributes of a
// label of either window: each blank line between two parts (see
// spaced_lines) drawn at half the height of a line of text. Header only: it
// needs Pango, which the windows have and window_text does not link.
#pragma once

#include <pango/pango.h>

#include <string>

#include "window_text/window_labels.h"

// A new list (the caller unrefs it) for the label showing `text` (UTF-8).
inline PangoAttrList* blank_line_gaps(const std::string& text) {
  PangoAttrList* gaps = pango_attr_list_new();
  for (size_t at : blank_lines(text)) {
    PangoAttribute* half = pango_attr_scale_new(0.5);
    half->start_index = static_cast<guint>(at);
    half->end_index = static_cast<guint>(at + 1);
    pango_attr_list_insert(gaps, half);
  }
  return gaps;
}
