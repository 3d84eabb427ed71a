// The GUI engine facade's own state.
#include "facade/guiutil.h"

init_t GUIUTIL_INIT_VARS;
init_t *G = &GUIUTIL_INIT_VARS;
apr_time_t GUIUTIL_LAST_SPIN_TIME = 0;

int guiutil_global_init(const init_t *iv) {
  GUIUTIL_INIT_VARS = *iv;
  GUIUTIL_LAST_SPIN_TIME = apr_time_now();
  return 0;
}
