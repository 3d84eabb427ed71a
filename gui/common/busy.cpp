/*
 * Waits in 10 ms steps, handling UI events between them, so the total can slightly exceed ms.
 */
#include "common/busy.h"

#include <wx/evtloop.h>
#include <wx/stopwatch.h>
#include <wx/utils.h>

void gui_busy_wait(long ms) {
  wxEventLoopGuarantor loop;
  wxStopWatch watch;
  while (watch.Time() < ms) {
    if (wxEventLoopBase *active = wxEventLoopBase::GetActive()) active->YieldFor(wxEVT_CATEGORY_UI);
    wxMilliSleep(10);
  }
}
