// Waiting on the GUI thread while a busy window shows.
#pragma once

// Lets the windows map and paint (a busy window among them) while ms
// milliseconds pass; user input and every other event wait, so nothing else
// of the program reacts meanwhile.
void gui_busy_wait(long ms);
