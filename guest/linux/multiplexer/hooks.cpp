// Hooks: command lists kept in options under an event's name, queued when that event fires,
// with the event's values given to their formats as "hook_" variables.
#include <string.h>

#include <string>
#include <vector>

#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"

struct hooks_name {
	std::string name;
	struct event_listener *listener;
};
static std::vector<hooks_name> hooks_names;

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
	state = cmdq_new_state(&fs, CMDQ_STATE_NOHOOKS);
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
