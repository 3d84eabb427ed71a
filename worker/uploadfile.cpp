// uploadfile.exe: testupload.exe with three round trips (none, the change,
// none); testupload.cpp holds both.
#include "subprograms.h"
#include "tools.h"

int main_uploadfile(int argc, char **argv, char **env) { return tool_upload_main(argc, argv, env, 1); }
