// Windows and panes as far as the terminal core needs them. The full records (layout, spawning,
// modes, references) arrive with the window Parts and replace these; until then a pane is a
// screen with its options, its window, its parser and its synchronized-update state.
#ifndef VUZI_WINDOW_H
#define VUZI_WINDOW_H

#include "guest/linux/multiplexer/vuzi.h"

struct window {
	u_int id;
	char *name;
	struct options *options;
	int references;
};

struct window_pane {
	u_int id;
	struct window *window;
	struct options *options;
	int flags;
#define PANE_REDRAW 0x1
#define PANE_CHANGED 0x2
#define PANE_STYLECHANGED 0x4
#define PANE_COMMANDRUNNING 0x8
#define PANE_ACTIVITYREPORTED 0x10
	int references;

	time_t prompt_time;
	time_t command_start_time;
	time_t command_end_time;
	int command_status;

	struct screen base;
	struct screen *screen;
	struct input_parser *ictx;
	struct colour_palette palette;

	struct event sync_timer;
	bitstr_t *dirty;
	u_int dirty_size;
};

struct window_pane *window_pane_standin_create(u_int, u_int, u_int);
void window_pane_standin_free(struct window_pane *);
void window_set_name(struct window *, const char *);
void window_add_ref(struct window *, const char *);
void window_remove_ref(struct window *, const char *);
void window_pane_add_ref(struct window_pane *, const char *);
void window_pane_remove_ref(struct window_pane *, const char *);

void input_parse_buffer(struct window_pane *, u_char *, size_t);
void screen_write_start_sync(struct window_pane *);
void screen_write_stop_sync(struct window_pane *);
void screen_write_end_sync(struct screen_writer *);
void screen_write_flush_dirty(struct window_pane *);
void screen_write_free_dirty(struct window_pane *);
u_int screen_write_dirty_count(struct window_pane *);

#endif
