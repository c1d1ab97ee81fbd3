// Control clients: command lines in, framed replies, pane output and notifications out.
#ifndef VUZI_CONTROL_H
#define VUZI_CONTROL_H

#include "guest/linux/multiplexer/monitor.h"
#include "guest/linux/multiplexer/vuzi.h"

struct client;
struct window_pane;

/* The milliseconds clock output blocks are stamped with (tests move it). */
extern uint64_t (*control_clock)(void);

void control_start(struct client *);
void control_ready(struct client *);
void control_stop(struct client *);
void control_discard(struct client *);
void control_discard_all(struct client *);
int control_all_done(struct client *);
void control_write(struct client *, const char *, ...) printflike(2, 3);
void control_notify_write(struct client *, const char *, ...) printflike(2, 3);
void control_write_guard(struct client *, const char *, long, u_int, int);
void control_write_output(struct client *, struct window_pane *);
int control_pane_offset(struct client *, struct window_pane *, size_t *, int *);
void control_set_pane_on(struct client *, struct window_pane *);
void control_set_pane_off(struct client *, struct window_pane *);
void control_pause_pane(struct client *, struct window_pane *);
void control_continue_pane(struct client *, struct window_pane *);
void control_reset_pane(struct client *, struct window_pane *);
void control_reset_offsets(struct client *);
void control_set_window_size(struct client *, u_int, u_int, u_int);
int control_get_window_size(struct client *, u_int, u_int *, u_int *);
void control_remove_window_size(struct client *, u_int);
void control_add_sub(struct client *, const char *, enum monitor_kind, int, const char *);
void control_remove_sub(struct client *, const char *);
void control_wait_exit(int);
void control_notify_register(void);

/* Bytes of replies a control client may have waiting before it is dropped. */
#define CONTROL_MAXIMUM_REPLIES ((size_t)1 << 26)
/* An unfinished command line longer than this is an input error. */
#define CONTROL_MAXIMUM_LINE ((size_t)64 << 20)

#endif
