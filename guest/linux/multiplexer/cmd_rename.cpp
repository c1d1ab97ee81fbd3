// Renaming sessions and windows.
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/vuzi_main.h"
#include "guest/linux/multiplexer/window.h"

/* The argument expanded for the target; NULL after reporting text that is not printable. */
static char *
cmd_rename_argument(struct cmdq_item *item, struct cmd *self, const char *what)
{
	char *name = format_single_from_target(item, args_string(cmd_get_args(self), 0));

	if (!utf8_text_is_valid(name)) {
		cmdq_error(item, "invalid %s name: %s", what, name);
		free(name);
		return NULL;
	}
	return name;
}

static enum cmd_retval
cmd_rename_session_exec(struct cmd *self, struct cmdq_item *item)
{
	struct session *s = cmdq_get_target(item)->s;
	struct event_payload *payload;
	char *name, *safe;

	if ((name = cmd_rename_argument(item, self, "session")) == NULL)
		return CMD_RETURN_ERROR;
	safe = name_clean(name, 0);
	free(name);
	if (strcmp(safe, s->name) == 0) {
		free(safe);
		return CMD_RETURN_NORMAL;
	}
	if (session_find(safe) != NULL) {
		cmdq_error(item, "duplicate session: %s", safe);
		free(safe);
		return CMD_RETURN_ERROR;
	}

	RB_REMOVE(sessions, &sessions, s);
	char *old = s->name;
	s->name = safe;
	RB_INSERT(sessions, &sessions, s);
	server_status_session(s);

	payload = event_payload_create();
	event_payload_set_session(payload, "session", s);
	event_payload_set_string(payload, "old_name", "%s", old);
	event_payload_set_string(payload, "new_name", "%s", s->name);
	events_fire("session-renamed", payload);
	free(old);
	return CMD_RETURN_NORMAL;
}

static enum cmd_retval
cmd_rename_window_exec(struct cmd *self, struct cmdq_item *item)
{
	struct winlink *wl = cmdq_get_target(item)->wl;
	char *name;

	if ((name = cmd_rename_argument(item, self, "window")) == NULL)
		return CMD_RETURN_ERROR;
	window_set_name(wl->window, name);
	options_set_number(wl->window->options, "automatic-rename", 0);
	server_redraw_window(wl->window);
	free(name);
	return CMD_RETURN_NORMAL;
}

const struct cmd_exec_entry cmd_rename_exec_table[] = {
	{ "rename-session", cmd_rename_session_exec },
	{ "rename-window", cmd_rename_window_exec },
	{ NULL, NULL },
};
