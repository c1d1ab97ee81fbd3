// The server's model: sessions with their winlinks, windows with their panes and layout cells.
#ifndef VUZI_WINDOW_H
#define VUZI_WINDOW_H

#include <termios.h>

#include <bsd/sys/tree.h>

#include "guest/linux/multiplexer/vuzi.h"

#ifndef TAILQ_REPLACE
#define TAILQ_REPLACE(head, elm, elm2, field)                                               \
	do {                                                                                \
		if (((elm2)->field.tqe_next = (elm)->field.tqe_next) != NULL)               \
			(elm2)->field.tqe_next->field.tqe_prev = &(elm2)->field.tqe_next;   \
		else                                                                        \
			(head)->tqh_last = &(elm2)->field.tqe_next;                         \
		(elm2)->field.tqe_prev = (elm)->field.tqe_prev;                             \
		*(elm2)->field.tqe_prev = (elm2);                                           \
	} while (0)
#endif

struct session;
struct winlink;
struct layout_cell;
struct cmdq_item;
struct client;

/* ---- layout cells ---- */
enum layout_type { LAYOUT_LEFTRIGHT, LAYOUT_TOPBOTTOM, LAYOUT_WINDOWPANE };
#define LAYOUT_FLOATING 0x1
TAILQ_HEAD(layout_cells, layout_cell);
struct layout_cell {
	enum layout_type type;
	u_int flags;
	struct layout_cell *parent;
	u_int sx;
	u_int sy;
	int xoff;
	int yoff;
	struct {
		u_int sx, sy;
		int xoff, yoff;
	} saved_floating;
	struct window_pane *wp;
	struct layout_cells cells;
	TAILQ_ENTRY(layout_cell) entry;
};

/* ---- panes ---- */
#define PANE_REDRAW 0x1
#define PANE_FOCUSED 0x4
#define PANE_VISITED 0x8
#define PANE_ZOOMED 0x10
#define PANE_INPUTOFF 0x40
#define PANE_CHANGED 0x80
#define PANE_EXITED 0x100
#define PANE_STATUSREADY 0x200
#define PANE_STATUSDRAWN 0x400
#define PANE_EMPTY 0x800
#define PANE_STYLECHANGED 0x1000
#define PANE_THEMECHANGED 0x2000
#define PANE_UNSEENCHANGES 0x4000
#define PANE_REDRAWSCROLLBAR 0x8000
#define PANE_DESTROYING 0x10000
#define PANE_COMMANDRUNNING 0x20000
#define PANE_ACTIVITYREPORTED 0x40000
#define PANE_MODALCLICKCLOSES 0x80000
#define PANE_MODALTAKESKEYS 0x100000
#define PANE_ABOVEZOOM 0x200000
#define PANE_MODALESCAPECLOSES 0x400000

/* A size change waiting to reach the pane's program. */
struct window_pane_resize {
	u_int sx;
	u_int sy;
	u_int osx;
	u_int osy;
	TAILQ_ENTRY(window_pane_resize) entry;
};
TAILQ_HEAD(window_pane_resizes, window_pane_resize);

/*
 * A pane mode: something shown in a pane in place of its program's screen (copy mode, the
 * choosers, ...). Any operation may be empty.
 */
struct window_mode_entry;
struct args;
struct client;
struct cmd_find_state;
struct mouse_event;
struct session;
struct winlink;
struct window_mode {
	const char *name;
	const char *default_format;
	int flags;

	struct screen *(*init)(struct window_mode_entry *, struct cmd_find_state *, struct args *);
	void (*free)(struct window_mode_entry *);
	void (*resize)(struct window_mode_entry *, u_int, u_int);
	void (*update)(struct window_mode_entry *);
	void (*style_changed)(struct window_mode_entry *);
	void (*key)(struct window_mode_entry *, struct client *, struct session *, struct winlink *,
	    key_code, struct mouse_event *);
	const char *(*key_table)(struct window_mode_entry *);
	void (*command)(struct window_mode_entry *, struct client *, struct session *,
	    struct winlink *, struct args *, struct mouse_event *);
	void (*formats)(struct window_mode_entry *, struct format_tree *);
	struct screen *(*get_screen)(struct window_mode_entry *);
};

/* One mode on a pane's mode list; the first entry is the one shown. */
struct window_mode_entry {
	struct window_pane *wp;
	struct window_pane *swp; /* the pane whose content the mode shows */
	const struct window_mode *mode;
	void *data;
	struct screen *screen;
	u_int prefix; /* repeat count */
	TAILQ_ENTRY(window_mode_entry) entry;
};
TAILQ_HEAD(window_mode_entries, window_mode_entry);

struct window_pane {
	u_int id;
	int references;
	u_int active_point;

	struct window *window;
	struct options *options;

	struct layout_cell *layout_cell;
	struct layout_cell *saved_layout_cell;

	u_int sx;
	u_int sy;
	int xoff;
	int yoff;

	int flags;

	/* Synchronized output (the screen writer's). */
	struct event sync_timer;
	bitstr_t *dirty;
	u_int dirty_size;

	int argc;
	char **argv;
	char *shell;
	char *cwd;

	pid_t pid;
	char tty[32];
	int status;
	struct timeval dead_time;

	uint64_t output_generation;
	time_t last_output_time;
	time_t last_prompt_time;
	time_t prompt_time;
	time_t command_start_time;
	time_t command_end_time;
	int command_status;

	struct cmdq_item *wait_item;

	int fd;
	struct bufferevent *event;
	size_t offset;
	uint64_t base_offset;

	struct window_pane_resizes resize_queue;
	struct event resize_timer;

	struct input_parser *ictx;
	struct colour_palette palette;
	int last_theme;

	int pipe_fd;
	struct bufferevent *pipe_event;
	size_t pipe_offset;

	struct screen *screen;
	struct screen base;
	struct screen status_screen;

	struct window_mode_entries modes;

	char *searchstr;
	int searchregex;
	int control_bg;
	int control_fg;

	TAILQ_ENTRY(window_pane) entry;	 /* the window's panes, in layout order */
	TAILQ_ENTRY(window_pane) sentry; /* the window's last_panes stack */
	TAILQ_ENTRY(window_pane) zentry; /* the window's stacking order */
	RB_ENTRY(window_pane) tree_entry;
};
TAILQ_HEAD(window_panes, window_pane);
RB_HEAD(window_pane_tree, window_pane);

/* ---- windows ---- */
#define WINDOW_BELL 0x1
#define WINDOW_ACTIVITY 0x2
#define WINDOW_SILENCE 0x4
#define WINDOW_ZOOMED 0x8
#define WINDOW_WASZOOMED 0x10
#define WINDOW_RESIZE 0x20
#define WINDOW_ALERTFLAGS (WINDOW_BELL | WINDOW_ACTIVITY | WINDOW_SILENCE)

TAILQ_HEAD(winlink_list, winlink);
struct window {
	u_int id;
	struct client *latest;

	char *name;
	struct event name_event;
	struct timeval name_time;
	struct event alerts_timer;
	int alerts_queued;
	TAILQ_ENTRY(window) alerts_entry;
	struct event offset_timer;

	struct timeval activity_time;
	struct timeval creation_time;

	struct window_pane *active;
	struct window_pane *modal;
	struct window_pane *modal_return;
	struct window_pane *zoom_return;
	struct window_panes last_panes;
	struct window_panes z_panes;
	struct window_panes panes;

	int lastlayout;
	struct layout_cell *layout_root;
	struct layout_cell *saved_layout_root;
	char *old_layout;

	u_int sx;
	u_int sy;
	u_int manual_sx;
	u_int manual_sy;
	u_int xpixel;
	u_int ypixel;
	u_int new_sx;
	u_int new_sy;
	u_int new_xpixel;
	u_int new_ypixel;

	uint64_t generation;

	int pane_scrollbars;
	int pane_scrollbars_position;

	u_int flags;
	struct options *options;
	int references;
	struct winlink_list winlinks;

	RB_ENTRY(window) entry;
};
RB_HEAD(windows, window);

#define WINLINK_BELL 0x1
#define WINLINK_ACTIVITY 0x2
#define WINLINK_SILENCE 0x4
#define WINLINK_ALERTFLAGS (WINLINK_BELL | WINLINK_ACTIVITY | WINLINK_SILENCE)
#define WINLINK_VISITED 0x8
struct winlink {
	int idx;
	struct session *session;
	struct window *window;
	u_int flags;

	RB_ENTRY(winlink) entry;
	TAILQ_ENTRY(winlink) wentry;
	TAILQ_ENTRY(winlink) sentry;
};
RB_HEAD(winlinks, winlink);

/* ---- sessions ---- */
TAILQ_HEAD(sessionslist, session);
struct session_group {
	const char *name;
	struct sessionslist sessions;
	RB_ENTRY(session_group) entry;
};
RB_HEAD(session_groups, session_group);

struct session {
	u_int id;
	char *name;
	const char *cwd;

	struct timeval creation_time;
	struct timeval last_attached_time;
	struct timeval activity_time;
	struct timeval last_activity_time;

	struct event lock_timer;

	struct winlink *curw;
	struct winlink_list lastw;
	struct winlinks windows;

	int statusat;
	u_int statuslines;

	struct options *options;
	struct environ *environ;

	int flags;
	u_int attached;

	struct termios *tio;

	int references;

	TAILQ_ENTRY(session) gentry;
	RB_ENTRY(session) entry;
};
RB_HEAD(sessions, session);

/* ---- spawning ---- */
#define SPAWN_KILL 0x1
#define SPAWN_DETACHED 0x2
#define SPAWN_RESPAWN 0x4
#define SPAWN_BEFORE 0x8
#define SPAWN_NONOTIFY 0x10
#define SPAWN_FULLSIZE 0x20
#define SPAWN_EMPTY 0x40
#define SPAWN_ZOOM 0x80
#define SPAWN_FLOATING 0x100
struct spawn_context {
	struct cmdq_item *item;
	struct session *s;
	struct winlink *wl;
	struct client *tc;

	struct window_pane *wp0;
	struct layout_cell *lc;

	const char *name;
	char **argv;
	int argc;
	struct environ *environ;

	int idx;
	const char *cwd;

	int flags;
};

/* ---- window.cpp ---- */
extern struct windows windows;
extern struct window_pane_tree all_window_panes;
int window_cmp(struct window *, struct window *);
RB_PROTOTYPE(windows, window, entry, window_cmp);
int winlink_cmp(struct winlink *, struct winlink *);
RB_PROTOTYPE(winlinks, winlink, entry, winlink_cmp);
int window_pane_cmp(struct window_pane *, struct window_pane *);
RB_PROTOTYPE(window_pane_tree, window_pane, tree_entry, window_pane_cmp);

struct winlink *winlink_find_by_index(struct winlinks *, int);
struct winlink *winlink_find_by_window(struct winlinks *, struct window *);
struct winlink *winlink_find_by_window_id(struct winlinks *, u_int);
u_int winlink_count(struct winlinks *);
struct winlink *winlink_add(struct winlinks *, int);
void winlink_set_window(struct winlink *, struct window *);
void winlink_remove(struct winlinks *, struct winlink *);
struct winlink *winlink_next(struct winlink *);
struct winlink *winlink_previous(struct winlink *);
struct winlink *winlink_next_by_number(struct winlink *, struct session *, int);
struct winlink *winlink_previous_by_number(struct winlink *, struct session *, int);
void winlink_stack_push(struct winlink_list *, struct winlink *);
void winlink_stack_remove(struct winlink_list *, struct winlink *);
int winlink_shuffle_up(struct session *, struct winlink *, int);

int window_has_pane(struct window *, struct window_pane *);
struct window *window_find_by_id_str(const char *);
struct window *window_find_by_id(u_int);
void window_update_activity(struct window *);
/* alerts.cpp */
void alerts_queue(struct window *, int);
void alerts_check_session(struct session *);
void alerts_reset_all(void);
struct window *window_create(u_int, u_int, u_int, u_int);
void window_pane_set_event(struct window_pane *);
struct window_pane *window_get_active_at(struct window *, u_int, u_int);
struct window_pane *window_find_string(struct window *, const char *);
struct window_pane *window_get_pane_at(struct window *, u_int, u_int);
int window_pane_contains_point(struct window_pane *, u_int, u_int);
struct window_pane *window_pane_find_up(struct window_pane *);
struct window_pane *window_pane_find_down(struct window_pane *);
struct window_pane *window_pane_find_left(struct window_pane *);
struct window_pane *window_pane_find_right(struct window_pane *);
int window_zoom(struct window_pane *);
int window_unzoom(struct window *, int);
struct window_pane *window_zoomed_pane(struct window *);
int window_push_zoom(struct window *, int, int);
int window_pop_zoom(struct window *);
void window_lost_pane(struct window *, struct window_pane *);
void window_remove_pane(struct window *, struct window_pane *);
struct window_pane *window_pane_at_index(struct window *, u_int);
struct window_pane *window_pane_next_by_number(struct window *, struct window_pane *, u_int);
struct window_pane *window_pane_previous_by_number(struct window *, struct window_pane *,
    u_int);
int window_pane_index(struct window_pane *, u_int *);
u_int window_count_panes(struct window *, int);
int window_has_floating_panes(struct window *);
void window_destroy_panes(struct window *);
const char *window_printable_flags(struct winlink *, int);
struct window_pane *window_pane_find_by_id_str(const char *);
struct window_pane *window_pane_find_by_id(u_int);
struct window_pane *window_add_pane(struct window *, struct window_pane *, u_int, int);
void window_resize(struct window *, u_int, u_int, int, int);
void window_pane_send_resize(struct window_pane *, u_int, u_int);
int window_set_active_pane(struct window *, struct window_pane *, int);
void window_pane_raise(struct window *, struct window_pane *);
void window_redraw_active_switch(struct window *, struct window_pane *);
struct window_pane *window_pane_first_tiled(struct window *);
int window_pane_visible(struct window_pane *);
int window_pane_is_floating(struct window_pane *);
int window_pane_is_floating_any(struct window_pane *);
int window_pane_z_index(struct window_pane *, u_int *);
int window_pane_last_index(struct window_pane *, u_int *);
const char *window_pane_printable_flags(struct window_pane *);
void window_pane_destroy(struct window_pane *);
void window_pane_start_io(struct window_pane *);
int window_pane_can_destroy(struct window_pane *);
int window_pane_exited(struct window_pane *);
void window_pane_resize(struct window_pane *, u_int, u_int);
int window_pane_set_mode(struct window_pane *, struct window_pane *, const struct window_mode *,
    struct cmd_find_state *, struct args *);
void window_pane_reset_mode(struct window_pane *);
void window_pane_reset_mode_all(struct window_pane *);
struct window_mode_entry *window_pane_mode(struct window_pane *);
int window_pane_get_palette(struct window_pane *, int);
int window_pane_search(struct window_pane *, const char *, int, int);
void window_pane_update_focus(struct window_pane *);
void window_update_focus(struct window *);
void window_set_name(struct window *, const char *);
int window_set_name_flags(struct window *, const char *, int);
void window_add_ref(struct window *, const char *);
void window_remove_ref(struct window *, const char *);
void window_pane_add_ref(struct window_pane *, const char *);
void window_pane_remove_ref(struct window_pane *, const char *);
void window_pane_read_callback(struct bufferevent *, void *);
const u_char *window_pane_get_new_data(struct window_pane *, size_t *, size_t *);
void window_pane_update_used_data(struct window_pane *, size_t *, size_t);
void window_pane_error_callback(struct bufferevent *, short, void *);
/* Called once for every window whose pane's program exited (the server decides what follows). */
extern void (*window_pane_exited_hook)(struct window_pane *);

/* Pane output into its screen, synchronized updates (screen_write.cpp, input.cpp). */
void input_parse_buffer(struct window_pane *, u_char *, size_t);
void input_parse_pane(struct window_pane *);
void screen_write_start_sync(struct window_pane *);
void screen_write_stop_sync(struct window_pane *);
void screen_write_end_sync(struct screen_writer *);
void screen_write_flush_dirty(struct window_pane *);
void screen_write_free_dirty(struct window_pane *);
u_int screen_write_dirty_count(struct window_pane *);

/* ---- layout.cpp ---- */
struct layout_cell *layout_new_cell(struct layout_cell *);
void layout_free_tree(struct layout_cell *, int);
void layout_log_tree(struct layout_cell *, const char *);
void layout_set_geometry(struct layout_cell *, u_int, u_int, int, int);
void layout_cell_set_pane(struct layout_cell *, struct window_pane *);
void layout_cell_set_node(struct layout_cell *, enum layout_type);
int layout_cell_is_tiled(struct layout_cell *);
int layout_cell_has_tiled(struct layout_cell *);
struct layout_cell *layout_first_tiled(struct layout_cell *);
u_int layout_count_panes(struct layout_cell *, int);
int layout_cell_at_edge(struct layout_cell *, struct layout_cell *, int);
void layout_start(struct window *, struct window_pane *);
void layout_discard(struct window *, int);
void layout_fit_window(struct window *, u_int, u_int);
void layout_attach_pane(struct window *, struct layout_cell *, struct window_pane *, int);
void layout_detach_pane(struct window *, struct window_pane *);
void layout_remove_cell(struct layout_cell *, struct layout_cell **);
struct layout_cell *layout_split_cell(struct window *, struct window_pane *, enum layout_type,
    int, int);
void layout_place_cells(struct window *);
void layout_apply_to_panes(struct window *, struct window_pane *);
void layout_grow_cell(struct layout_cell *, enum layout_type, int);
u_int layout_shrink_room(struct window *, struct layout_cell *, enum layout_type);
void layout_size_pane(struct window *, struct window_pane *, enum layout_type, int);
void layout_even_out(struct window *, struct window_pane *);
void layout_zoom_start(struct window *, struct window_pane *);

/* ---- layout_string.cpp ---- */
char *layout_to_string(struct window *, struct layout_cell *, int);
int layout_parse(struct window *, const char *, char **);
u_short layout_checksum(const char *);

/* ---- layout_set.cpp ---- */
int layout_set_lookup(const char *);
u_int layout_set_select(struct window *, u_int);
u_int layout_set_next(struct window *);
u_int layout_set_previous(struct window *);

/* ---- session.cpp ---- */
extern struct sessions sessions;
extern u_int next_session_id;
extern struct session_groups session_groups;
int session_cmp(struct session *, struct session *);
RB_PROTOTYPE(sessions, session, entry, session_cmp);
int session_group_cmp(struct session_group *, struct session_group *);
RB_PROTOTYPE(session_groups, session_group, entry, session_group_cmp);
int session_alive(struct session *);
struct session *session_find(const char *);
struct session *session_find_by_id_str(const char *);
struct session *session_find_by_id(u_int);
struct session *session_create(const char *, const char *, const char *, struct environ *,
    struct options *, struct termios *);
void session_update_activity(struct session *, struct timeval *);
void session_add_ref(struct session *, const char *);
void session_remove_ref(struct session *, const char *);
void session_destroy(struct session *, int, const char *);
struct winlink *session_attach(struct session *, struct window *, int, char **);
int session_detach(struct session *, struct winlink *);
int session_has(struct session *, struct window *);
int session_is_linked(struct session *, struct window *);
int session_last(struct session *);
int session_next(struct session *, int);
int session_previous(struct session *, int);
int session_select(struct session *, int);
int session_set_current(struct session *, struct winlink *);
struct session_group *session_group_contains(struct session *);
struct session_group *session_group_find(const char *);
struct session_group *session_group_new(const char *);
void session_group_add(struct session_group *, struct session *);
u_int session_group_count(struct session_group *);
u_int session_group_attached_count(struct session_group *);
void session_group_synchronize_to(struct session *);
void session_group_synchronize_from(struct session *);
void session_renumber_windows(struct session *);
void session_update_history(struct session *);
struct sort_setting;
struct session *session_next_session(struct session *, struct sort_setting *);
struct session *session_previous_session(struct session *, struct sort_setting *);
/* Locks the clients of a session whose lock timer fired (the server's routine). */
extern void (*session_lock_hook)(struct session *);

/* ---- spawn.cpp ---- */
struct winlink *spawn_window(struct spawn_context *, char **);
struct window_pane *spawn_pane(struct spawn_context *, char **);

#endif
