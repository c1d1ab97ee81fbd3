// Formats: templates expanded against a tree of named values describing one client, session,
// window, pane and paste buffer.
#ifndef VUZI_FORMAT_H
#define VUZI_FORMAT_H

#include <sys/time.h>

#include "guest/linux/multiplexer/vuzi.h"

struct client;
struct session;
struct winlink;
struct window;
struct window_pane;
struct paste_buffer;
struct cmdq_item;
struct cmd_find_state;
struct format_tree;

#define FORMAT_STATUS 0x1
#define FORMAT_FORCE 0x2
#define FORMAT_NOJOBS 0x4
#define FORMAT_VERBOSE 0x8

#define FORMAT_NONE 0
#define FORMAT_PANE 0x80000000U
#define FORMAT_WINDOW 0x40000000U

/* How long one outermost expansion may take and how deeply it may nest. */
#define FORMAT_TIME_LIMIT_MS 100
#define FORMAT_LOOP_LIMIT 100

typedef char *(*format_cb)(struct format_tree *);

struct format_tree *format_create(struct client *, struct cmdq_item *, int, int);
void format_free(struct format_tree *);
void format_add(struct format_tree *, const char *, const char *, ...) printflike(3, 4);
void format_add_time(struct format_tree *, const char *, time_t);
void format_add_callback(struct format_tree *, const char *, format_cb);
void format_merge(struct format_tree *, struct format_tree *);
void format_each(struct format_tree *, void (*)(const char *, const char *, void *), void *);
void format_log_debug(struct format_tree *, const char *);
struct window_pane *format_get_pane(struct format_tree *);
int format_true(const char *);
char *format_expand(struct format_tree *, const char *);
char *format_expand_time(struct format_tree *, const char *);
char *format_single(struct cmdq_item *, const char *, struct client *, struct session *,
    struct winlink *, struct window_pane *);
struct format_tree *format_create_defaults(struct cmdq_item *, struct client *, struct session *,
    struct winlink *, struct window_pane *);
struct format_tree *format_create_from_state(struct cmdq_item *, struct client *,
    struct cmd_find_state *);
struct format_tree *format_create_from_target(struct cmdq_item *);
char *format_single_from_state(struct cmdq_item *, const char *, struct client *,
    struct cmd_find_state *);
char *format_single_from_target(struct cmdq_item *, const char *);
void format_defaults(struct format_tree *, struct client *, struct session *, struct winlink *,
    struct window_pane *);
void format_defaults_window(struct format_tree *, struct window *);
void format_defaults_pane(struct format_tree *, struct window_pane *);
void format_defaults_paste_buffer(struct format_tree *, struct paste_buffer *);
const char *format_skip(const char *, const char *);
char *format_pretty_time(time_t, int);
/* The word, the line and the link under a grid position (for what the mouse points at). */
char *format_grid_word(struct grid *, u_int, u_int);
char *format_grid_line(struct grid *, u_int);
char *format_grid_hyperlink(struct grid *, u_int, u_int, struct screen *);

void format_free_client_jobs(struct client *);
void format_tidy_jobs(void);
/* Seconds of the clock "#()" results are timed by; tests move it. */
extern time_t (*format_job_clock)(void);

/* The monotonic clock the time limit reads, in milliseconds; tests move it. */
extern uint64_t (*format_clock)(void);

/* The built-in variables, in lookup order. */
size_t format_table_size(void);
const char *format_table_name(size_t);

/* format_fuzzy.cpp */
u_char *format_fuzzy_match(const char *, const char *, u_int, int *);
char *format_fuzzy_positions(const char *, const char *, int);

/* regsub.cpp */
char *regsub(const char *, const char *, const char *, int);

#endif
