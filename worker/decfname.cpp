// decfname.exe: lines of name envelopes back to path names; the twin of
// encfname.exe, whose source holds the loop of both.
#include "subprograms.h"
#include "tools.h"

int main_decfname(int argc, char **argv, char **env) { return tool_names_main(argc, argv, env, 1); }
