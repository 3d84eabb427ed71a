// The sub-programs of zelvo-worker.exe: each is a program's main entry,
// selected by name by the multi-call entry, and returns the exit status.
#pragma once

int main_buildlocal(int argc, char **argv, char **env);
int main_encfname(int argc, char **argv, char **env);
int main_testupload(int argc, char **argv, char **env);
int main_printappdir(int argc, char **argv, char **env);
int main_updateremote(int argc, char **argv, char **env);
int main_zelvo_refresh(int argc, char **argv, char **env);
int main_uploadfile(int argc, char **argv, char **env);
int main_decfname(int argc, char **argv, char **env);
int main_readshm(int argc, char **argv, char **env);
int main_verify(int argc, char **argv, char **env);
int main_dumplocal(int argc, char **argv, char **env);
int main_rebuildremote(int argc, char **argv, char **env);
int main_zelvo_worker(int argc, char **argv, char **env);
int main_dumpremote(int argc, char **argv, char **env);
int main_testcheck(int argc, char **argv, char **env);
int main_thumbnailmaker(int argc, char **argv, char **env);

// The program path with everything after its last "/" (or, when it has none,
// its last "\\") replaced by name; name alone when it has neither. The
// buffer (malloc'ed) lives for the process; NULL when it cannot be had.
char *zelvo_helper_rewrite_path(const char *path, const char *name);
