// Process-wide state and routines of the one executable (client and server).
#ifndef VUZI_MAIN_H
#define VUZI_MAIN_H

#include "guest/linux/multiplexer/vuzi.h"

/* The client flag word: its values travel between client and server, so they are fixed. */
#define CLIENT_TERMINAL 0x1ULL
#define CLIENT_LOGIN 0x2ULL
#define CLIENT_EXIT 0x4ULL
#define CLIENT_REDRAWWINDOW 0x8ULL
#define CLIENT_REDRAWSTATUS 0x10ULL
#define CLIENT_REPEAT 0x20ULL
#define CLIENT_SUSPENDED 0x40ULL
#define CLIENT_ATTACHED 0x80ULL
#define CLIENT_EXITED 0x100ULL
#define CLIENT_DEAD 0x200ULL
#define CLIENT_REDRAWBORDERS 0x400ULL
#define CLIENT_READONLY 0x800ULL
#define CLIENT_NOSTARTSERVER 0x1000ULL
#define CLIENT_CONTROL 0x2000ULL
#define CLIENT_CONTROLCONTROL 0x4000ULL
#define CLIENT_FOCUSED 0x8000ULL
#define CLIENT_UTF8 0x10000ULL
#define CLIENT_IGNORESIZE 0x20000ULL
#define CLIENT_IDENTIFIED 0x40000ULL
#define CLIENT_STATUSFORCE 0x80000ULL
#define CLIENT_DEFAULTSOCKET 0x8000000ULL
#define CLIENT_STARTSERVER 0x10000000ULL
#define CLIENT_NOFORK 0x40000000ULL
#define CLIENT_CONFIRMWRITES 0x4000000000ULL

/*
 * The flags a client process may announce about itself when it identifies (messages 100 and
 * 111). Every other bit is the server's own bookkeeping (attached, identified, dead, read-only,
 * redraw state...): a client that could set those would skip identification, dodge read-only
 * access or confuse the server's state, so they are dropped.
 */
#define CLIENT_IDENTIFY_MASK                                                                \
	(CLIENT_TERMINAL | CLIENT_LOGIN | CLIENT_NOSTARTSERVER | CLIENT_CONTROL |               \
	 CLIENT_CONTROLCONTROL | CLIENT_UTF8 | CLIENT_DEFAULTSOCKET | CLIENT_STARTSERVER |      \
	 CLIENT_NOFORK | CLIENT_CONFIRMWRITES)
uint64_t client_identify_flags(uint64_t);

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
const char *program_version(void);
char *name_clean(const char *, int);
int name_valid(const char *);
int client_main(struct event_base *, int, char **, uint64_t, int);
int tty_add_features(int *, const char *, const char *);

#endif
