// brisel-vuzi: the guest terminal multiplexer. One header for the records and routines that the
// program's modules share, in the C style the rest of the program is written in.
#ifndef VUZI_H
#define VUZI_H

#include <sys/types.h>
#include <sys/time.h>
#include <bsd/sys/queue.h>

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bsd/bitstring.h>
#include <bsd/stdlib.h>
#include <bsd/string.h>
#include <bsd/unistd.h>
#define LIBBSD_NETBSD_VIS 1
#include <bsd/vis.h>

#include <event2/event.h>
#include <event2/event_compat.h>
#include <event2/event_struct.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#define VUZI_VERSION "3.8"
#define VUZI_CONF "/etc/vuzi.conf:~/.vuzi.conf:$XDG_CONFIG_HOME/vuzi/vuzi.conf:~/.config/vuzi/vuzi.conf"

#ifndef nitems
#define nitems(a) (sizeof(a) / sizeof((a)[0]))
#endif
#define printflike(a, b) __attribute__((format(printf, a, b)))

struct options;
struct options_entry;
struct window;
struct window_pane;
struct client;
struct session;
struct screen;
struct format_tree;
struct cmdq_item;
struct hyperlink_table;
struct colour_palette;
struct input_parser;
struct environ;

/* ---- xmalloc.cpp: allocation that never fails ---- */
void *xmalloc(size_t);
void *xcalloc(size_t, size_t);
void *xrealloc(void *, size_t);
void *xreallocarray(void *, size_t, size_t);
void *xrecallocarray(void *, size_t, size_t, size_t);
char *xstrdup(const char *);
char *xstrndup(const char *, size_t);
char *xmemdup_string(const void *, size_t);
int xasprintf(char **, const char *, ...) printflike(2, 3);
int xvasprintf(char **, const char *, va_list);
int xsnprintf(char *, size_t, const char *, ...) printflike(3, 4);
int xvsnprintf(char *, size_t, const char *, va_list);

/* ---- osdep_linux.cpp ---- */
char *osdep_get_name(int, char *);
char *osdep_get_cwd(int);
struct event_base *osdep_event_init(void);

/* ---- log.cpp ---- */
void log_add_level(void);
int log_get_level(void);
void log_open(const char *);
FILE *log_open_private(const char *, int);
void log_toggle(const char *);
void log_close(void);
/* Set while the log is open: a debug line costs a test, not a call, when it is not. */
extern int log_active;
void log_debug_write(const char *, ...) printflike(1, 2);
#define log_debug(...)                                                                      \
	do {                                                                                \
		if (log_active)                                                             \
			log_debug_write(__VA_ARGS__);                                       \
	} while (0)
[[noreturn]] void fatal(const char *, ...) printflike(1, 2);
[[noreturn]] void fatalx(const char *, ...) printflike(1, 2);
/* Where the log files go; the working directory unless a test points it elsewhere. */
extern const char *log_directory;

/* ---- compat.cpp: what neither the C library nor libbsd has ---- */
int b64_ntop(const u_char *, size_t, char *, size_t);
int b64_pton(const char *, u_char *, size_t);
#define vuzi_stravis stravis
struct vuzi_passwd {
	const char *name;
	const char *dir;
	const char *shell;
	uid_t uid;
};
const struct vuzi_passwd *vuzi_getpwnam(const char *);
const struct vuzi_passwd *vuzi_getpwuid(uid_t);
int vuzi_getgrnam(const char *, gid_t *);
const struct vuzi_passwd *vuzi_passwd_from_file(const char *, uid_t);
/* The files read before the C library is asked (tests point them at fixtures). */
extern const char *vuzi_passwd_file;
extern const char *vuzi_group_file;

/* ---- utf8.cpp ---- */
#define UTF8_SIZE 32
struct utf8_record {
	u_char data[UTF8_SIZE];
	u_char have;
	u_char size;
	u_char width; /* 0xff if invalid */
};
typedef u_int utf8_packed;
enum utf8_state { UTF8_MORE, UTF8_DONE, UTF8_ERROR };
/* Most items the character store keeps (see utf8.cpp for why this is below the 24-bit range). */
extern u_int utf8_store_limit;
#define UTF8_STORE_MAX 262144U

enum utf8_state utf8_from_data(const struct utf8_record *, utf8_packed *);
void utf8_to_data(utf8_packed, struct utf8_record *);
utf8_packed utf8_pack_byte(u_char);
void utf8_set_byte(struct utf8_record *, u_char);
void utf8_copy_record(struct utf8_record *, const struct utf8_record *);
enum utf8_state utf8_open(struct utf8_record *, u_char);
enum utf8_state utf8_append(struct utf8_record *, u_char);
enum utf8_state utf8_to_codepoint(struct utf8_record *, wchar_t *);
enum utf8_state utf8_from_codepoint(wchar_t, struct utf8_record *);
enum utf8_state utf8_lookup_width(const struct utf8_record *, u_int *);
void utf8_set_no_width(int);
void utf8_rebuild_width_cache(void);
u_int utf8_store_size(void);
int utf8_make_visible(char *, const char *, size_t, int);
int utf8_make_visible_alloc(char **, const char *, int);
int utf8_make_visible_len(char **, const char *, size_t, int);
int utf8_text_is_valid(const char *);
char *utf8_text_sanitize(const char *);
struct utf8_record *utf8_fromcstr(const char *);
char *utf8_join(const struct utf8_record *);
size_t utf8_strlen(const struct utf8_record *);
u_int utf8_strwidth(const struct utf8_record *, ssize_t);
u_int utf8_cstrwidth(const char *);
char *utf8_pad_right(const char *, u_int);
char *utf8_pad_left(const char *, u_int);
int utf8_text_has(const char *, struct utf8_record *);
int utf8_is_white_space(const struct utf8_record *);
int utf8_is_joiner(const struct utf8_record *);
int utf8_ends_in_joiner(const struct utf8_record *);
int utf8_is_emoji_selector(const struct utf8_record *);
int utf8_is_filler(const struct utf8_record *);
int utf8_pair_combines(const struct utf8_record *, const struct utf8_record *);
int utf8_jamo_class(const struct utf8_record *);
int utf8_jamo_combines(const struct utf8_record *, const struct utf8_record *);

/* ---- colour.cpp ---- */
#define COLOUR_FLAG_256 0x01000000
#define COLOUR_FLAG_RGB 0x02000000
#define COLOUR_FLAG_THEME 0x04000000
#define COLOUR_DEFAULT(c) ((c) == 8 || (c) == 9)
struct colour_palette {
	int fg;
	int bg;
	int *palette;
	int *default_palette;
};
struct colour_name {
	const char *name;
	u_int rgb;
};
extern const struct colour_name colour_names[];
extern const size_t colour_names_count;
int colour_find_rgb(u_char, u_char, u_char);
int colour_join_rgb(u_char, u_char, u_char);
void colour_split_rgb(int, u_char *, u_char *, u_char *);
int colour_force_rgb(int);
const char *colour_tostring(int);
int colour_fromstring(const char *);
int colour_256toRGB(int);
int colour_256to16(int);
int colour_byname(const char *);
int colour_parseX11(const char *);
int colour_dim(int, u_int);
int colour_theme_of(int);
const char *colour_to_sgr(const int *, int, int);
const char *colour_theme_option(u_int, int);
int colour_theme_fallback(u_int);
void colour_palette_init(struct colour_palette *);
void colour_palette_clear(struct colour_palette *);
void colour_palette_free(struct colour_palette *);
int colour_palette_get(struct colour_palette *, int);
int colour_palette_set(struct colour_palette *, int, int);
void colour_palette_from_option(struct colour_palette *, struct options *);

/* ---- attributes and grid cells ---- */
#define GRID_ATTR_BRIGHT 0x1
#define GRID_ATTR_DIM 0x2
#define GRID_ATTR_UNDERSCORE 0x4
#define GRID_ATTR_BLINK 0x8
#define GRID_ATTR_REVERSE 0x10
#define GRID_ATTR_HIDDEN 0x20
#define GRID_ATTR_ITALICS 0x40
#define GRID_ATTR_CHARSET 0x80
#define GRID_ATTR_STRIKETHROUGH 0x100
#define GRID_ATTR_UNDERSCORE_2 0x200
#define GRID_ATTR_UNDERSCORE_3 0x400
#define GRID_ATTR_UNDERSCORE_4 0x800
#define GRID_ATTR_UNDERSCORE_5 0x1000
#define GRID_ATTR_OVERLINE 0x2000
#define GRID_ATTR_NOATTR 0x4000
#define GRID_ATTR_ALL_UNDERSCORE                                                            \
	(GRID_ATTR_UNDERSCORE | GRID_ATTR_UNDERSCORE_2 | GRID_ATTR_UNDERSCORE_3 |            \
	 GRID_ATTR_UNDERSCORE_4 | GRID_ATTR_UNDERSCORE_5)

#define GRID_FLAG_FG256 0x1
#define GRID_FLAG_BG256 0x2
#define GRID_FLAG_PADDING 0x4
#define GRID_FLAG_EXTENDED 0x8
#define GRID_FLAG_SELECTED 0x10
#define GRID_FLAG_NOPALETTE 0x20
#define GRID_FLAG_CLEARED 0x40
#define GRID_FLAG_TAB 0x80

#define GRID_LINE_WRAPPED 0x1
#define GRID_LINE_EXTENDED 0x2
#define GRID_LINE_DEAD 0x4
#define GRID_LINE_START_PROMPT 0x8
#define GRID_LINE_SECOND_PROMPT 0x10
#define GRID_LINE_START_COMMAND 0x20
#define GRID_LINE_START_OUTPUT 0x40
#define GRID_LINE_END_OUTPUT 0x80
#define GRID_LINE_HYPERLINK 0x100

#define GRID_HISTORY 0x1

#define GRID_STRING_WITH_SEQUENCES 0x1
#define GRID_STRING_ESCAPE_SEQUENCES 0x2
#define GRID_STRING_TRIM_SPACES 0x4
#define GRID_STRING_USED_ONLY 0x8
#define GRID_STRING_EMPTY_CELLS 0x10

struct grid_cell {
	struct utf8_record data;
	u_short attr;
	u_char flags;
	int fg;
	int bg;
	int us;
	u_int link;
};

struct __attribute__((packed)) grid_extd_entry {
	utf8_packed data;
	u_short attr;
	u_char flags;
	int fg;
	int bg;
	int us;
	u_int link;
};

struct __attribute__((packed)) grid_cell_entry {
	union {
		u_int offset;
		struct {
			u_char attr;
			u_char fg;
			u_char bg;
			u_char data;
		} data;
	};
	u_char flags;
};

struct grid_line {
	struct grid_cell_entry *celldata;
	u_int cellused;
	u_int cellsize;
	struct grid_extd_entry *extddata;
	u_int extdsize;
	int flags;
	time_t time;
	u_short prompt_x;
	u_short command_x;
	u_short output_x;
	u_short end_x;
	u_char exit_status;
};

struct grid {
	int flags;
	u_int sx;
	u_int sy;
	u_int hscrolled;
	u_int hsize;
	u_int hlimit;
	u_int hadded;
	u_int hcollected;
	u_int generation;
	struct grid_line *linedata;
};

struct grid_reader {
	struct grid *gd;
	u_int cx;
	u_int cy;
};

extern const struct grid_cell grid_default_cell;
extern const struct grid_cell grid_cleared_cell;
extern const struct grid_cell grid_padding_cell;

const char *attributes_tostring(int);
int attributes_fromstring(const char *);

/* ---- grid.cpp ---- */
extern time_t grid_start_time;
int grid_cells_equal(const struct grid_cell *, const struct grid_cell *);
int grid_cells_look_equal(const struct grid_cell *, const struct grid_cell *);
struct grid *grid_create(u_int, u_int, u_int);
void grid_destroy(struct grid *);
int grid_compare(struct grid *, struct grid *);
void grid_collect_history(struct grid *, int);
void grid_remove_history(struct grid *, u_int);
void grid_clear_history(struct grid *);
void grid_scroll_history(struct grid *, u_int);
void grid_scroll_history_region(struct grid *, u_int, u_int, u_int);
const struct grid_line *grid_peek_line(struct grid *, u_int);
struct grid_line *grid_get_line(struct grid *, u_int);
time_t grid_line_time(const struct grid_line *);
void grid_adjust_lines(struct grid *, u_int);
void grid_free_lines(struct grid *, u_int, u_int);
void grid_get_cell(struct grid *, u_int, u_int, struct grid_cell *);
void grid_line_get_cell(struct grid_line *, u_int, struct grid_cell *);
void grid_set_cell(struct grid *, u_int, u_int, const struct grid_cell *);
void grid_set_padding(struct grid *, u_int, u_int, u_int);
void grid_set_cells(struct grid *, u_int, u_int, const struct grid_cell *, const char *, size_t);
void grid_set_tab(struct grid_cell *, u_int);
void grid_clear(struct grid *, u_int, u_int, u_int, u_int, u_int);
void grid_clear_lines(struct grid *, u_int, u_int, u_int);
void grid_move_lines(struct grid *, u_int, u_int, u_int, u_int);
void grid_move_cells(struct grid *, u_int, u_int, u_int, u_int, u_int);
char *grid_string_cells(struct grid *, u_int, u_int, u_int, struct grid_cell **, int,
    struct screen *);
void grid_duplicate_lines(struct grid *, u_int, struct grid *, u_int, u_int);
void grid_reflow(struct grid *, u_int);
void grid_wrap_position(struct grid *, u_int, u_int, u_int *, u_int *);
void grid_unwrap_position(struct grid *, u_int *, u_int *, u_int, u_int);
u_int grid_line_length(struct grid *, u_int);
u_int grid_line_last_character(struct grid *, u_int);
int grid_in_set(struct grid *, u_int, u_int, const char *);
const char *grid_line_flags_string(int);
const char *grid_cell_flags_string(int);
const char *grid_attributes_string(int);

/* ---- grid_view.cpp ---- */
void grid_view_get_cell(struct grid *, u_int, u_int, struct grid_cell *);
void grid_view_set_cell(struct grid *, u_int, u_int, const struct grid_cell *);
void grid_view_set_padding(struct grid *, u_int, u_int, u_int);
void grid_view_set_cells(struct grid *, u_int, u_int, const struct grid_cell *, const char *,
    size_t);
void grid_view_clear_history(struct grid *, u_int);
void grid_view_clear(struct grid *, u_int, u_int, u_int, u_int, u_int);
void grid_view_scroll_region_up(struct grid *, u_int, u_int, u_int);
void grid_view_scroll_region_down(struct grid *, u_int, u_int, u_int);
void grid_view_insert_lines(struct grid *, u_int, u_int, u_int);
void grid_view_insert_lines_region(struct grid *, u_int, u_int, u_int, u_int);
void grid_view_delete_lines(struct grid *, u_int, u_int, u_int);
void grid_view_delete_lines_region(struct grid *, u_int, u_int, u_int, u_int);
void grid_view_insert_cells(struct grid *, u_int, u_int, u_int, u_int);
void grid_view_delete_cells(struct grid *, u_int, u_int, u_int, u_int);
char *grid_view_string_cells(struct grid *, u_int, u_int, u_int);

/* ---- grid_reader.cpp ---- */
void grid_reader_start(struct grid_reader *, struct grid *, u_int, u_int);
void grid_reader_get_cursor(struct grid_reader *, u_int *, u_int *);
u_int grid_reader_line_length(struct grid_reader *);
int grid_reader_in_set(struct grid_reader *, const char *);
void grid_reader_cursor_right(struct grid_reader *, int, int, int);
void grid_reader_cursor_left(struct grid_reader *, int);
void grid_reader_cursor_down(struct grid_reader *);
void grid_reader_cursor_up(struct grid_reader *);
void grid_reader_cursor_start_of_line(struct grid_reader *, int);
void grid_reader_cursor_end_of_line(struct grid_reader *, int, int);
void grid_reader_cursor_next_word(struct grid_reader *, const char *);
void grid_reader_cursor_next_word_end(struct grid_reader *, const char *);
void grid_reader_cursor_previous_word(struct grid_reader *, const char *, int, int);
int grid_reader_cursor_jump(struct grid_reader *, const struct utf8_record *);
int grid_reader_cursor_jump_back(struct grid_reader *, const struct utf8_record *);
void grid_reader_cursor_back_to_indentation(struct grid_reader *);

/* ---- hyperlinks.cpp ---- */
#define MAX_HYPERLINK_URI 1024
/* Most links one table holds before the oldest is dropped to make room. */
#define HYPERLINK_TABLE_MAX 65536
struct hyperlink_table *hyperlink_table_create(void);
u_int hyperlink_table_add(struct hyperlink_table *, const char *, const char *);
int hyperlink_table_find(struct hyperlink_table *, u_int, const char **, const char **,
    const char **);
struct hyperlink_table *hyperlink_table_share(struct hyperlink_table *);
void hyperlink_table_release(struct hyperlink_table *);
void hyperlink_table_clear(struct hyperlink_table *);
u_int hyperlink_table_size(struct hyperlink_table *);

/* ---- style.cpp ---- */
enum style_align { STYLE_ALIGN_DEFAULT, STYLE_ALIGN_LEFT, STYLE_ALIGN_CENTRE, STYLE_ALIGN_RIGHT,
	STYLE_ALIGN_ABSOLUTE_CENTRE };
enum style_list { STYLE_LIST_OFF, STYLE_LIST_ON, STYLE_LIST_FOCUS, STYLE_LIST_LEFT_MARKER,
	STYLE_LIST_RIGHT_MARKER };
enum style_range_type { STYLE_RANGE_NONE, STYLE_RANGE_LEFT, STYLE_RANGE_RIGHT, STYLE_RANGE_PANE,
	STYLE_RANGE_WINDOW, STYLE_RANGE_SESSION, STYLE_RANGE_USER, STYLE_RANGE_CONTROL };
enum style_default_type { STYLE_DEFAULT_BASE, STYLE_DEFAULT_PUSH, STYLE_DEFAULT_POP,
	STYLE_DEFAULT_SET };
struct style_range {
	enum style_range_type type;
	u_int argument;
	char string[16];
	u_int start;
	u_int end;
	TAILQ_ENTRY(style_range) entry;
};
TAILQ_HEAD(style_ranges, style_range);
struct style {
	struct grid_cell gc;
	int ignore;
	u_int dim;
	int fill;
	enum style_align align;
	enum style_list list;
	enum style_range_type range_type;
	u_int range_argument;
	char range_string[16];
	int width;
	int width_percentage;
	int pad;
	enum style_default_type default_type;
	u_int link;
};
int style_parse(struct style *, const struct grid_cell *, const char *);
int style_parse_colour(struct style *, const struct grid_cell *, const char *);
const char *style_tostring(struct style *);
const char *style_link_uri(struct style *);
void style_add(struct grid_cell *, struct options *, const char *, struct format_tree *);
void style_apply(struct grid_cell *, struct options *, const char *, struct format_tree *);
void style_set(struct style *, const struct grid_cell *);
void style_copy(struct style *, struct style *);
void style_set_scrollbar_style_from_option(struct style *, struct options *);
void style_ranges_init(struct style_ranges *);
void style_ranges_free(struct style_ranges *);
struct style_range *style_ranges_get_range(struct style_ranges *, u_int);

/* ---- screen.cpp ---- */
#define MODE_CURSOR 0x1
#define MODE_INSERT 0x2
#define MODE_KCURSOR 0x4
#define MODE_KKEYPAD 0x8
#define MODE_WRAP 0x10
#define MODE_MOUSE_STANDARD 0x20
#define MODE_MOUSE_BUTTON 0x40
#define MODE_CURSOR_BLINKING 0x80
#define MODE_MOUSE_UTF8 0x100
#define MODE_MOUSE_SGR 0x200
#define MODE_BRACKETPASTE 0x400
#define MODE_FOCUSON 0x800
#define MODE_MOUSE_ALL 0x1000
#define MODE_ORIGIN 0x2000
#define MODE_CRLF 0x4000
#define MODE_KEYS_EXTENDED 0x8000
#define MODE_CURSOR_VERY_VISIBLE 0x10000
#define MODE_CURSOR_BLINKING_SET 0x20000
#define MODE_KEYS_EXTENDED_2 0x40000
#define MODE_THEME_UPDATES 0x80000
#define MODE_SYNC 0x100000
#define ALL_MOUSE_MODES (MODE_MOUSE_STANDARD | MODE_MOUSE_BUTTON | MODE_MOUSE_ALL)

enum screen_cursor_style { SCREEN_CURSOR_DEFAULT, SCREEN_CURSOR_BLOCK, SCREEN_CURSOR_UNDERLINE,
	SCREEN_CURSOR_BAR };

struct screen_sel {
	int hidden;
	int rectangle;
	int modekeys;
	u_int sx, sy, ex, ey;
	u_int left_limit;
	struct grid_cell cell;
};
struct screen_title_entry {
	char *text;
	TAILQ_ENTRY(screen_title_entry) entry;
};
TAILQ_HEAD(screen_titles, screen_title_entry);
struct screen_write_cline;

struct screen {
	char *title;
	char *path;
	struct screen_titles *titles;
	u_int title_depth;
	struct grid *grid;
	u_int cx;
	u_int cy;
	enum screen_cursor_style cstyle;
	enum screen_cursor_style default_cstyle;
	int ccolour;
	int default_ccolour;
	u_int rupper;
	u_int rlower;
	int mode;
	int default_mode;
	u_int saved_cx;
	u_int saved_cy;
	struct grid *saved_grid;
	struct grid_cell saved_cell;
	int saved_flags;
	bitstr_t *tabs;
	struct screen_sel *sel;
	struct screen_write_cline *write_list;
	struct hyperlink_table *hyperlinks;
	u_int progress_state;
	u_int progress_value;
};
#define screen_size_x(s) ((s)->grid->sx)
#define screen_size_y(s) ((s)->grid->sy)
#define screen_hsize(s) ((s)->grid->hsize)
#define screen_hlimit(s) ((s)->grid->hlimit)

void screen_init(struct screen *, u_int, u_int, u_int);
void screen_reinit(struct screen *);
void screen_free(struct screen *);
void screen_reset_tabs(struct screen *);
void screen_reset_hyperlinks(struct screen *);
void screen_set_default_cursor(struct screen *, struct options *);
void screen_set_cursor_style(u_int, enum screen_cursor_style *, int *);
void screen_set_cursor_colour(struct screen *, int);
int screen_set_title(struct screen *, const char *, int);
int screen_set_path(struct screen *, const char *, int);
void screen_push_title(struct screen *);
void screen_pop_title(struct screen *);
void screen_set_progress(struct screen *, u_int, int);
void screen_resize(struct screen *, u_int, u_int, int);
void screen_resize_cursor(struct screen *, u_int, u_int, int, int, int);
void screen_set_selection(struct screen *, u_int, u_int, u_int, u_int, u_int, int, u_int,
    const struct grid_cell *);
void screen_clear_selection(struct screen *);
void screen_hide_selection(struct screen *);
int screen_check_selection(struct screen *, u_int, u_int);
int screen_select_cell(struct screen *, struct grid_cell *, const struct grid_cell *);
int screen_alternate_on(struct screen *, struct grid_cell *, int);
int screen_alternate_off(struct screen *, struct grid_cell *, int);
const char *screen_mode_to_string(int);
const char *screen_dump_lines(struct screen *, int);

/* ---- screen_write.cpp ---- */
struct screen_write_citem;
struct tty_ctx;
typedef void (*screen_write_init_ctx_cb)(struct screen_writer *, struct tty_ctx *);
struct screen_writer {
	struct window_pane *wp;
	struct screen *s;
	int flags;
#define SCREEN_WRITE_SYNC 0x1
#define SCREEN_WRITE_OBSCURED 0x2
#define SCREEN_WRITE_OBSCURED_CHECKED 0x4
	screen_write_init_ctx_cb init_ctx_cb;
	void *arg;
	struct screen_write_citem *item;
	u_int scrolled;
	u_int bg;
	int collected; /* some line of the screen's list holds items to flush */
	u_int collected_first, collected_last; /* the lines they may be on */
};

/* The drawing commands a writer hands to client terminals. Terminal output is a later stage of
 * the program: until it exists the commands go to an optional observer (tests count them). */
enum tty_cmd { TTY_CELL, TTY_CELLS, TTY_CLEARCHARACTER, TTY_CLEARENDOFSCREEN, TTY_CLEARSCREEN,
	TTY_CLEARSTARTOFSCREEN, TTY_DELETECHARACTER, TTY_DELETELINE, TTY_INSERTCHARACTER,
	TTY_INSERTLINE, TTY_REVERSEINDEX, TTY_SCROLLDOWN, TTY_SCROLLUP, TTY_ALIGNMENTTEST,
	TTY_SETSELECTION, TTY_RAWSTRING, TTY_SYNCSTART, TTY_REDRAW };
struct tty_ctx {
	struct screen *s;
	const struct grid_cell *cell;
	int wrapped;
	u_int num;
	void *ptr;
	const char *ptr2;
	u_int ocx, ocy, orupper, orlower;
	u_int defaults_bg;
	int sync;
	int bigger;
	void (*redraw_cb)(const struct tty_ctx *);
	void *arg;
	u_int sx, sy;
};
typedef void (*tty_write_observer)(enum tty_cmd, const struct tty_ctx *);
extern tty_write_observer tty_write_hook;

void screen_write_make_list(struct screen *);
void screen_write_free_list(struct screen *);
void screen_write_start_pane(struct screen_writer *, struct window_pane *, struct screen *);
void screen_write_start(struct screen_writer *, struct screen *);
void screen_write_start_callback(struct screen_writer *, struct screen *,
    screen_write_init_ctx_cb, void *);
void screen_write_stop(struct screen_writer *);
void screen_write_reset(struct screen_writer *);
size_t screen_write_strlen(const char *, ...) printflike(1, 2);
void screen_write_puts(struct screen_writer *, const struct grid_cell *, const char *, ...)
    printflike(3, 4);
void screen_write_nputs(struct screen_writer *, ssize_t, const struct grid_cell *,
    const char *, ...) printflike(4, 5);
void screen_write_vnputs(struct screen_writer *, ssize_t, const struct grid_cell *,
    const char *, va_list);
void screen_write_putc(struct screen_writer *, const struct grid_cell *, u_char);
void screen_write_fast_copy(struct screen_writer *, struct screen *, u_int, u_int, u_int, u_int);
void screen_write_mode_set(struct screen_writer *, int);
void screen_write_mode_clear(struct screen_writer *, int);
void screen_write_cursorup(struct screen_writer *, u_int);
void screen_write_cursordown(struct screen_writer *, u_int);
void screen_write_cursorright(struct screen_writer *, u_int);
void screen_write_cursorleft(struct screen_writer *, u_int);
void screen_write_alignmenttest(struct screen_writer *);
void screen_write_insertcharacter(struct screen_writer *, u_int, u_int);
void screen_write_deletecharacter(struct screen_writer *, u_int, u_int);
void screen_write_clearcharacter(struct screen_writer *, u_int, u_int);
void screen_write_insertline(struct screen_writer *, u_int, u_int);
void screen_write_deleteline(struct screen_writer *, u_int, u_int);
void screen_write_clearline(struct screen_writer *, u_int);
void screen_write_clearendofline(struct screen_writer *, u_int);
void screen_write_clearstartofline(struct screen_writer *, u_int);
void screen_write_cursormove(struct screen_writer *, int, int, int);
void screen_write_reverseindex(struct screen_writer *, u_int);
void screen_write_scrollregion(struct screen_writer *, u_int, u_int);
void screen_write_linefeed(struct screen_writer *, int, u_int);
void screen_write_scrollup(struct screen_writer *, u_int, u_int);
void screen_write_scrolldown(struct screen_writer *, u_int, u_int);
void screen_write_carriagereturn(struct screen_writer *);
void screen_write_backspace(struct screen_writer *);
void screen_write_clearendofscreen(struct screen_writer *, u_int);
void screen_write_clearstartofscreen(struct screen_writer *, u_int);
void screen_write_clearscreen(struct screen_writer *, u_int);
void screen_write_clearhistory(struct screen_writer *);
void screen_write_fullredraw(struct screen_writer *);
void screen_write_collect_end(struct screen_writer *);
void screen_write_collect_add(struct screen_writer *, const struct grid_cell *);
void screen_write_collect_add_run(struct screen_writer *, const struct grid_cell *, const u_char *,
    size_t);
void screen_write_cell(struct screen_writer *, const struct grid_cell *);
void screen_write_setselection(struct screen_writer *, const char *, u_char *, u_int);
void screen_write_rawstring(struct screen_writer *, u_char *, u_int, int);
void screen_write_alternateon(struct screen_writer *, struct grid_cell *, int);
void screen_write_alternateoff(struct screen_writer *, struct grid_cell *, int);
void screen_write_set_cursor(struct screen_writer *, int, int);
int screen_write_text(struct screen_writer *, u_int, u_int, u_int, int,
    const struct grid_cell *, const char *, ...) printflike(7, 8);
void screen_write_hline(struct screen_writer *, u_int, int, int, int, const struct grid_cell *);
void screen_write_vline(struct screen_writer *, u_int, int, int, const struct grid_cell *);
void screen_write_box(struct screen_writer *, u_int, u_int, int, const struct grid_cell *,
    const char *);
void screen_write_preview(struct screen_writer *, struct screen *, u_int, u_int);
void screen_write_border_cell(int, int, struct grid_cell *);

/* ---- input.cpp ---- */
/* Most bytes one unfinished sequence may hold while the parser waits for its end. */
#define INPUT_UNFINISHED_MAX 65536
struct input_parser *input_init(struct window_pane *, struct bufferevent *,
    struct colour_palette *, struct client *);
void input_free(struct input_parser *);
void input_reset(struct input_parser *, int);
struct evbuffer *input_get_unfinished(struct input_parser *);
void input_parse_screen(struct input_parser *, struct screen *, screen_write_init_ctx_cb, void *,
    u_char *, size_t);
void input_set_buffer_size(size_t);
size_t input_get_buffer_size(void);
void input_string_timeout(struct input_parser *);
const char *input_state_name(struct input_parser *);
/* Replies the parser wrote when it has no pane channel go here (tests and popups read them). */
typedef void (*input_reply_observer)(struct input_parser *, const char *);
void input_set_reply_observer(struct input_parser *, input_reply_observer);

/* ---- key_string.cpp: key codes and names ---- */
typedef unsigned long long key_code;
#define KEYC_KIND_SHIFT 32
#define KEYC_KIND(k) (((k) >> KEYC_KIND_SHIFT) & 0xff)
#define KEYC_MAKE(kind, value) (((key_code)(kind) << KEYC_KIND_SHIFT) | (key_code)(value))
#define KEYC_KIND_CHARACTER 0
#define KEYC_KIND_USER 1
#define KEYC_KIND_SPECIAL 2
#define KEYC_KIND_MOUSEMOVE 3
#define KEYC_KIND_MOUSEDOWN 4
#define KEYC_KIND_MOUSEUP 5
#define KEYC_KIND_MOUSEDRAG 6
#define KEYC_KIND_MOUSEDRAGEND 7
#define KEYC_KIND_WHEELDOWN 8
#define KEYC_KIND_WHEELUP 9
#define KEYC_KIND_SECONDCLICK 10
#define KEYC_KIND_DOUBLECLICK 11
#define KEYC_KIND_TRIPLECLICK 12
#define KEYC_SPECIAL(n) KEYC_MAKE(KEYC_KIND_SPECIAL, n)
#define KEYC_USER(n) KEYC_MAKE(KEYC_KIND_USER, n)
#define KEYC_NONE KEYC_SPECIAL(0)
#define KEYC_UNKNOWN KEYC_SPECIAL(1)
#define KEYC_FOCUS_IN KEYC_SPECIAL(2)
#define KEYC_FOCUS_OUT KEYC_SPECIAL(3)
#define KEYC_ANY KEYC_SPECIAL(4)
#define KEYC_PASTE_START KEYC_SPECIAL(5)
#define KEYC_PASTE_END KEYC_SPECIAL(6)
#define KEYC_BSPACE KEYC_SPECIAL(7)
#define KEYC_F1 KEYC_SPECIAL(8)
#define KEYC_IC KEYC_SPECIAL(20)
#define KEYC_UP KEYC_SPECIAL(27)
#define KEYC_REPORT_DARK_THEME KEYC_SPECIAL(47)
#define KEYC_REPORT_LIGHT_THEME KEYC_SPECIAL(48)
#define KEYC_MOUSE KEYC_SPECIAL(49)
#define KEYC_DRAGGING KEYC_SPECIAL(50)
#define KEYC_DOUBLECLICK KEYC_SPECIAL(51)
#define KEYC_META 0x100000000000ULL
#define KEYC_CTRL 0x200000000000ULL
#define KEYC_SHIFT 0x400000000000ULL
#define KEYC_LITERAL 0x1000000000000ULL
#define KEYC_KEYPAD 0x2000000000000ULL
#define KEYC_CURSOR 0x4000000000000ULL
#define KEYC_IMPLIED_META 0x8000000000000ULL
#define KEYC_BUILD_MODIFIERS 0x10000000000000ULL
#define KEYC_SENT 0x40000000000000ULL
#define KEYC_MASK_MODIFIERS 0x700000000000ULL
#define KEYC_MASK_FLAGS 0xff000000000000ULL
#define KEYC_MASK_KEY 0xffffffffffULL
#define KEYC_IS_MOUSE(k)                                                                    \
	((KEYC_KIND(k) >= KEYC_KIND_MOUSEMOVE && KEYC_KIND(k) <= KEYC_KIND_TRIPLECLICK) ||   \
	 ((k)&KEYC_MASK_KEY) == KEYC_MOUSE)
struct key_name_entry {
	const char *name;
	key_code key;
};
key_code key_string_lookup_string(const char *);
const char *key_string_lookup_key(key_code, int);
const struct key_name_entry *key_name_table_entries(size_t *);

/* ---- options.cpp (declared early: the terminal core reads options) ---- */
extern struct options *global_options;
extern struct options *global_s_options;
extern struct options *global_w_options;
struct options_array_item;
union options_value;
struct options_entry *options_get(struct options *, const char *);
struct options_entry *options_get_only(struct options *, const char *);
long long options_get_number(struct options *, const char *);
const char *options_get_string(struct options *, const char *);
struct options_array_item *options_array_first(struct options_entry *);
struct options_array_item *options_array_next(struct options_array_item *);
u_int options_array_item_index(struct options_array_item *);
union options_value *options_array_item_value(struct options_array_item *);
const char *options_value_string(union options_value *);
long long options_value_number(union options_value *);
void vuzi_options_init_globals(void);

#endif
