// The Progress page's controls as the control panel lays them out, built
// into a frame of a test or benchmark program: the activity list finds them
// there as it finds them in the control panel.
#pragma once

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "panel/activitylist.h"

// The Progress page as the control panel lays it out, in frame; without
// the no-activity panel when noIdlePanel; with a plain "Excluded Files" list
// instead of its virtual form when plainExcluded. Returns the activity area
// sizer.
inline wxBoxSizer *build_page(wxFrame *frame, bool noIdlePanel = false, bool plainExcluded = false) {
  namespace id = activity_id;
  wxPanel *page = new wxPanel(frame, id::PANEL_ACTIVITY);
  wxBoxSizer *pageSizer = new wxBoxSizer(wxVERTICAL);
  page->SetSizer(pageSizer);
  wxStaticBox *box = new wxStaticBox(page, wxID_ANY, "Current Activity");
  wxStaticBoxSizer *boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  pageSizer->Add(boxSizer, 1, wxEXPAND | wxALL, 5);
  wxScrolledWindow *scrolled =
      new wxScrolledWindow(box, id::SCROLLEDWINDOW, wxDefaultPosition, wxSize(100, 100), wxVSCROLL | wxBORDER_NONE);
  boxSizer->Add(scrolled, 1, wxEXPAND, 5);
  scrolled->SetScrollbars(1, 1, 0, 0);
  wxBoxSizer *area = new wxBoxSizer(wxVERTICAL);
  scrolled->SetSizer(area);

  if (!noIdlePanel) {
    wxPanel *idle = new wxPanel(scrolled, id::PANEL_NO_IO);
    area->Add(idle, 0, wxEXPAND | wxTOP, 5);
    wxBoxSizer *s = new wxBoxSizer(wxHORIZONTAL);
    idle->SetSizer(s);
    s->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    s->Add(new wxStaticText(idle, wxID_STATIC, "No uploads or downloads currently in progress."), 0,
           wxALIGN_CENTER_VERTICAL | wxALL, 5);
    s->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  }
  struct line_t {
    int panel, text, text2, gauge;
    const char *t1, *t2;
  } lines[] = {
      {id::GENERAL_PROG_PANEL, id::GENERAL_PROG_TEXT, id::GENERAL_PROG_TEXT2, id::GENERAL_PROG_GAUGE,
       "General message", "1234"},
      {id::DIGEST_PROG_PANEL, id::DIGEST_PROG_TEXT, id::DIGEST_PROG_TEXT2, id::DIGEST_PROG_GAUGE,
       "Reading movie.mpg", "10.2 GB"},
  };
  for (const line_t &l : lines) {
    wxPanel *p = new wxPanel(scrolled, l.panel);
    area->Add(p, 0, wxEXPAND | wxTOP, 5);
    wxBoxSizer *h = new wxBoxSizer(wxHORIZONTAL);
    p->SetSizer(h);
    h->Add(new wxStaticBitmap(p, wxID_STATIC, wxNullBitmap, wxDefaultPosition, wxSize(32, 32)), 0,
           wxALIGN_CENTER_VERTICAL | wxTOP | wxRIGHT, 5);
    wxBoxSizer *v = new wxBoxSizer(wxVERTICAL);
    h->Add(v, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    wxBoxSizer *texts = new wxBoxSizer(wxHORIZONTAL);
    v->Add(texts, 1, wxEXPAND, 5);
    texts->Add(new wxStaticText(p, l.text, l.t1, wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_MIDDLE), 1,
               wxALIGN_BOTTOM | wxRIGHT, 5);
    texts->Add(new wxStaticText(p, l.text2, l.t2, wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT), 0,
               wxALIGN_BOTTOM | wxLEFT, 5);
    wxGauge *g = new wxGauge(p, l.gauge, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    g->SetValue(1);
    v->Add(g, 0, wxEXPAND, 5);
  }
  area->Add(new DetailsListCtrl(scrolled, id::TOSYNC_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                                wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_STATIC),
            1, wxEXPAND, 5);
  if (plainExcluded)
    area->Add(new wxListCtrl(scrolled, id::EXCLUDED_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE),
              1, wxEXPAND, 5);
  else
    area->Add(new ExcludedListCtrl(scrolled, id::EXCLUDED_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                                   wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_NONE),
              1, wxEXPAND, 5);
  area->Add(new wxListCtrl(scrolled, id::PAUSED_LISTCTRL, wxDefaultPosition, wxSize(100, 100),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE),
            1, wxEXPAND | wxALL, 5);
  for (int i = 0; i < ACTIVITY_ROWS; i++) {
    wxPanel *row = new wxPanel(scrolled, id::IO_PROG_PANEL[i], wxDefaultPosition, wxDefaultSize,
                               wxTAB_TRAVERSAL | wxBORDER_NONE);
    area->Add(row, 0, wxEXPAND, 5);
    wxBoxSizer *v = new wxBoxSizer(wxVERTICAL);
    row->SetSizer(v);
    wxBoxSizer *h = new wxBoxSizer(wxHORIZONTAL);
    v->Add(h, 1, wxEXPAND | wxTOP | wxRIGHT, 5);
    h->Add(new wxStaticBitmap(row, wxID_STATIC, wxNullBitmap, wxDefaultPosition, wxSize(32, 32), 0, "fileicon"), 0,
           wxALIGN_BOTTOM | wxTOP | wxRIGHT, 5);
    wxBoxSizer *col = new wxBoxSizer(wxVERTICAL);
    h->Add(col, 1, wxALIGN_CENTER_VERTICAL, 5);
    wxBoxSizer *texts = new wxBoxSizer(wxHORIZONTAL);
    col->Add(texts, 1, wxEXPAND, 5);
    texts->Add(new wxStaticText(row, wxID_STATIC, "Documents For Work.TXT", wxDefaultPosition, wxDefaultSize, 0,
                                "filename"),
               0, wxALIGN_BOTTOM, 5);
    texts->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL, 5);
    texts->Add(new wxStaticText(row, wxID_STATIC, "10s remaining", wxDefaultPosition, wxDefaultSize, 0, "eta"), 0,
               wxALIGN_BOTTOM, 5);
    wxBoxSizer *gs = new wxBoxSizer(wxHORIZONTAL);
    col->Add(gs, 0, wxEXPAND, 5);
    wxGauge *g = new wxGauge(row, id::IO_PROG_GAUGE[i], 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                             wxDefaultValidator, "gauge");
    g->SetValue(69);
    gs->Add(g, 1, wxALIGN_CENTER_VERTICAL, 5);
  }
  scrolled->FitInside();
  return area;
}
