// The server: its clients, their terminals, the command queue and the server-wide routines.
#ifndef VUZI_SERVER_H
#define VUZI_SERVER_H

#include <termios.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/proc.h"
#include "guest/linux/multiplexer/vuzi_main.h"
#include "guest/linux/multiplexer/window.h"

struct tty_term;
struct key_table;
struct format_job_tree;

/* Client flags the server keeps for itself (the exchanged ones are in vuzi_main.h). */
#define CLIENT_DOUBLECLICK 0x100000ULL
#define CLIENT_TRIPLECLICK 0x200000ULL
#define CLIENT_SIZECHANGED 0x400000ULL
#define CLIENT_STATUSOFF 0x800000ULL
#define CLIENT_REDRAWSTATUSALWAYS 0x1000000ULL
#define CLIENT_REDRAWOVERLAY 0x2000000ULL
#define CLIENT_NOOUTPUT 0x4000000ULL
#define CLIENT_REDRAWMENU 0x20000000ULL
#define CLIENT_REDRAWSCROLLBARS 0x80000000ULL
#define CLIENT_PAUSEAFTER 0x100000000ULL
#define CLIENT_WAITEXIT 0x200000000ULL
#define CLIENT_WINDOWSIZECHANGED 0x400000000ULL
#define CLIENT_NEWLAYOUTS 0x800000000ULL
#define CLIENT_BRACKETPASTING 0x1000000000ULL
#define CLIENT_ASSUMEPASTING 0x2000000000ULL
#define CLIENT_NODETACHONDESTROY 0x8000000000ULL
#define CLIENT_REPLIESDROPPED 0x10000000000ULL /* a control client fell too far behind */
#define CLIENT_ALLREDRAWFLAGS                                                               \
	(CLIENT_REDRAWWINDOW | CLIENT_REDRAWSTATUS | CLIENT_REDRAWSTATUSALWAYS |             \
	 CLIENT_REDRAWBORDERS | CLIENT_REDRAWOVERLAY | CLIENT_REDRAWMENU)
#define CLIENT_UNATTACHEDFLAGS (CLIENT_DEAD | CLIENT_SUSPENDED | CLIENT_EXIT)

/* Message types between client and server. */
enum msgtype {
	MSG_IDENTIFY_FLAGS = 100,
	MSG_IDENTIFY_TERM,
	MSG_IDENTIFY_TTYNAME,
	MSG_IDENTIFY_OLDCWD,
	MSG_IDENTIFY_STDIN,
	MSG_IDENTIFY_ENVIRON,
	MSG_IDENTIFY_DONE,
	MSG_IDENTIFY_CLIENTPID,
	MSG_IDENTIFY_CWD,
	MSG_IDENTIFY_FEATURES,
	MSG_IDENTIFY_STDOUT,
	MSG_IDENTIFY_LONGFLAGS,
	MSG_IDENTIFY_TERMINFO,

	MSG_COMMAND = 200,
	MSG_DETACH,
	MSG_DETACHKILL,
	MSG_EXIT,
	MSG_EXITED,
	MSG_EXITING,
	MSG_LOCK,
	MSG_READY,
	MSG_RESIZE,
	MSG_SHELL,
	MSG_SHUTDOWN,
	MSG_OLDSTDERR,
	MSG_OLDSTDIN,
	MSG_OLDSTDOUT,
	MSG_SUSPEND,
	MSG_UNLOCK,
	MSG_WAKEUP,
	MSG_EXEC,
	MSG_FLAGS,

	MSG_READ_OPEN = 300,
	MSG_READ,
	MSG_READ_DONE,
	MSG_WRITE_OPEN,
	MSG_WRITE,
	MSG_WRITE_READY,
	MSG_WRITE_CLOSE,
	MSG_READ_CANCEL,
	MSG_WRITE_DONE
};

struct msg_command {
	int argc;
}; /* followed by packed argv */

/* One cell of a client's composed view. */
struct tty_frame_cell {
	struct grid_cell gc;
};

/* A client's outer terminal. */
struct tty {
	struct client *client;
	int fd;
	u_int sx;
	u_int sy;
	u_int xpixel;
	u_int ypixel;
	struct tty_term *term;
	int flags;
#define TTY_STARTED 0x1
#define TTY_OPENED 0x2
#define TTY_FREEZE 0x4
#define TTY_HAVEDA 0x100     /* primary device attributes received */
#define TTY_HAVEXDA 0x200    /* extended device attributes received */
#define TTY_HAVEDA2 0x800    /* secondary device attributes received */
#define TTY_HAVESYNC 0x10000 /* synchronized-output mode report received */
#define TTY_ALLREPLIES (TTY_HAVEDA | TTY_HAVEXDA | TTY_HAVEDA2 | TTY_HAVESYNC)
	struct termios tio;
	struct event event_in;
	struct event event_out;
	struct evbuffer *in;
	struct evbuffer *out;
	size_t written;	  /* bytes written to the terminal */
	size_t discarded; /* bytes of output dropped because the terminal failed */
	struct event key_timer;
	struct event query_timer;

	/* What the terminal shows now, row by row, and the last attributes written. */
	struct grid_cell *shown;
	u_int shown_sx;
	u_int shown_sy;
	struct grid_cell cell;
	int cx;
	int cy;
	int mode;
};

struct client_file_stream {
	int opened;
	int ready;
	int error;
	struct evbuffer *buffer;
};

enum client_exit_type { CLIENT_EXIT_RETURN, CLIENT_EXIT_SHUTDOWN, CLIENT_EXIT_DETACH };

struct cmdq_list;
struct client {
	const char *name;
	struct vuzipeer *peer;
	struct cmdq_list *queue;

	pid_t pid;
	int fd;
	int out_fd;
	int retval;

	struct timeval creation_time;
	struct timeval activity_time;
	struct timeval paste_time;

	struct environ *environ;
	char *title;
	char *cwd;

	char *term_name;
	char *term_type;
	int term_features;
	int term_removed_features; /* features "name@" took away: never added again */
	char *term_description;	   /* what the terminal said it is (extended attributes) */
	char **term_caps;
	u_int term_ncaps;

	char *ttyname;
	struct tty tty;

	uint64_t flags;

	enum client_exit_type exit_type;
	enum msgtype exit_msgtype;
	char *exit_session;
	char *exit_message;

	struct client_file_stream streams[3];

	struct key_table *keytable;
	struct timeval last_key_time;
	struct event repeat_timer;
	struct event exit_timer;
	struct event cycle_timer; /* redraws the status line while a format cycles */

	struct session *session;
	struct session *last_session;

	u_int source_file_depth; /* source-file commands running for this client */
	struct control_state *control_state;
	uint64_t pause_age; /* milliseconds a control client's pane output may wait */

	/* Results of the "#()" commands of this client's formats. */
	struct format_job_tree *jobs;

	int references;

	TAILQ_ENTRY(client) entry;
};
TAILQ_HEAD(clients, client);

/* ---- server.cpp ---- */
extern struct vuziproc *server_proc;
extern struct clients clients;
extern struct cmd_find_state marked_pane;
extern int server_exit;
extern struct timeval start_time;
int server_create_socket(uint64_t, char **);
int server_start(struct vuziproc *, uint64_t, struct event_base *, int, char *);
void server_update_socket(void);
void server_add_accept(int);
void server_send_exit(void);
void server_add_message(const char *, ...) printflike(1, 2);
void server_acl_init(void);
int server_acl_user_find(uid_t, int);
void server_acl_user_allow(uid_t, int);
void server_acl_user_deny(uid_t, int);
void server_acl_user_allow_write(uid_t, int);
void server_acl_user_deny_write(uid_t, int);
int server_acl_join(struct client *);
#define SERVER_ACL_READONLY 0x1
#define SERVER_ACL_GROUP 0x2

/* ---- server_client.cpp ---- */
struct client *server_client_create(int);
void server_client_lost(struct client *);
void server_client_unref(struct client *);
void server_client_set_session(struct client *, struct session *);
void server_client_detach(struct client *, enum msgtype);
void server_client_exec(struct client *, const char *);
int server_client_open(struct client *, char **);
int server_client_check_nested(struct client *);
void server_client_loop(void);
void server_client_check_pane_buffer(struct window_pane *);
void server_client_check_exit(struct client *, int);
u_int server_client_how_many(void);
const char *server_client_get_cwd(struct client *, struct session *);
const char *server_client_get_key_table(struct client *);
void server_client_set_key_table(struct client *, const char *);
void server_client_handle_key(struct client *, key_code, const char *, size_t);
void server_client_print(struct client *, int, struct evbuffer *);
const char *server_client_get_flags(struct client *);
void server_client_set_flags(struct client *, const char *);
uint64_t server_client_paste_limit_check(struct client *, uint64_t);

/* ---- file.cpp: a client's standard output and error, written through the client ---- */
void file_print(struct client *, const char *, ...) printflike(2, 3);
void file_error(struct client *, const char *, ...) printflike(2, 3);
void file_print_buffer(struct client *, void *, size_t);
int file_write_ready(struct client *, struct imsg *);
int file_write_done(struct client *, struct imsg *);
int file_write_left(struct client *);
void file_free_streams(struct client *);
/* Client side: the server's requests to write to the client's standard streams. */
void file_write_open(struct vuzipeer *, struct imsg *);
void file_write_data(struct imsg *);
void file_write_close(struct vuzipeer *, struct imsg *);
int file_client_left(void);

/* ---- cmd_wait_for.cpp ---- */
void cmd_wait_for_flush_client(struct client *);
void cmd_wait_for_flush(void);

/* ---- cfg.cpp ---- */
extern int cfg_finished;
extern struct client *cfg_client;
void start_cfg(void);
int load_cfg(const char *, struct client *, struct cmdq_item *, struct cmd_find_state *, int,
    struct cmdq_item **);
int load_cfg_from_buffer(const void *, size_t, const char *, struct client *,
    struct cmdq_item *, struct cmd_find_state *, int, struct cmdq_item **);
void cfg_add_cause(const char *, ...) printflike(1, 2);
void cfg_print_causes(struct cmdq_item *);
void cfg_show_causes(struct session *);
u_int cfg_count_causes(void);

/* ---- server_fn.cpp ---- */
void server_redraw_client(struct client *);
void server_status_client(struct client *);
void server_redraw_session(struct session *);
void server_redraw_window(struct window *);
void server_status_session(struct session *);
void server_kill_pane(struct window_pane *);
void server_kill_window(struct window *, int);
void server_destroy_pane(struct window_pane *, int);
void server_destroy_session(struct session *);
void server_check_unattached(void);
void server_renumber_session(struct session *);
struct session *server_find_session(struct session *, int (*)(struct session *, struct session *));
void server_unzoom_window(struct window *);
void recalculate_sizes(void);
void default_window_size(struct client *, struct session *, struct window *, u_int *, u_int *,
    int);
char *default_window_name(struct window *);
void check_window_name(struct window *);
void server_client_remove_pane(struct window_pane *);
void recalculate_size(struct window *, int);

/* ---- tty.cpp: the client's terminal ---- */
int tty_init(struct tty *, struct client *);
int tty_open(struct tty *, char **);
void tty_start_tty(struct tty *);
void tty_stop_tty(struct tty *);
void tty_close(struct tty *);
void tty_free(struct tty *);
void tty_resize(struct tty *);
void tty_set_size(struct tty *, u_int, u_int, u_int, u_int);
void tty_puts(struct tty *, const char *);
void tty_write_raw(struct tty *, const char *, size_t);
void tty_draw_client(struct client *, int);
void tty_send_requests(struct tty *);
int tty_colours(struct tty *);
void tty_log_output(const char *, size_t);
int tty_output_log_open(void);
/* A terminal's answer to a query at the start of the buffer: 0 consumed (its length in the last
 * argument), 1 incomplete, -1 not an answer. */
int tty_keys_reply(struct tty *, const u_char *, size_t, size_t *);
void tty_refresh_features(struct tty *);
/* Decodes one key from the start of the buffer: bytes used, or 0 when more are needed. */
size_t tty_keys_next(const u_char *, size_t, int, key_code *);

/* ---- cmd_queue.cpp and cmd_find.cpp ---- */
struct cmd_find_state {
	int flags;
	struct cmd_find_state *current;
	struct session *s;
	struct winlink *wl;
	struct window *w;
	struct window_pane *wp;
	int idx;
};
/* The key that started a command list (KEYC_NONE for none). */
struct key_event {
	key_code key;
};
typedef enum cmd_retval (*cmdq_cb)(struct cmdq_item *, void *);
struct cmdq_list *cmdq_new(void);
void cmdq_free(struct cmdq_list *);
#define CMDQ_STATE_REPEAT 0x1
#define CMDQ_STATE_CONTROL 0x2
#define CMDQ_STATE_NOHOOKS 0x4
struct cmdq_state *cmdq_new_state(struct cmd_find_state *, struct key_event *, int);
struct cmdq_state *cmdq_copy_state(struct cmdq_state *, struct cmd_find_state *);
void cmdq_add_format(struct cmdq_state *, const char *, const char *, ...) printflike(3, 4);
struct cmdq_state *cmdq_get_state(struct cmdq_item *);
struct key_event *cmdq_get_event(struct cmdq_item *);
struct cmd *cmdq_get_cmd(struct cmdq_item *);
void cmdq_insert_hook(struct session *, struct cmdq_item *, struct cmd_find_state *,
    const char *, ...) printflike(4, 5);
void cmdq_guard(struct cmdq_item *, const char *, int);
void cmdq_print_data(struct cmdq_item *, struct evbuffer *);
void cmdq_remove(struct cmdq_item *);
struct cmdq_state *cmdq_link_state(struct cmdq_state *);
void cmdq_free_state(struct cmdq_state *);
void cmdq_add_formats(struct cmdq_state *, struct format_tree *);
void cmdq_merge_formats(struct cmdq_item *, struct format_tree *);
int cmdq_get_flags(struct cmdq_item *);
struct cmdq_item *cmdq_running(struct client *);
struct cmdq_item *cmdq_get_command(struct cmd_list *, struct cmdq_state *);
struct cmdq_item *cmdq_get_callback1(const char *, cmdq_cb, void *);
#define cmdq_get_callback(cb, data) cmdq_get_callback1(#cb, cb, data)
struct cmdq_item *cmdq_get_error(const char *);
const char *cmdq_get_name(struct cmdq_item *);
struct cmdq_item *cmdq_append(struct client *, struct cmdq_item *);
struct cmdq_item *cmdq_insert_after(struct cmdq_item *, struct cmdq_item *);
u_int cmdq_next(struct client *);
void cmdq_continue(struct cmdq_item *);
struct client *cmdq_get_client(struct cmdq_item *);
struct client *cmdq_get_target_client(struct cmdq_item *);
struct cmd_find_state *cmdq_get_target(struct cmdq_item *);
struct cmd_find_state *cmdq_get_source(struct cmdq_item *);
struct cmd_find_state *cmdq_get_current(struct cmdq_item *);
void cmdq_error(struct cmdq_item *, const char *, ...) printflike(2, 3);
void cmdq_print(struct cmdq_item *, const char *, ...) printflike(2, 3);
void cmd_find_clear_state(struct cmd_find_state *, int);
int cmd_find_empty_state(struct cmd_find_state *);
int cmd_find_valid_state(struct cmd_find_state *);
void cmd_find_copy_state(struct cmd_find_state *, struct cmd_find_state *);
void cmd_find_from_session(struct cmd_find_state *, struct session *, int);
void cmd_find_from_winlink(struct cmd_find_state *, struct winlink *, int);
int cmd_find_from_window(struct cmd_find_state *, struct window *, int);
int cmd_find_from_pane(struct cmd_find_state *, struct window_pane *, int);
int cmd_find_from_client(struct cmd_find_state *, struct client *, int);
int cmd_find_from_nothing(struct cmd_find_state *, int);
int cmd_find_from_session_window(struct cmd_find_state *, struct session *, struct window *,
    int);
int cmd_find_from_winlink_pane(struct cmd_find_state *, struct winlink *, struct window_pane *,
    int);
void cmd_find_log_state(const char *, struct cmd_find_state *);
int cmd_find_target(struct cmd_find_state *, struct cmdq_item *, const char *,
    enum cmd_find_type, int);
struct session *cmd_find_best_session(int);
struct client *cmd_find_best_client(struct session *);
struct client *cmd_find_client(struct cmdq_item *, const char *, int);

/* ---- key bindings ---- */
struct key_binding {
	key_code key;
	struct cmd_list *cmdlist;
	const char *note;
	int flags;
#define KEY_BINDING_REPEAT 0x1
	RB_ENTRY(key_binding) entry;
};
RB_HEAD(key_bindings, key_binding);
struct key_table {
	const char *name;
	struct timeval activity_time;
	struct key_bindings key_bindings;
	struct key_bindings default_key_bindings;
	u_int references;
	RB_ENTRY(key_table) entry;
};
RB_HEAD(key_tables, key_table);
struct key_table *key_bindings_get_table(const char *, int);
void key_bindings_unref_table(struct key_table *);
struct key_binding *key_bindings_get(struct key_table *, key_code);
void key_bindings_add(const char *, key_code, const char *, int, struct cmd_list *);
void key_bindings_remove(const char *, key_code);
void key_bindings_init(void);
struct cmdq_item *key_bindings_dispatch(struct key_binding *, struct cmdq_item *,
    struct client *, struct cmd_find_state *);

#endif
