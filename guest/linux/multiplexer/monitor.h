// Monitors: formats watched once a second in a session, a pane, every pane, a window or every
// window; each change is reported with the old and new values.
#ifndef VUZI_MONITOR_H
#define VUZI_MONITOR_H

#include "guest/linux/multiplexer/vuzi.h"

struct client;
struct session;
struct winlink;
struct window_pane;
struct monitor;

enum monitor_kind {
	MONITOR_SESSION,
	MONITOR_PANE,
	MONITOR_ALL_PANES,
	MONITOR_WINDOW,
	MONITOR_ALL_WINDOWS
};

#define MONITOR_REPORT_FIRST 0x1
#define MONITOR_ONLY_TRUE 0x2

struct monitor_report_record {
	const char *name;
	const char *value;
	const char *last; /* none for a first report */
	struct client *client;
	struct session *session;
	struct winlink *wl;
	struct window_pane *wp;
};

typedef void (*monitor_cb)(struct monitor_report_record *, void *);

struct monitor *monitor_list_create(struct client *, monitor_cb, void *);
struct monitor *monitor_create_session(struct session *, monitor_cb, void *);
void monitor_destroy(struct monitor *);
int monitor_parse(const char *, char **, enum monitor_kind *, int *, char **);
void monitor_add(struct monitor *, const char *, enum monitor_kind, int, const char *, int);
void monitor_remove(struct monitor *, const char *);
u_int monitor_get_fire_count(struct monitor *, const char *);
time_t monitor_get_fire_time(struct monitor *, const char *);
/* One pass over every subscription; the monitor's timer runs it each second. */
void monitor_timer(int, short, void *);
int monitor_timer_pending(struct monitor *);

#endif
