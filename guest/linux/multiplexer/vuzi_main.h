// Process-wide state and routines of the one executable (client and server).
#ifndef VUZI_MAIN_H
#define VUZI_MAIN_H

#include "guest/linux/multiplexer/vuzi.h"

#define CLIENT_NOSTARTSERVER 0x1000ULL
#define CLIENT_LOGIN 0x2ULL
#define CLIENT_CONTROL 0x2000ULL
#define CLIENT_CONTROLCONTROL 0x4000ULL
#define CLIENT_DEFAULTSOCKET 0x8000000ULL
#define CLIENT_UTF8 0x10000ULL
#define CLIENT_NOFORK 0x40000000ULL

extern const char *socket_path;
extern char **cfg_files;
extern u_int cfg_nfiles;
extern int cfg_quiet;
extern int ptm_fd;
extern const char *shell_command;
/* Whether the process title can be set (the program's own main prepares it). */
extern int proctitle_ready;

int vuzi_main(int, char **);
[[noreturn]] void print_usage(int);
void expand_paths(const char *, char ***, u_int *, int);
int shell_is_usable(const char *);
char *shell_program_name(const char *, int);
void fd_set_blocking(int, int);
uint64_t get_timer(void);
const char *signal_name(int);
const char *current_directory(void);
const char *home_directory(void);
const char *getversion(void);
char *name_clean(const char *, int);
int name_valid(const char *);
int client_main(struct event_base *, int, char **, uint64_t, int);
int tty_add_features(int *, const char *, const char *);

#endif
