// Copy mode and view mode (window_copy.cpp): the per-pane state shared by the mode's drawing,
// movement, search and commands.
#pragma once

#include <stdarg.h>

#include "guest/linux/multiplexer/vuzi.h"
#include "guest/linux/multiplexer/window.h"

struct input_parser;

enum copy_select_unit { COPY_SELECT_CHAR, COPY_SELECT_WORD, COPY_SELECT_LINE };
enum copy_search_type { COPY_SEARCH_OFF, COPY_SEARCH_UP, COPY_SEARCH_DOWN };
enum copy_jump_type {
	COPY_JUMP_OFF,
	COPY_JUMP_FORWARD,
	COPY_JUMP_BACKWARD,
	COPY_JUMP_TO_FORWARD,
	COPY_JUMP_TO_BACKWARD,
};

/* The choices of copy-mode-line-numbers, in their order. */
enum copy_line_numbers {
	COPY_LINE_NUMBERS_OFF,
	COPY_LINE_NUMBERS_DEFAULT,
	COPY_LINE_NUMBERS_ABSOLUTE,
	COPY_LINE_NUMBERS_RELATIVE,
	COPY_LINE_NUMBERS_HYBRID,
};

/* What a copy-mode command asks of the dispatcher afterwards. */
enum copy_cmd_result {
	COPY_CMD_NOTHING,
	COPY_CMD_REDRAW,
	COPY_CMD_CANCEL,
	COPY_CMD_QUIET,
};

/*
 * Coordinates: a backing line number counts from the oldest history line; screen row r shows
 * backing line hsize - oy + r.
 */
struct copy_mode_data {
	struct window_mode_entry *wme;

	struct screen screen;	/* what the pane shows, the pane's size, no history */
	struct screen *backing; /* the snapshot (copy mode) or the written output (view mode) */
	int backing_written;
	struct input_parser *parser; /* view mode: escape sequences in added text */

	u_int pane_added;
	u_int pane_dropped;
	u_int pane_generation;

	int view_mode;
	u_int oy;

	u_int selx, sely, endselx, endsely;
	int cursor_drag;
	int mode_keys;
	int line_select;
	int rectangle;
	int scroll_exit;
	int hide_position;
	int line_numbers; /* 0 hidden, 1 as the option says, 2 shown even with the option off */
	int select_unit;
	int recentre_state;
	u_int recentre_line;
	const char *separators;
	u_int dx, dy;
	u_int selrx, selry, endselrx, endselry;

	u_int cx, cy;
	u_int last_cx, last_len;
	u_int mx, my;
	int show_mark;

	int search_type;
	int search_direction;
	int search_regex;
	char *search_string;
	u_char *search_marks;
	int search_count;
	int search_more;
	int search_all;
	int search_x, search_y, search_o;
	u_int search_gen;
	int timed_out;

	int jump_type;
	char *jump_char;

	struct event drag_timer;
	struct event refresh_timer;
	int refresh_active;
};

extern const struct window_mode window_copy_mode;
extern const struct window_mode window_view_mode;

struct copy_mode_data *window_copy_state(struct window_pane *);
struct screen *window_copy_clone_screen(struct screen *, struct screen *, u_int *, u_int *,
    int);
void window_copy_refresh_backing(struct copy_mode_data *, int);
void window_copy_rebuild_view(struct copy_mode_data *);
u_int window_copy_line_length(struct copy_mode_data *, u_int, int);
int window_copy_set_refresh(struct copy_mode_data *, int);
int window_copy_refresh_now(struct copy_mode_data *);

void window_copy_add(struct window_pane *, int, const char *, ...) printflike(3, 4);
void window_copy_add_va(struct window_pane *, int, const char *, va_list) printflike(3, 0);
void window_copy_scroll_offsets(struct window_pane *, u_int *, u_int *);
char *window_copy_get_word(struct window_pane *, u_int, u_int);
char *window_copy_get_line(struct window_pane *, u_int);
char *window_copy_get_hyperlink(struct window_pane *, u_int, u_int);

/* Selection (the movement and selection code). */
int window_copy_selection_exists(struct copy_mode_data *);
void window_copy_clear_selection(struct copy_mode_data *);
void window_copy_reapply_selection(struct copy_mode_data *, int);
int window_copy_apply_selection(struct copy_mode_data *, int, int);
void window_copy_begin_selection_at_cursor(struct copy_mode_data *);
void window_copy_drop_selection(struct copy_mode_data *);
void window_copy_swap_ends(struct copy_mode_data *);
void window_copy_set_rectangle(struct copy_mode_data *, int);

/* Cursor movement. */
void window_copy_move_cursor(struct copy_mode_data *, u_int, u_int);
void window_copy_cursor_left(struct copy_mode_data *);
void window_copy_cursor_right(struct copy_mode_data *);
void window_copy_cursor_line_start(struct copy_mode_data *);
void window_copy_cursor_line_end(struct copy_mode_data *);
void window_copy_word_next(struct copy_mode_data *, const char *);
void window_copy_word_end(struct copy_mode_data *, const char *, int);
void window_copy_word_previous(struct copy_mode_data *, const char *, int);

/* Drawing and scrolling. */
int window_copy_line_number_option(struct copy_mode_data *);
int window_copy_line_numbers_shown(struct copy_mode_data *);
u_int window_copy_gutter_width(struct copy_mode_data *);
u_int window_copy_gutter_shift(struct copy_mode_data *, u_int, u_int);
void window_copy_draw_row(struct copy_mode_data *, struct screen_writer *, u_int);
void window_copy_repaint_rows(struct copy_mode_data *, u_int, u_int);
void window_copy_place_cursor(struct copy_mode_data *);
void window_copy_scroll_back(struct copy_mode_data *, u_int);
void window_copy_scroll_forward(struct copy_mode_data *, u_int);
void window_copy_line_up(struct copy_mode_data *, int);
void window_copy_line_down(struct copy_mode_data *, int);
void window_copy_page_up(struct copy_mode_data *, int);
int window_copy_page_down(struct copy_mode_data *, int, int);
void window_copy_scroll_to_position(struct copy_mode_data *, u_int, u_int, int);
void window_copy_scroll_cursor_row(struct copy_mode_data *, u_int);
void window_copy_set_line_numbers(struct window_pane *, int);
void window_copy_page_up_pane(struct window_pane *, int);
void window_copy_page_down_pane(struct window_pane *, int, int);

/* The mode's command operation: the first argument names a command word. */
void window_copy_run_command(struct window_mode_entry *, struct client *, struct session *,
    struct winlink *, struct args *, struct mouse_event *);
