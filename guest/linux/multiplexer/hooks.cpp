// Hooks: command lists kept in options under an event's name, queued when that event fires,
// with the event's values given to their formats as "hook_" variables.
#include <string.h>

#include <string>
#include <vector>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/monitor.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

struct hooks_name {
	std::string name;
	struct event_listener *listener;
};
/* The registered names live as long as the server; never destroyed, like their listeners. */
static std::vector<hooks_name> &hooks_names = *new std::vector<hooks_name>;

static void hooks_event_callback(const char *, struct event_payload *, void *);

static void
hooks_register(const char *name)
{
	if (hooks_is_known(name))
		return;
	hooks_names.push_back({ name, events_add_listener(name, hooks_event_callback, NULL) });
}

void
hooks_init(void)
{
	const struct options_table_entry *oe;

	for (oe = options_table; oe->name != NULL; oe++) {
		if (oe->flags & OPTIONS_TABLE_IS_HOOK)
			hooks_register(oe->name);
	}
}

void
hooks_add_name(const char *name)
{
	hooks_register(name);
}

int
hooks_is_known(const char *name)
{
	for (const auto &hn : hooks_names) {
		if (hn.name == name)
			return 1;
	}
	return 0;
}

int
hooks_name_is_hook(const char *name)
{
	const struct options_table_entry *oe;

	if (*name == '@')
		return 1;
	oe = options_table_find(name);
	return oe != NULL && (oe->flags & OPTIONS_TABLE_IS_HOOK);
}

struct cmd_parse_result *
hooks_parse(struct hooks_run_record *hr, struct cmd_find_state *fs, const char *text)
{
	struct cmd_parse_input pi;
	struct cmd_parse_result *pr;
	struct format_tree *ft;
	char *expanded;

	memset(&pi, 0, sizeof pi);
	if (!hr->expand)
		return cmd_parse_from_string(text, &pi);

	ft = format_create_defaults(NULL, hr->client, fs->s, fs->wl, fs->wp);
	if (hr->formats != NULL)
		format_merge(ft, hr->formats);
	expanded = format_expand(ft, text);
	format_free(ft);
	pr = cmd_parse_from_string(expanded, &pi);
	free(expanded);
	return pr;
}

static struct cmdq_item *
hooks_insert_one(struct cmdq_item *item, struct hooks_run_record *hr, struct cmd_list *cmdlist,
    struct cmdq_state *state)
{
	struct cmdq_item *new_item;
	char *s;

	if (cmdlist == NULL)
		return item;
	if (log_get_level() != 0) {
		s = cmd_list_print(cmdlist, 0);
		log_debug("%s: hook %s is: %s", __func__, hr->name, s);
		free(s);
	}
	new_item = cmdq_get_command(cmdlist, state);
	if (item != NULL)
		return cmdq_insert_after(item, new_item);
	return cmdq_append(NULL, new_item);
}

void
hooks_insert(struct cmdq_item *item, struct hooks_run_record *hr)
{
	struct cmd_find_state fs;
	struct options_entry *o = NULL;
	struct options_array_item *a;
	struct cmdq_state *state;
	struct cmd_parse_result *pr;
	struct options *oo;

	log_debug("%s: inserting hook %s", __func__, hr->name);

	if (hr->target != NULL && !cmd_find_empty_state(hr->target) &&
	    cmd_find_valid_state(hr->target))
		cmd_find_copy_state(&fs, hr->target);
	else if (cmd_find_from_nothing(&fs, 0) != 0)
		cmd_find_clear_state(&fs, 0);

	if (hr->options != NULL)
		o = options_get_only(hr->options, hr->name);
	else {
		/* Session hooks first, then the pane's and the window's (through their parents). */
		oo = fs.s != NULL ? fs.s->options : global_s_options;
		o = options_get(oo, hr->name);
		if (o == NULL && fs.wp != NULL)
			o = options_get(fs.wp->options, hr->name);
		if (o == NULL && fs.wl != NULL)
			o = options_get(fs.wl->window->options, hr->name);
	}
	if (o == NULL) {
		log_debug("%s: hook %s not found", __func__, hr->name);
		return;
	}
	options_hook_fired(o);

	/* Commands a hook runs fire no hooks of their own. */
	state = cmdq_new_state(&fs, NULL, CMDQ_STATE_NOHOOKS);
	if (hr->formats != NULL)
		cmdq_add_formats(state, hr->formats);

	if (*hr->name == '@') {
		char *text = options_to_string(o, NULL, 0);
		pr = hooks_parse(hr, &fs, text);
		free(text);
		if (pr->status == CMD_PARSE_SUCCESS) {
			hooks_insert_one(item, hr, pr->cmdlist, state);
			cmd_list_free(pr->cmdlist);
		} else {
			log_debug("%s: can't parse hook %s: %s", __func__, hr->name, pr->error);
			free(pr->error);
		}
	} else {
		for (a = options_array_first(o); a != NULL; a = options_array_next(a)) {
			struct cmd_list *cmdlist = options_array_item_value(a)->cmdlist;
			item = hooks_insert_one(item, hr, cmdlist, state);
		}
	}
	cmdq_free_state(state);
}

void
hooks_insert_event(struct cmdq_item *item, const char *name, struct event_payload *payload,
    struct options *oo, int expand)
{
	struct hooks_run_record hr;
	struct cmd_find_state fs;
	struct format_tree *ft;
	struct client *c;

	if (item != NULL && (cmdq_get_flags(item) & CMDQ_STATE_NOHOOKS))
		return;

	c = event_payload_get_client(payload, "client");
	ft = format_create(c, item, FORMAT_NONE, FORMAT_NOJOBS);
	event_payload_to_format(payload, ft, "hook_");
	format_add(ft, "hook", "%s", name);
	format_log_debug(ft, __func__);

	if (!event_payload_get_target(payload, &fs))
		cmd_find_clear_state(&fs, 0);

	memset(&hr, 0, sizeof hr);
	hr.name = name;
	hr.target = &fs;
	hr.formats = ft;
	hr.options = oo;
	hr.client = c;
	hr.expand = expand;
	hooks_insert(item, &hr);
	format_free(ft);
}

static void
hooks_event_callback(const char *name, struct event_payload *payload, void *)
{
	struct cmdq_item *item;

	if (event_payload_get_pointer(payload, "_hooks_monitor") != NULL)
		return;
	item = (struct cmdq_item *)event_payload_get_pointer(payload, "_cmdq_item");
	if (item == NULL) {
		struct cmdq_item *running = cmdq_running(NULL);
		if (running != NULL && (cmdq_get_flags(running) & CMDQ_STATE_NOHOOKS))
			return;
	}
	hooks_insert_event(item, name, payload, NULL, 0);
}

void
hooks_run(struct cmdq_item *item, const char *name)
{
	struct hooks_run_record hr;
	struct format_tree *ft;

	ft = format_create(NULL, NULL, FORMAT_NONE, FORMAT_NOJOBS);
	format_add(ft, "hook", "%s", name);
	format_log_debug(ft, __func__);

	memset(&hr, 0, sizeof hr);
	hr.name = name;
	hr.target = cmdq_get_target(item);
	hr.formats = ft;
	hr.client = cmdq_get_client(item);
	hooks_insert(item, &hr);
	format_free(ft);
}

/* ---- hook monitors ---- */

struct hook_monitor {
	struct options *owner;
	struct cmd_find_state target;
	int kind;
	int id;
	char *name;
	char *format;
	struct monitor *monitor;
	struct event_listener *listener;
};

void
hooks_monitor_free(struct hook_monitor *hm)
{
	if (hm == NULL)
		return;
	events_remove_listener(hm->listener);
	monitor_destroy(hm->monitor);
	free(hm->format);
	free(hm->name);
	free(hm);
}

static void
hooks_monitor_report(struct monitor_report_record *rr, void *data)
{
	struct hook_monitor *hm = (struct hook_monitor *)data;
	struct event_payload *payload;
	struct cmd_find_state fs;
	struct session *s;

	payload = event_payload_create();
	event_payload_set_pointer(payload, "_hooks_monitor", hm, NULL, NULL);

	if (rr->wl != NULL && rr->wp != NULL && window_has_pane(rr->wl->window, rr->wp)) {
		cmd_find_from_winlink(&fs, rr->wl, 0);
		fs.wp = rr->wp;
		event_payload_set_target(payload, &fs);
	} else if (rr->wl != NULL) {
		cmd_find_from_winlink(&fs, rr->wl, 0);
		event_payload_set_target(payload, &fs);
	} else if (rr->wp != NULL && cmd_find_from_pane(&fs, rr->wp, 0) == 0)
		event_payload_set_target(payload, &fs);
	else if (rr->session != NULL) {
		cmd_find_from_session(&fs, rr->session, 0);
		event_payload_set_target(payload, &fs);
	} else
		event_payload_set_target(payload, &hm->target);

	event_payload_set_string(payload, "value", "%s", rr->value != NULL ? rr->value : "");
	event_payload_set_string(payload, "last", "%s", rr->last != NULL ? rr->last : "");
	if (rr->client != NULL)
		event_payload_set_client(payload, "client", rr->client);
	s = rr->session != NULL ? rr->session : (rr->wl != NULL ? rr->wl->session : NULL);
	if (s != NULL)
		event_payload_set_session(payload, "session", s);
	if (rr->wl != NULL) {
		event_payload_set_window(payload, "window", rr->wl->window);
		event_payload_set_int(payload, "window_index", rr->wl->idx);
	}
	if (rr->wp != NULL) {
		event_payload_set_pane(payload, "pane", rr->wp);
		if (rr->wl == NULL)
			event_payload_set_window(payload, "window", rr->wp->window);
	}
	events_fire(hm->name, payload);
}

static void
hooks_monitor_event_callback(const char *name, struct event_payload *payload, void *data)
{
	struct hook_monitor *hm = (struct hook_monitor *)data;

	if (event_payload_get_pointer(payload, "_hooks_monitor") != hm)
		return;
	hooks_insert_event(cmdq_running(NULL), name, payload, hm->owner, 1);
}

void
hooks_remove_monitor(struct options *oo, const char *name)
{
	struct options_entry *o = options_get_only(oo, name);
	struct hook_monitor *hm;

	if (o == NULL || (hm = (struct hook_monitor *)options_hook_target(o)) == NULL)
		return;
	options_set_hook_target(o, NULL);
	hooks_monitor_free(hm);
}

void
hooks_add_monitor(struct cmdq_item *, struct options *oo, const char *name, int kind, int id,
    const char *format, int flags, struct cmd_find_state *target, struct session *s)
{
	struct options_entry *o;
	struct hook_monitor *hm;

	hooks_remove_monitor(oo, name);
	if ((o = options_get_only(oo, name)) == NULL)
		o = options_set_string(oo, name, 0, "%s", "");
	hooks_add_name(name);

	hm = (struct hook_monitor *)xcalloc(1, sizeof *hm);
	hm->owner = oo;
	if (target != NULL)
		cmd_find_copy_state(&hm->target, target);
	else
		cmd_find_clear_state(&hm->target, 0);
	hm->kind = kind;
	hm->id = id;
	hm->name = xstrdup(name);
	hm->format = xstrdup(format);
	hm->monitor = monitor_create_session(s, hooks_monitor_report, hm);
	hm->listener = events_add_listener(name, hooks_monitor_event_callback, hm);
	options_set_hook_target(o, hm);
	monitor_add(hm->monitor, name, (enum monitor_kind)kind, id, format, flags);
}

int
hooks_get_monitor(struct options_entry *o, int *kind, int *id, const char **format)
{
	struct hook_monitor *hm = (struct hook_monitor *)options_hook_target(o);

	if (hm == NULL)
		return 0;
	*kind = hm->kind;
	*id = hm->id;
	*format = hm->format;
	return 1;
}

char *
hooks_print_target(struct options_entry *o)
{
	struct hook_monitor *hm = (struct hook_monitor *)options_hook_target(o);
	char *s;

	if (hm == NULL)
		return NULL;
	switch (hm->kind) {
	case MONITOR_SESSION:
		xasprintf(&s, "%s::%s", hm->name, hm->format);
		break;
	case MONITOR_PANE:
		xasprintf(&s, "%s:%%%d:%s", hm->name, hm->id, hm->format);
		break;
	case MONITOR_ALL_PANES:
		xasprintf(&s, "%s:%%*:%s", hm->name, hm->format);
		break;
	case MONITOR_WINDOW:
		xasprintf(&s, "%s:@%d:%s", hm->name, hm->id, hm->format);
		break;
	default:
		xasprintf(&s, "%s:@*:%s", hm->name, hm->format);
		break;
	}
	return s;
}

u_int
hooks_get_value(struct options_entry *o)
{
	struct hook_monitor *hm = (struct hook_monitor *)options_hook_target(o);

	return hm != NULL ? monitor_get_fire_count(hm->monitor, hm->name) : 0;
}

time_t
hooks_get_entry(struct options_entry *o)
{
	struct hook_monitor *hm = (struct hook_monitor *)options_hook_target(o);

	return hm != NULL ? monitor_get_fire_time(hm->monitor, hm->name) : 0;
}

struct monitor *
hooks_monitor_of(struct options_entry *o)
{
	struct hook_monitor *hm = (struct hook_monitor *)options_hook_target(o);

	return hm != NULL ? hm->monitor : NULL;
}
