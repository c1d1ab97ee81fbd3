// Hooks: commands run when the event of the same name fires.
#ifndef VUZI_HOOKS_H
#define VUZI_HOOKS_H

#include "guest/linux/multiplexer/vuzi.h"

struct cmdq_item;
struct cmd_find_state;
struct cmd_parse_result;
struct event_payload;
struct format_tree;
struct options;
struct client;

/* What one run of a hook is given. */
struct hooks_run_record {
	const char *name;
	struct cmd_find_state *target;
	struct format_tree *formats; /* extra values for the commands' formats, or none */
	struct options *options;     /* the only tree to search, or none to search by target */
	struct client *client;
	int expand; /* a user hook's text is expanded as a format before it is parsed */
};

struct hook_monitor;
struct options_entry;
struct session;

void hooks_init(void);
void hooks_add_name(const char *);
int hooks_is_known(const char *);
int hooks_name_is_hook(const char *);
void hooks_run(struct cmdq_item *, const char *);
void hooks_insert_event(struct cmdq_item *, const char *, struct event_payload *,
    struct options *, int);
void hooks_insert(struct cmdq_item *, struct hooks_run_record *);
struct cmd_parse_result *hooks_parse(struct hooks_run_record *, struct cmd_find_state *,
    const char *);

/* Hook monitors: a user hook fired when a watched format changes (kinds as in monitor.h). */
void hooks_add_monitor(struct cmdq_item *, struct options *, const char *, int, int,
    const char *, int, struct cmd_find_state *, struct session *);
void hooks_remove_monitor(struct options *, const char *);
void hooks_monitor_free(struct hook_monitor *);
int hooks_get_monitor(struct options_entry *, int *, int *, const char **);
char *hooks_print_target(struct options_entry *);
u_int hooks_get_value(struct options_entry *);
time_t hooks_get_entry(struct options_entry *);
/* The monitor behind a hook (its passes are driven directly in tests). */
struct monitor *hooks_monitor_of(struct options_entry *);

#endif
